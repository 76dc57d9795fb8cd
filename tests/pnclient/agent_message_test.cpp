// Agent messages: the work-order-finished record as the work-order log
// receives it, the wrap-up codes, the kind and outcome tables, the
// identifier round trips, the builders and the masked receive trace.
#include "pnclient/agent_message.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "common/log/debug.h"
#include "common/log/platerror.h"
#include "common/os/namedpipe.h"
#include "support/outcapture.h"
#include "support/tracecapture.h"

namespace {

std::string str(const ustring& s) { return std::string(s.tostr()); }

// Every attribute as "name=stored value", sorted: builders are checked for
// what they enter, not for the writer's order.
std::vector<std::string> attrs(const agent_message& m) {
    std::vector<std::string> out;
    for (const ustring& k : m.keys()) out.push_back(str(k) + "=" + str(m.getrawstring(k)));
    std::sort(out.begin(), out.end());
    return out;
}

// The same instant as start_2021 read as a plain count; the tests pass 60 seconds later
// (1609504556) as a finish time, which the record prints as 12:35:56.
const datetime start_2021(static_cast<epoch_t>(1609504496));  // 2021-01-01 12:34:56 UTC

// ---- the work-order-finished record ------------------------------------------------

// The attribute order is the map's (bucket by string hash), not the order
// of entering: these bytes are what the log has always received.
TEST(AgentMessageFinished, RecordAsTheWorkOrderLogReceivesIt) {
    agent_message m(ustring("workorder_finished"));
    m.msg_workorder_finished(widtype(ustring("WO-17#2")), pidtype(ustring("Oracle RMAN"), 1002), start_2021,
                             datetime(static_cast<epoch_t>(1609504556)), 0, ustring(), ustring());
    // finishUTC is exactly one minute after startUTC. The plug-in id goes out as two attributes,
    // pid for the name and pidnum for the number, and the empty error texts are still entered as
    // empty values.
    EXPECT_EQ(str(m.simage("\n", true)),
              "<workorder_finished pid=\"Oracle RMAN\" startUTC=\"2021-01-01 12:34:56\" msgver=\"1\" "
              "pidnum=\"1002\" finishUTC=\"2021-01-01 12:35:56\" errorcode=\"0\" wid=\"WO-17#2\" "
              "errormessage=\"\" errorrealm=\"\" />\n");
}

TEST(AgentMessageFinished, UnsetFinishAndNoPluginId) {
    agent_message m(ustring("workorder_finished"));
    // With pidtype::none neither pid nor pidnum is entered, and a zero datetime is stored as the
    // text NullValue rather than as a date.
    m.msg_workorder_finished(widtype(ustring("WO-9")), pidtype::none, start_2021, datetime(static_cast<ubigint64>(0)),
                             -1, ustring("Unable to execute plugin"), ustring("Tool pnagent"));
    // The list comes from attrs, so it is sorted, holds the raw stored strings and has no pid or
    // pidnum entries at all.
    EXPECT_EQ(attrs(m), (std::vector<std::string>{"errorcode=-1", "errormessage=Unable to execute plugin",
                                                  "errorrealm=Tool pnagent", "finishUTC=NullValue", "msgver=1",
                                                  "startUTC=2021-01-01 12:34:56", "wid=WO-9"}));
    // Reading the plug-in id back from a message that holds neither pid nor pidnum gives
    // pidtype::none again.
    EXPECT_TRUE(m.get_pid() == pidtype::none);
}

TEST(AgentMessageFinished, WrongCommandIsReportedAndTheRecordStillFilled) {
    // tracecapture collects the debug trace, where a failed builder assertion is printed with its
    // condition text.
    tracecapture trace;
    agent_message m(ustring("workorder"));
    // The builder is called on a message whose command is "workorder" rather than
    // "workorder_finished". It still fills every field after reporting the mismatch.
    m.msg_workorder_finished(widtype(ustring("W")), pidtype::none, start_2021, start_2021, 3, ustring("x"),
                             ustring("y"));
    EXPECT_TRUE(trace.has("getcommand() == ustring(\"workorder_finished\")"));
    EXPECT_EQ(m.getint("errorcode"), 3);
    EXPECT_EQ(str(m.getstring("errorrealm")), "y");
}

TEST(AgentMessageFinished, ValuesAreEscapedAndReadBack) {
    agent_message m(ustring("workorder_finished"));
    m.msg_workorder_finished(widtype(ustring("W")), pidtype::none, start_2021, start_2021, 1,
                             ustring("code 1: \"bad\" <&> 'x'"), ustring("Plugin 1002-Oracle RMAN"));
    // The image is parsed back with the second constructor argument true, as text. The quotes,
    // angle brackets and ampersand must come back unchanged after escaping on write.
    agent_message back(m.simage("\n", true), true);
    ASSERT_TRUE(back.valid());
    EXPECT_EQ(str(back.getstring("errormessage")), "code 1: \"bad\" <&> 'x'");
    EXPECT_EQ(str(back.getstring("errorrealm")), "Plugin 1002-Oracle RMAN");
}

// ---- wrap-up -------------------------------------------------------------------------

TEST(AgentMessageWrapup, CodesFromTheExitCode) {
    struct row {
        int exitcode;
        const char* errorcode;
        const char* outcome;
    };
    // Exit codes 151 to 214 map to 10000 + (exitcode - 150): for example, 182 gives 10032 and 214
    // gives 10064. Every other nonzero code, including 150, 215, 1 and -1, falls back to 10007.
    // Only 0 gives errorcode 0, and the outcome written to exitcode is one of 20, 21 or 22 as
    // listed.
    const row rows[] = {
        {0, "0", "20"},       {151, "10001", "22"}, {160, "10010", "20"}, {163, "10013", "21"},
        {170, "10020", "20"}, {182, "10032", "21"}, {214, "10064", "22"}, {215, "10007", "22"},
        {-1, "10007", "22"},  {150, "10007", "22"}, {1, "10007", "22"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.exitcode);
        // xam_kind_image(XAM_WORKORDER) is the command text "workorder", as the kind table test
        // shows.
        agent_message m(xam_kind_image(XAM_WORKORDER));
        m.msg_workorder_wrapup(pidtype(ustring("Oracle RMAN"), 1002), widtype(ustring("W")), start_2021, start_2021,
                               ustring("Plugin 1002-Oracle RMAN"), r.exitcode, ustring());
        EXPECT_EQ(str(m.getrawstring("errorcode")), r.errorcode);
        EXPECT_EQ(str(m.getrawstring("exitcode")), r.outcome);
        // A zero exit leaves both error texts out, not empty.
        if (r.exitcode == 0) {
            EXPECT_FALSE(m.defined("errormessage"));
            EXPECT_FALSE(m.defined("errorrealm"));
        } else {
            // The error message is the platform description of the raw exit code, taken as given,
            // not of the mapped errorcode.
            EXPECT_EQ(str(m.getstring("errormessage")),
                      str(platerror(platerror::use_given, r.exitcode).description()));
            EXPECT_EQ(str(m.getstring("errorrealm")), "Plugin 1002-Oracle RMAN");
        }
    }
}

TEST(AgentMessageWrapup, FieldsSummaryAndAck) {
    agent_message m(xam_kind_image(XAM_WORKORDER));
    // A zero finish time becomes NullValue, an empty realm is left out, and the summary text is
    // parsed into a child element.
    m.msg_workorder_wrapup(pidtype(ustring("Oracle RMAN"), 1002), widtype(ustring("W")), start_2021,
                           datetime(static_cast<ubigint64>(0)), ustring(), 0, ustring("<summary files=\"3\"/>"));
    // Besides the fields passed in, wrapup enters ack=yes with a 120-second ack time-out, zero
    // byte counts and type=wrapup. Its startUTC uses the compact 20210101_123456 form, unlike the
    // finished record's dashed form.
    EXPECT_EQ(attrs(m), (std::vector<std::string>{"ack=yes", "acktimeoutsecs=120", "errorcode=0", "exitcode=20",
                                                  "finishUTC=NullValue", "msgver=1", "newbytes=0", "numbytes=0",
                                                  "pid=Oracle RMAN", "pidnum=1002", "startUTC=20210101_123456",
                                                  "type=wrapup", "wid=W"}));
    ASSERT_EQ(m.children.size(), 1u);
    EXPECT_EQ(str(m.children[0]->getcommand()), "summary");
    EXPECT_EQ(m.children[0]->getint("files"), 3);

    // A summary that does not parse is left out; the rest goes.
    agent_message bad(xam_kind_image(XAM_WORKORDER));
    // The summary lacks its closing "/>", so it does not parse. The exit code 151 is still mapped,
    // to 10001.
    bad.msg_workorder_wrapup(pidtype::none, widtype(ustring("W")), start_2021, start_2021, ustring("r"), 151,
                             ustring("<summary files=\"3\""));
    EXPECT_TRUE(bad.children.empty());
    EXPECT_EQ(bad.getint("errorcode"), 10001);

    // While this xflagscope lives, wrapup asks for no answer: ack becomes "no" and the time-out
    // attribute is left out.
    xflagscope noack(6, 0x40);
    agent_message quiet(xam_kind_image(XAM_WORKORDER));
    quiet.msg_workorder_wrapup(pidtype::none, widtype(ustring("W")), start_2021, start_2021, ustring(), 0, ustring());
    EXPECT_EQ(str(quiet.getrawstring("ack")), "no");
    EXPECT_FALSE(quiet.defined("acktimeoutsecs"));
}

// ---- tables ----------------------------------------------------------------------------

TEST(AgentMessageTables, KindImages) {
    // The first and last images carry a trailing blank; the ten kinds between them are the plain
    // command words.
    const char* const images[] = {"XAM_NO_MESSAGE ", "client", "plugin", "workorder", "adhoc",   "browse",
                                  "wub",             "status", "logdir", "hello",     "message", "XAM_LAST_VALUE "};
    for (int k = 0; k < 12; ++k) EXPECT_EQ(str(xam_kind_image(static_cast<xam_kind>(k))), images[k]) << k;
    // Any value outside 0 to 11, above or below, reads as UNKNOWN.
    EXPECT_EQ(str(xam_kind_image(static_cast<xam_kind>(12))), "UNKNOWN");
    EXPECT_EQ(str(xam_kind_image(static_cast<xam_kind>(-1))), "UNKNOWN");
}

TEST(AgentMessageTables, StatusImages) {
    struct row {
        int status;
        const char* name;
    };
    const row named[] = {{0, "CR_SUCCESS"},         {1, "CR_ERROR"},
                         {2, "CR_ALREADY_REGISTERED"}, {4, "CR_CID_NOT_FOUND"},
                         {8, "CR_SAID_NOT_FOUND"},  {16, "CR_INCOMPATIBLE_VERSION"},
                         {33, "CR_NO_CONNECTION"},  {37, "CR_LAST_MESSAGE"}};
    for (const row& r : named) {
        std::string image = str(xam_status_image(static_cast<xam_status>(r.status)));
        // Named statuses are padded or cut to exactly 23 characters: "CR_SUCCESS" (10 characters)
        // gets 13 blanks, and "CR_INCOMPATIBLE_VERSION" already fills all 23.
        EXPECT_EQ(image.size(), 23u) << r.name;
        EXPECT_EQ(image, (std::string(r.name) + std::string(23, ' ')).substr(0, 23));
    }
    // Values between or beyond the named ones, such as 3, 34 to 36, 38 and -1, read as UNKNOWN.
    for (int s : {3, 34, 35, 36, 38, -1})
        EXPECT_EQ(str(xam_status_image(static_cast<xam_status>(s))), "UNKNOWN") << s;
}

TEST(AgentMessageTables, ListenFirst) {
    struct row {
        const char* command;
        bool listen;
    };
    // Only the exact lower-case commands "browse" and "logdir" skip listening first. Any other
    // spelling or command listens, which matches which TLS sends wait for a greeting in the
    // transport tests.
    const row rows[] = {{"browse", false}, {"logdir", false}, {"Browse", true},
                        {"LOGDIR", true},  {"client", true},  {"workorder_finished", true}};
    for (const row& r : rows) EXPECT_EQ(agent_message(ustring(r.command)).listenfirst(), r.listen) << r.command;
}

// ---- identifiers ------------------------------------------------------------------------

TEST(AgentMessageIds, ClientIdsWithCompanionsRoundTrip) {
    struct row {
        const char* name;
        cidtype cid;
        std::vector<std::string> entered;
    };
    // Each companion id entered goes into its own attribute: targetCid, vcCid or targetUUID.
    const row rows[] = {
        {"alone", cidtype(ustring("C1")), {"cid=C1", "msgver=1"}},
        {"target", cidtype(ustring("C1"), ustring("T1")), {"cid=C1", "msgver=1", "targetCid=T1"}},
        {"all",
         cidtype(ustring("C1"), ustring("T1"), ustring("V1"), ustring("U-1")),
         {"cid=C1", "msgver=1", "targetCid=T1", "targetUUID=U-1", "vcCid=V1"}},
        {"zero target", cidtype(ustring("C1"), ustring("0"), ustring("V1"), ustring()),
         {"cid=C1", "msgver=1", "vcCid=V1"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        agent_message m(XAM_CLIENT, r.cid);
        EXPECT_EQ(str(m.getcommand()), "client");
        EXPECT_EQ(attrs(m), r.entered);
        cidtype back = m.get_cid();
        // Reading back must report the same set of companions that was entered, kind by kind.
        for (cidtype::cid_kind k : {cidtype::kind_cid, cidtype::kind_targetcid, cidtype::kind_vccid,
                                    cidtype::kind_targetuuid})
            EXPECT_EQ(r.cid.hasCID(k), back.hasCID(k)) << k;
        for (cidtype::cid_kind k : {cidtype::kind_targetcid, cidtype::kind_vccid, cidtype::kind_targetuuid})
            if (r.cid.hasCID(k)) {
                EXPECT_EQ(str(back.getCIDFrom(k)), str(r.cid.getCIDFrom(k))) << k;
            }
        // The image of a client id is its own id only, whatever companions it carries.
        EXPECT_EQ(str(back.image()), "C1");
    }
}

TEST(AgentMessageIds, PluginAndWorkOrderIdsRoundTrip) {
    agent_message m(ustring("workorder"));
    // The angle brackets in the plug-in name have to survive being stored as an attribute and read
    // back.
    const pidtype pid(ustring("Oracle <RMAN>"), 1002);
    m.aenter(cidtype(ustring("C7")), pid, widtype(ustring("WO-1#4")));
    cidtype cid;
    pidtype p;
    widtype w;
    m.get_ids(cid, p, w);
    EXPECT_EQ(str(cid.image()), "C7");
    EXPECT_TRUE(p == pid);
    // image(true) keeps the "#4" suffix, and the same number is held as subwid_seqnum.
    EXPECT_EQ(str(w.image(true)), "WO-1#4");
    EXPECT_EQ(w.subwid_seqnum, 4);

    agent_message none(ustring("workorder"));
    none.aenter(pidtype::none);
    EXPECT_FALSE(none.defined("pid"));
    EXPECT_FALSE(none.defined("pidnum"));
    EXPECT_TRUE(none.get_pid() == pidtype::none);

    // One of the two is enough to read a plug-in id; the other reads as
    // empty or 0.
    agent_message half(ustring("workorder"));
    // Only pidnum is entered here, so the name half of the id has nothing to read from.
    half.enter("pidnum", 1004);
    pidtype h = half.get_pid();
    EXPECT_EQ(h.number(), 1004);
    EXPECT_TRUE(h.name().isempty());
}

TEST(AgentMessageIds, ErrorAndAck) {
    // A default-constructed message has no error (-1) and needs no answer.
    agent_message unparsed;
    EXPECT_EQ(unparsed.get_error(), -1);
    EXPECT_FALSE(unparsed.needs_ack());

    struct row {
        const char* text;
        int error;
        bool ack;
    };
    // errno is read as a leading number: "12x" gives 12 and "" gives 0. ack counts as set for
    // "yes", "1" and "TRUE", and "no" or a missing ack counts as unset.
    const row rows[] = {
        {"<client msgver=\"1\"/>", 0, false},
        {"<client errno=\"0\" ack=\"no\"/>", 0, false},
        {"<client errno=\"100004\" errdesc=\"x\" ack=\"yes\"/>", 100004, true},
        {"<client errno=\"12x\" ack=\"1\"/>", 12, true},
        {"<client errno=\"\" ack=\"TRUE\"/>", 0, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        agent_message m(ustring(r.text), true);
        ASSERT_TRUE(m.valid());
        // Parsing a text must not add a msgver attribute that the text does not hold.
        EXPECT_FALSE(m.defined("msgver") && std::string(r.text).find("msgver") == std::string::npos);
        EXPECT_EQ(m.get_error(), r.error);
        EXPECT_EQ(m.needs_ack(), r.ack);
    }
    // The text ends before "/>", so it does not parse, and the error then reads as -1, as for an
    // unparsed message.
    agent_message broken(ustring("<client errno=\"5\""), true);
    EXPECT_EQ(broken.get_error(), -1);
}

// ---- construction -----------------------------------------------------------------------

TEST(AgentMessageConstruction, FieldsAndPipeRelease) {
    char dir[] = "/tmp/agent_message_test.XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so dir holds the real directory name afterwards.
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string fifo = std::string(dir) + "/p";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    // The pipe is opened inbound on a FIFO made here, so the message is handed a pipe it did not
    // create.
    ortle::shared_ptr<namedpipe> pipe(new namedpipe(namedpipe::inbound, upath(ustring(fifo), upath::kind_unix)));
    {
        agent_messagep m(new agent_message(ustring("hello")));
        // A new message starts as CR_SUCCESS, with a connection time-out of -1 and no observed
        // client address.
        EXPECT_EQ(m->status, CR_SUCCESS);
        EXPECT_EQ(m->connection_timeout, -1);
        EXPECT_TRUE(m->get_observed_clientaddr() == IPADDR::none);
        m->set_connection_timeout(30);
        EXPECT_EQ(m->connection_timeout, 30);
        m->set_namedpipe(pipe);
        // set_namedpipe shares the pipe: the test's pointer plus the message's one.
        EXPECT_EQ(pipe.use_count(), 2);
        m->msg_hello();
        EXPECT_TRUE(m->needs_ack());
    }
    // Destroying the message releases its share of the pipe.
    EXPECT_EQ(pipe.use_count(), 1);
    pipe.reset();
    // A pipe handed in was not made by its holder: the FIFO stays.
    struct stat st;
    EXPECT_EQ(stat(fifo.c_str(), &st), 0);
    unlink(fifo.c_str());
    rmdir(dir);
}

// ---- the other builders -----------------------------------------------------------------

TEST(AgentMessageBuilders, AttributesEntered) {
    const pidtype ora(ustring("Oracle RMAN"), 1002);
    const widtype wid(ustring("W#1"));
    struct row {
        const char* name;
        void (*build)(agent_message&, const pidtype&, const widtype&);
        std::vector<std::string> entered;
    };
    // Browse messages name the agent itself (pid=agent, pidnum=0) and run in the foreground
    // (sync=fg). Status and progress ask for no answer; every other builder asks for one. An empty
    // desc, wid or errdesc is left out, not entered empty.
    const row rows[] = {
        {"hello", [](agent_message& m, const pidtype&, const widtype&) { m.msg_hello(); }, {"ack=yes", "msgver=1"}},
        {"rmclient", [](agent_message& m, const pidtype&, const widtype&) { m.msg_rmclient(); },
         {"ack=yes", "msgver=1", "type=remove"}},
        {"plugin",
         [](agent_message& m, const pidtype& p, const widtype&) {
             m.msg_plugin(ustring("add"), p, ustring("9.1"), ustring("db"));
         },
         {"ack=yes", "desc=db", "msgver=1", "pid=Oracle RMAN", "pidnum=1002", "type=add", "version=9.1"}},
        {"plugin without desc",
         [](agent_message& m, const pidtype& p, const widtype&) {
             m.msg_plugin(ustring("add"), p, ustring("9.1"), ustring());
         },
         {"ack=yes", "msgver=1", "pid=Oracle RMAN", "pidnum=1002", "type=add", "version=9.1"}},
        {"rmplugin", [](agent_message& m, const pidtype& p, const widtype&) { m.msg_rmplugin(p); },
         {"ack=yes", "msgver=1", "pid=Oracle RMAN", "pidnum=1002", "type=remove"}},
        {"adhoc", [](agent_message& m, const pidtype& p, const widtype&) { m.msg_adhoc(p); },
         {"ack=yes", "msgver=1", "pid=Oracle RMAN", "pidnum=1002", "type=request"}},
        {"browse workorders",
         [](agent_message& m, const pidtype&, const widtype&) { m.msg_browse_workorders(ustring("W7")); },
         {"ack=yes", "msgver=1", "pid=agent", "pidnum=0", "sync=fg", "type=workorders", "wid=W7"}},
        {"browse all workorders",
         [](agent_message& m, const pidtype&, const widtype&) { m.msg_browse_workorders(ustring()); },
         {"ack=yes", "msgver=1", "pid=agent", "pidnum=0", "sync=fg", "type=workorders"}},
        {"status",
         [](agent_message& m, const pidtype& p, const widtype& w) { m.msg_status(p, w, ustring("50%")); },
         {"ack=no", "msg=50%", "msgver=1", "pid=Oracle RMAN", "pidnum=1002", "status=progress", "type=status",
          "wid=W#1", "work=backup"}},
        {"progress",
         [](agent_message& m, const pidtype& p, const widtype& w) { m.msg_workorder_progress(p, w, 2, 5); },
         {"ack=no", "maxphase=5", "msgver=1", "phase=2", "pid=Oracle RMAN", "pidnum=1002", "type=progress",
          "wid=W#1"}},
        {"started",
         [](agent_message& m, const pidtype& p, const widtype& w) {
             m.msg_workorder_started(p, w, 7, ustring("late"));
         },
         {"ack=yes", "errdesc=late", "errno=7", "msgver=1", "pid=Oracle RMAN", "pidnum=1002", "type=started",
          "wid=W#1"}},
        {"started without description",
         [](agent_message& m, const pidtype& p, const widtype& w) { m.msg_workorder_started(p, w, 0, ustring()); },
         {"ack=yes", "errno=0", "msgver=1", "pid=Oracle RMAN", "pidnum=1002", "type=started", "wid=W#1"}},
        {"sessionchk",
         [](agent_message& m, const pidtype& p, const widtype& w) {
             m.msg_workorder_sessionchk(cidtype(ustring("C1")), p, w, sessionidtype(ustring("1234567890123")));
         },
         {"ack=yes", "cid=C1", "msgver=1", "pid=Oracle RMAN", "pidnum=1002", "sessionid=1234567890123",
          "type=sessionchk", "wid=W#1"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Every builder is run on a workorder message, so none of them reports a wrong command.
        agent_message m(xam_kind_image(XAM_WORKORDER));
        r.build(m, ora, wid);
        EXPECT_EQ(attrs(m), r.entered);
    }
}

TEST(AgentMessageBuilders, AckSwitchesOfProgressAndStarted) {
    // Under these xflagscope bits the defaults swap: progress now asks for an answer and started
    // does not.
    xflagscope flags(27, 0x400 | 0x800);
    agent_message progress(xam_kind_image(XAM_WORKORDER));
    progress.msg_workorder_progress(pidtype::none, widtype(ustring("W")), 1, 1);
    EXPECT_EQ(str(progress.getrawstring("ack")), "yes");
    agent_message started(xam_kind_image(XAM_WORKORDER));
    started.msg_workorder_started(pidtype::none, widtype(ustring("W")), 0, ustring());
    EXPECT_EQ(str(started.getrawstring("ack")), "no");
}

TEST(AgentMessageBuilders, SessionCheckOnAnotherCommandIsReported) {
    tracecapture trace;
    agent_message m(ustring("client"));
    // The command is "client", not "workorder", and the session id is empty. The mismatch is
    // reported and type=sessionchk is still entered.
    m.msg_workorder_sessionchk(cidtype(ustring("C1")), pidtype::none, widtype(ustring("W")), sessionidtype());
    EXPECT_TRUE(trace.has("getcommand() == xam_kind_image(XAM_WORKORDER)"));
    EXPECT_EQ(str(m.getrawstring("type")), "sessionchk");
}

// ---- the receive trace ------------------------------------------------------------------

TEST(AgentMessageTrace, CredentialValuesAreMasked) {
    outcapture out;
    // Verbose output must be on, or printdebug prints nothing to capture.
    Out->enable(SEV_VERBOSE, 1);
    agent_message m(ustring("workorder"));
    m.enter("sessionid", "8812");
    m.enter("password", "s3cret");
    m.enter("name", "ORCL");
    m.enter("wid", "W-1");
    fileref body;
    // The body is the message's own text image, as it would arrive from the wire.
    body.initmem(m.simage("", false));
    agent_message::printdebug(body);
    EXPECT_TRUE(out.has("recv: <workorder"));
    EXPECT_TRUE(out.has("sessionid=\"*****\""));
    EXPECT_TRUE(out.has("password=\"*****\""));
    EXPECT_TRUE(out.has("name=\"ORCL\""));
    EXPECT_TRUE(out.has("wid=\"W-1\""));
    // Neither secret value may appear anywhere in the output, not just at the attribute.
    EXPECT_FALSE(out.has("8812"));
    EXPECT_FALSE(out.has("s3cret"));
}

TEST(AgentMessageTrace, MaskedImages) {
    struct row {
        const char* in;
        const char* out;
    };
    // Values are masked only for attributes whose names hold one of the words shown, in any case:
    // password, passwd, key, cred, ticket or sessionid. The same words in attribute values, in
    // text, in comments or in CDATA are left alone. A value without quotes (key=x) is kept, and a
    // quote left open is masked to the end of the input.
    const row rows[] = {
        {"<a Password='p' b=\"1\"/>", "<a Password='*****' b=\"1\"/>"},
        {"<a db_passwd = \"p q\">t</a>", "<a db_passwd = \"*****\">t</a>"},
        {"<a apiKey=\"k\" credentials=\"c\" x_TICKET=\"t\" SessionId=\"s\"/>",
         "<a apiKey=\"*****\" credentials=\"*****\" x_TICKET=\"*****\" SessionId=\"*****\"/>"},
        {"<a v=\"password='x'\"/>", "<a v=\"password='x'\"/>"},
        {"<a>password=\"x\"</a>", "<a>password=\"x\"</a>"},
        {"<!-- key=\"x\" --><a/>", "<!-- key=\"x\" --><a/>"},
        {"<a><![CDATA[<b key=\"x\"/>]]></a>", "<a><![CDATA[<b key=\"x\"/>]]></a>"},
        {"<a><b key=\"1\"/><c cred=\"2>3\"/></a>", "<a><b key=\"*****\"/><c cred=\"*****\"/></a>"},
        // Tags are cut as the reader cuts them: quotes belong to an element
        // name, and a document type declaration ends outside its brackets.
        {"<a\"b key=\"x\"/>", "<a\"b key=\"*****\"/>"},
        {"<!DOCTYPE x [ <!ENTITY e \"<b ticket=t> ]>\n<a key=\"x\"/>",
         "<!DOCTYPE x [ <!ENTITY e \"<b ticket=t> ]>\n<a key=\"*****\"/>"},
        {"<a key=\"unterminated", "<a key=\"*****"},
        {"<a key=x/>", "<a key=x/>"},
        {"", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.in);
        fileref f;
        // The empty case is left as an uninitialised fileref, so masking nothing must give an
        // empty image.
        if (*r.in != 0) f.initmem(ustring(r.in));
        EXPECT_EQ(str(agent_message::masked_image(f)), r.out);
    }
}

}  // namespace
