// Control messages: the kind and attribute tables both ways, message ids of
// the main thread and of a started thread, routing keys, the typed readers,
// password and ticket masking, answers and the request and event records.
// ctest-label: threads
#include "pnclient/ctl_message.h"

#include <gtest/gtest.h>

#include <string>

#include "common/log/debug.h"
#include "common/threads/threadbase.h"
#include "pnclient/proccntl.h"
#include "support/outcapture.h"

namespace {

std::string str(const ustring& s) { return std::string(s.tostr()); }

using T = ctl_message::type;
using A = ctl_message::attr;

// Every kind value from 0 through 64 must map to an image that maps back to the same value. 64 is
// the end marker, and values outside 0..64 image as "unassigned". A name that matches no kind
// gives 1.
TEST(CtlMessageTables, EveryKindRoundTrips) {
    for (int v = 0; v <= 64; ++v) EXPECT_EQ(T::value(T(v).image()), v) << v;
    EXPECT_EQ(str(T(64).image()), "end_of_mtype_enum");
    EXPECT_EQ(str(T(65).image()), "unassigned");
    EXPECT_EQ(str(T(-1).image()), "unassigned");
    EXPECT_EQ(T::value(ustring("plugin-description")), 23);
    EXPECT_EQ(T::value(ustring("no_such_kind")), 1);
}

// Attribute values 0 through 152 round-trip except 14. It shares the image "errno" with 58, and
// the name lookup yields 58, so A(14) cannot come back as 14.
TEST(CtlMessageTables, EveryAttributeRoundTripsButTheFirstErrno) {
    for (int v = 0; v <= 152; ++v) {
        if (v == 14) continue;
        EXPECT_EQ(A::value(A(v).image()), v) << v;
    }
    EXPECT_EQ(str(A(14).image()), "errno");
    EXPECT_EQ(A::value(ustring("errno")), 58);
    EXPECT_EQ(str(A(152).image()), "end_of_attr_enum");
    EXPECT_EQ(str(A(153).image()), "unassigned");
    // The image is pinned exactly as the table spells it, in both directions.
    EXPECT_EQ(str(A(148).image()), "client_hotsname_list");
    EXPECT_EQ(A::value(ustring("client_hotsname_list")), 148);
    EXPECT_EQ(A::value(ustring("unknown-name")), 1);
    // Some enumerators image differently from their names: progressbytes prints as "bytes", and
    // targetcid keeps its capital C.
    EXPECT_EQ(str(A(A::progressbytes).image()), "bytes");
    EXPECT_EQ(str(A(A::targetcid).image()), "targetCid");
}

// ---- ids ----
class idthread : public threadbase {
public:
    // Runs on the started thread, so both ids and pid() come from that thread. The test reads the
    // fields only after wait() returns.
    void body() override {
        first = ctl_messageid().image();
        second = ctl_messageid().image();
        tid = pid();
    }
    ustring first, second;
    int tid = 0;
};

// A started thread's ids read "process/thread/ordinal". Its ordinal starts at 32 and rises by one
// per id made.
TEST(CtlMessageIds, AStartedThreadCountsFrom32) {
    idthread t;
    t.start();
    t.wait();
    const std::string prefix = std::to_string(proccntl::get_current_process_id()) + "/" + std::to_string(t.tid) + "/";
    EXPECT_EQ(str(t.first), prefix + "32");
    EXPECT_EQ(str(t.second), prefix + "33");
}

// On the main thread the thread part equals the process id. Consecutive ids take consecutive
// ordinals from the process counter.
TEST(CtlMessageIds, MainThreadUsesTheProcessCounterAndZeroIsEmpty) {
    const ctl_messageid a, b;
    const std::string pid = std::to_string(proccntl::get_current_process_id());
    EXPECT_EQ(str(a.image()).rfind(pid + "/" + pid + "/", 0), 0u);
    // Takes the ordinal as the digits after the last slash; for example, "4711/4711/118" gives
    // 118.
    const auto ord = [](const ctl_messageid& id) { return std::stoull(str(id.image()).substr(str(id.image()).rfind('/') + 1)); };
    EXPECT_EQ(ord(b), ord(a) + 1);
    // An id parsed from "0" or from an empty string counts as empty, while a freshly made one does
    // not.
    EXPECT_TRUE(ctl_messageid(ustring("0")).isempty());
    EXPECT_TRUE(ctl_messageid(ustring("")).isempty());
    EXPECT_FALSE(a.isempty());
    // A new message gets its own id, and an id built from the message handle images the same.
    ctl_messagep m(new ctl_message(T(T::cancel)));
    EXPECT_FALSE(m->getmid().isempty());
    EXPECT_EQ(ctl_messageid(m).image(), m->getmid().image());
}

// ---- keys ----
TEST(CtlMessageKeys, StaticKeys) {
    // getkey joins pid and wid with "-". With the third argument true, the "#3" part of the wid is
    // dropped and the cid "0" adds nothing. With it false, cid "C7" adds "-C7", while a default
    // cid adds nothing.
    widtype wid(ustring("W100#3"));
    EXPECT_EQ(str(ctl_message::getkey(pidtype(1002), wid, true, cidtype(ustring("0")))), "1002-W100");
    EXPECT_EQ(str(ctl_message::getkey(pidtype(1002), wid, false, cidtype(ustring("C7")))), "1002-W100#3-C7");
    EXPECT_EQ(str(ctl_message::getkey(pidtype(1002), wid, false, cidtype())), "1002-W100#3");
}

TEST(CtlMessageKeys, MadeUpKeys) {
    // For snapup the key is "pid-wid" with the full wid. After getkey the message holds that same
    // key under both key and last_ctl_man_key.
    ctl_messagep snap(new ctl_message(T(T::snapup)));
    snap->enterpid(pidtype(1002));
    snap->enterwid(widtype(ustring("W1#2")));
    EXPECT_EQ(str(snap->getkey()), "1002-W1#2");
    EXPECT_EQ(str(snap->getstring(A::key)), "1002-W1#2");
    EXPECT_EQ(str(snap->getstring(A::last_ctl_man_key)), "1002-W1#2");

    // A cancel keys by its targetwid, not by its own wid.
    ctl_messagep cancel(new ctl_message(T(T::cancel)));
    cancel->enterpid(pidtype(1002));
    cancel->enterwid(widtype(ustring("W1")));
    cancel->enter(A::targetwid, ustring("W9#1"));
    EXPECT_EQ(str(cancel->getkey()), "1002-W9#1");

    // A subprocess exit notice has no key, and asking for one leaves no key attribute behind.
    ctl_messagep exitn(new ctl_message(T(T::subprocess_exit_notify)));
    EXPECT_EQ(str(exitn->getkey()), "");
    EXPECT_FALSE(exitn->defined(A::key));

    // A browse-contents message uses the fixed word "Browse" where a wid would go.
    ctl_messagep browse(new ctl_message(T(T::browse_contents)));
    browse->enterpid(pidtype(1002));
    EXPECT_EQ(str(browse->getkey()), "1002-Browse");

    // Image plug-ins of virtual machines key by the target client.
    ctl_messagep vm(new ctl_message(T(T::snapup)));
    vm->enterpid(pidtype(1016));
    vm->enterwid(widtype(ustring("W5")));
    vm->enter(A::targetcid, ustring("T42"));
    EXPECT_EQ(str(vm->getkey()), "1016-W5-T42");
}

// The stored key and last_ctl_man_key are compared without regard to case. "1002-W1" against
// "1002-w1" prints nothing, while against "1002-W2" it prints the mismatch line. In both cases
// getkey returns the stored key.
TEST(CtlMessageKeys, MismatchWithTheManagersKeyIsReportedUnlessOnlyCaseDiffers) {
    struct row {
        const char* key;
        const char* last;
        bool reported;
    } rows[] = {{"1002-W1", "1002-w1", false}, {"1002-W1", "1002-W2", true}};
    for (const row& r : rows) {
        // Output is captured per row, so a line printed for one row cannot satisfy the next.
        outcapture out;
        ctl_message m(T(T::snapup));
        m.enter(A::key, ustring(r.key));
        m.enter(A::last_ctl_man_key, ustring(r.last));
        EXPECT_EQ(str(m.getkey()), r.key);
        const std::string line = std::string("Key from plug-in does not match key from plug-in manager ('") + r.key +
                                 "' != '" + r.last + "')";
        EXPECT_EQ(out.has(line), r.reported) << r.last;
    }
}

// ---- readers ----
TEST(CtlMessageReaders, IpBoolAndEntities) {
    // getip splits at the last colon, so "::1:7" gives address "::1" and port 7. A missing port
    // gives 0 and a missing address gives "". Each row starts from the stale outputs "x" and -5,
    // so every field must be written.
    ctl_message m(T(T::greeting));
    struct row {
        const char* text;
        const char* addr;
        int port;
    } rows[] = {{"10.1.2.3:8080", "10.1.2.3", 8080}, {"host", "host", 0}, {":80", "", 80}, {"name:", "name", 0},
                {"::1:7", "::1", 7}};
    for (const row& r : rows) {
        m.enter(A::ip, ustring(r.text));
        ustring addr("x");
        int port = -5;
        EXPECT_TRUE(m.getip(A::ip, addr, port));
        EXPECT_EQ(str(addr), r.addr) << r.text;
        EXPECT_EQ(port, r.port) << r.text;
    }
    // An attribute that was never entered makes getip return false and leaves both outputs as they
    // were.
    ustring addr("keep");
    int port = 9;
    EXPECT_FALSE(m.getip(A::port, addr, port));
    EXPECT_EQ(str(addr), "keep");
    EXPECT_EQ(port, 9);

    // Only some spellings read as true: "TRUE", "1" and "yes" do, and "on" does not.
    struct brow {
        const char* text;
        bool value;
    } bools[] = {{"TRUE", true}, {"1", true}, {"on", false}, {"yes", true}};
    for (const brow& b : bools) {
        m.enter(A::ack, ustring(b.text));
        EXPECT_EQ(m.getbool(A::ack, false), b.value) << b.text;
    }

    // Raw stored values: a known entity, an unknown one, a lone ampersand.
    m.mess->enterraw(ustring("desc"), ustring("a&amp;b&zz;c&d"));
    // Raw storage skips escaping, so the reader's decoding shows directly. "&amp;" becomes "&",
    // the unknown "&zz;" becomes "?", and the lone "&" is kept.
    EXPECT_EQ(str(m.getstring(A::desc)), "a&b?c&d");
}

TEST(CtlMessageReaders, TypedWritersReadBack) {
    // Typed enters store text. The double 3.6 with no precision reads back as "4", while 2.5 with
    // precision 2 reads "2.50". Epoch 0 images as "1970-01-01 00:00:00" and reads back as an equal
    // datetime.
    ctl_message m(T(T::snapup));
    m.enter(A::count, 42);
    m.enter(A::numbytes, 3.6);
    m.enter(A::filesize, 2.5, 2);
    m.enterdatetime(A::startUTC, datetime(static_cast<epoch_t>(0)));
    // One call enters cid, pid and wid together. The cid's target part, T1, is read back by its
    // kind.
    m.entercidpidwid(cidtype(ustring("C1"), ustring("T1")), pidtype(1002), widtype(ustring("W7#1")));
    EXPECT_EQ(m.getint(A::count), 42);
    EXPECT_EQ(str(m.getstring(A::numbytes)), "4");
    EXPECT_EQ(str(m.getstring(A::filesize)), "2.50");
    EXPECT_EQ(str(m.getstring(A::startUTC)), "1970-01-01 00:00:00");
    EXPECT_TRUE(m.getdatetime(A::startUTC) == datetime(static_cast<epoch_t>(0)));
    EXPECT_EQ(m.getpid().number(), 1002);
    EXPECT_EQ(str(m.getwid().image(true)), "W7#1");
    EXPECT_EQ(str(m.getcid().getCIDFrom(cidtype::kind_targetcid)), "T1");
    // A default tversion is refused: the call returns false and no tez_version attribute is
    // stored.
    EXPECT_FALSE(m.enter_tez_version(tversion()));
    EXPECT_FALSE(m.defined(A::tez_version));

    // Whether a custom action attribute is taken depends on the message kind. A cancel refuses it
    // and stores nothing, while a snapup takes it.
    ctl_message c(T(T::cancel));
    EXPECT_FALSE(c.enter_customaction_attr(ustring("x")));
    EXPECT_FALSE(c.defined(A::customaction));
    EXPECT_TRUE(m.enter_customaction_attr(ustring("x")));
    EXPECT_EQ(str(m.get_customaction_attr()), "x");
}

// ---- masking ----
TEST(CtlMessageMasking, PasswordsAtAnyDepthNeverTheRootsOwnValue) {
    // The root itself carries type="password". One flag spells the type "Password" and a nested
    // one spells it "PASSWORD" with no value, so matching ignores case at any depth.
    ctl_messagep m(new ctl_message(ustring(
        "<snapup type=\"password\" value=\"root\"><flags><flag name=\"ap\" type=\"Password\" value=\"s1\" />"
        "<deep><flag name=\"p2\" type=\"PASSWORD\" /></deep><flag name=\"x\" type=\"string\" value=\"v\" /></flags>"
        "</snapup>")));
    ASSERT_TRUE(m->valid());
    // With the last argument false, simage masks password values; with it true, as further down,
    // it shows the stored values.
    const std::string shown = str(m->simage(ustring(""), false, false));
    EXPECT_EQ(shown.find("s1"), std::string::npos);
    EXPECT_NE(shown.find("value=\"root\""), std::string::npos);
    // Both password flags, the one without a value too, show "****".
    size_t masked = 0;
    // Counts every masked value by restarting the search one past each hit.
    for (size_t at = shown.find("value=\"****\""); at != std::string::npos; at = shown.find("value=\"****\"", at + 1))
        ++masked;
    EXPECT_EQ(masked, 2u);
    EXPECT_NE(shown.find("value=\"v\""), std::string::npos);
    // The image left the message itself alone.
    EXPECT_NE(str(m->simage(ustring(""), false, true)).find("s1"), std::string::npos);
    // hide_passwords changes the stored values, so even the unmasked image no longer carries "s1".
    m->hide_passwords();
    EXPECT_EQ(str(m->simage(ustring(""), false, true)).find("s1"), std::string::npos);
}

TEST(CtlMessageMasking, TicketShownXXXWhateverTheDebugSwitch) {
    // The ticket shows as "XXX" in the masked image under either setting of DB->messages_on. The
    // setting is restored after the loop, and only the unmasked image carries the real ticket.
    ctl_message m(T(T::snapup));
    m.enterticket(ustring("secret-ticket"));
    const bool was = DB->messages_on;
    for (bool on : {false, true}) {
        DB->messages_on = on;
        const std::string shown = str(m.simage(ustring(""), false, false));
        EXPECT_EQ(shown.find("secret-ticket"), std::string::npos) << on;
        EXPECT_NE(shown.find("ticket=\"XXX\""), std::string::npos) << on;
    }
    DB->messages_on = was;
    EXPECT_NE(str(m.simage(ustring(""), false, true)).find("secret-ticket"), std::string::npos);
}

// ---- answers and records ----
TEST(CtlMessageAnswers, AnswerCopiesIdsAndKey) {
    ctl_messagep req(new ctl_message(T(T::status_get)));
    req->enterpid(pidtype(1002));
    req->enterwid(widtype(ustring("W3")));
    req->set_response(true);
    // Built from the request handle, the answer takes the same command and mid. Its key "1002-W3"
    // comes from the request's pid and wid, pidnum is copied, and cid stays empty.
    ctl_message ans(req);
    EXPECT_EQ(str(ans.mess->getcommand()), "status_get");
    EXPECT_EQ(ans.getmid().image(), req->getmid().image());
    EXPECT_EQ(str(ans.getstring(A::key)), "1002-W3");
    EXPECT_EQ(str(ans.getstring(A::cid)), "");
    EXPECT_EQ(str(ans.getstring(A::pidnum)), "1002");
    // set_response(true) on the request is what makes it report needs_ack.
    EXPECT_TRUE(req->needs_ack());

    // An unknown root element parses as kind error. Its answer still carries "error" as its
    // command and copies the mid "1/2/3" as written.
    ctl_messagep odd(new ctl_message(ustring("<bogus mid=\"1/2/3\" />")));
    EXPECT_EQ(odd->gettype().ty, T::error);
    ctl_message oddans(odd);
    EXPECT_EQ(str(oddans.mess->getcommand()), "error");
    EXPECT_EQ(str(oddans.getmid().image()), "1/2/3");
}

TEST(CtlMessageParams, PopulateStopsAtTheFirstNull) {
    // The iterator writes each assoc entry as a child of holder. The value "v&1" checks that an
    // ampersand survives the trip through the element.
    xml_messagep holder(new xml_message(ustring("params")));
    assoc in;
    in.enter(ustring("k1"), ustring("v&1"));
    ctl_message::paramlistiter it(holder);
    in.iterate(&it);
    // The vector holds the child, then a null, then a valid third param. populate_params stops at
    // the null, so k3 never reaches out.
    ortle::vector<xml_messagep> v;
    v.push_back(holder->children[0]);
    v.push_back(xml_messagep());
    xml_messagep third(new xml_message(ustring("param")));
    third->enter(ustring("key"), ustring("k3"));
    v.push_back(third);
    assoc out;
    ctl_message::populate_params(v, out);
    EXPECT_EQ(out.keys().size(), 1u);
    EXPECT_EQ(str(out.lookup(ustring("k1"))), "v&1");
}

TEST(CtlMessageRecords, EventRoundTripsThroughAMessage) {
    // getmessage builds a ctl_event command. Constructing an event from that message reads every
    // field back, with originprocid set to the current process.
    ctl_message::ctl_event ev(ctl_message::ctl_key(ustring("1002-W1")), ctl_message::ctl_event::target_completed,
                              ustring("trig"), ustring("done"));
    ctl_messagep m = ev.getmessage();
    ASSERT_FALSE(m.isnull());
    EXPECT_EQ(str(m->mess->getcommand()), "ctl_event");
    ctl_message::ctl_event back(m);
    EXPECT_EQ(back.eventtype, ctl_message::ctl_event::target_completed);
    EXPECT_EQ(str(back.trigger), "trig");
    EXPECT_EQ(str(back.status), "done");
    EXPECT_EQ(str(back.senderkey.image()), "1002-W1");
    EXPECT_EQ(back.originprocid, proccntl::get_current_process_id());
    // last_event_id lies past the named events and images as an empty string.
    EXPECT_EQ(str(ctl_message::ctl_event::event_image(ctl_message::ctl_event::last_event_id)), "");
    // The image starts with the numeric id and the event name in brackets. Trigger and status
    // follow in quotes, then the message part.
    EXPECT_NE(str(back.image()).find("event: ID=1 (target_completed), trigger='trig' status='done' mess: type='ctl_event'"),
              std::string::npos);
}

TEST(CtlMessageKeys, UniqueJobKeysDiffer) {
    // Two keys made for the same job must differ. The part after the first '-' is 40 characters
    // long.
    ctl_message job(T(T::snapup));
    const std::string a = str(ctl_message::generate_unique_key(job));
    const std::string b = str(ctl_message::generate_unique_key(job));
    EXPECT_NE(a, b);
    EXPECT_EQ(a.size() - a.find('-') - 1, 40u);
}

}  // namespace
