// The run record of one database target: its defaults, copies that never
// reach back into their source, and the stem of the run's file names.
#include "rman2/pnoracle_info.h"

#include <gtest/gtest.h>

#include "rman2/pnoracle_assist.h"

namespace {

// Plug-in ids used below; their numbers, 1054 and 1002, show in the widpid cases.
const pidtype hidden_pid(pidtype::my_os, pidtype::oracle_rman_hidden);
const pidtype oracle_pid(pidtype::my_os, pidtype::oracle_rman);

}  // namespace

TEST(PnoracleInfo, StartsAtTheDefaults) {
    const pnoracle_info scratch;
    // Only the four-argument form takes the three directories and the SSL choice. Both forms share
    // the remaining defaults checked below.
    const pnoracle_info record(ustring("/pn/bin"), ustring("/pn/var"), ustring("/pn/etc"), true);
    EXPECT_FALSE(scratch.ctlusessl);
    EXPECT_TRUE(record.ctlusessl);
    EXPECT_STREQ(record.bindir.tostr(), "/pn/bin");
    EXPECT_STREQ(record.vardir.tostr(), "/pn/var");
    EXPECT_STREQ(record.sysdir.tostr(), "/pn/etc");
    for (const pnoracle_info* r : {&scratch, &record}) {
        EXPECT_EQ(r->retcode, -1);
        EXPECT_EQ(r->sessionid, 0);
        EXPECT_EQ(r->ctlcallport, 0);
        EXPECT_EQ(r->mml_bitwidth, 0);
        EXPECT_FALSE(r->use_version);
        EXPECT_FALSE(r->use_orasid);
        EXPECT_EQ(r->pid.number(), -1);
        EXPECT_TRUE(r->get_workorderp().isnull());
        EXPECT_EQ(r->snapview_list.size(), 0);
        for (const ustring* name : {&r->rman_cmd1, &r->rman_cmd2, &r->rman_quit, &r->rman_cred1, &r->rman_cred2,
                                    &r->rman_log1, &r->rman_log2, &r->pntar_log, &r->widpid, &r->target_server})
            EXPECT_TRUE(name->isempty());
    }
}

TEST(PnoracleInfo, ACopyChangesOnlyItself) {
    pnoracle_info source(ustring("/b"), ustring("/v"), ustring("/s"), false);
    source.set_target(ustring("ORCL"));
    source.sessionid = 3;
    source.addcallport(7000);
    source.set_workorderp(ctl_messagep(new ctl_message(ctl_message::type(ctl_message::type::snapup))));

    // Strings, numbers and the snapview list belong to the copy, so changes to it stay on its
    // side.
    pnoracle_info copy(source);
    copy.set_target(ustring("PROD"));
    copy.sessionid = 9;
    copy.addcallport(7001);
    copy.snapview_list.push_back(ustring("x"));

    EXPECT_STREQ(source.target_server.tostr(), "ORCL");
    EXPECT_EQ(source.sessionid, 3);
    EXPECT_EQ(source.ctlcallport, 7000);
    EXPECT_EQ(source.snapview_list.size(), 0);
    // Both still hold the one work order.
    EXPECT_EQ(source.get_workorderp().getimpl(), copy.get_workorderp().getimpl());
}

TEST(PnoracleInfo, WidpidIsTheWidImageAndThePluginImage) {
    const struct {
        const char* name;
        const char* wid;
        pidtype pid;
        const char* widpid;
    } cases[] = {
        {"sub-order number kept", "W1#3", oracle_pid, "W1#3-1002-Oracle RMAN"},
        {"no sub-order", "W1", hidden_pid, "W1-1054-Hidden Oracle RMAN backup"},
        {"a slash cannot leave vardir", "../../etc/x", oracle_pid, ".._.._etc_x-1002-Oracle RMAN"},
        {"blanks and shell bytes", "a b;$c", oracle_pid, "a_b__c-1002-Oracle RMAN"},
    };
    // widpid joins the wid, with blank, slash, ; and $ each turned into _, then the plug-in number
    // and the plug-in's name, separated by hyphens. For example, "a b;$c" becomes a_b__c, while #
    // and . are kept.
    for (const auto& c : cases) {
        pnoracle_info r;
        r.widpidcid(widtype(ustring(c.wid)), c.pid, cidtype(ustring("C1")));
        EXPECT_STREQ(r.widpid.tostr(), c.widpid) << c.name;
        EXPECT_EQ(r.pid.number(), c.pid.number()) << c.name;
        EXPECT_STREQ(r.cid.image().tostr(), "C1") << c.name;
    }
}

TEST(PnoracleAssist, SanifyStringReplacesBlanks) {
    // Each blank becomes _, hyphens and letters stay, and an empty string stays empty.
    EXPECT_STREQ(sanify_string(ustring("my db 1")).tostr(), "my_db_1");
    EXPECT_STREQ(sanify_string(ustring("W1-1002-Oracle RMAN")).tostr(), "W1-1002-Oracle_RMAN");
    EXPECT_STREQ(sanify_string(ustring("plain")).tostr(), "plain");
    EXPECT_TRUE(sanify_string(ustring("")).isempty());
}
