// The message catalogue of sessions, jobs, progress, browsing and ad-hoc
// requests: one table of builders (the exact attributes and children each
// writes, and that they read back from text unchanged), one table of
// readers over message texts, then the rows with behaviour of their own:
// wrap-up codes, browse item counts, the progress record handover, ad-hoc
// requests from work orders and scrubbing.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/files/upath.h"
#include "common/log/exitcodes.h"
#include "pnclient/ctl_message.h"
#include "pnclient/workorder.h"
#include "support/tracecapture.h"
#include "support/ustring_text.h"

namespace {

using T = ctl_message::type;
using A = ctl_message::attr;
using xmlv = ortle::vector<xml_messagep>;

const pidtype P(ustring("ora"), 1002);
// W keeps its "#2" suffix in every image, and the cancel and pause builders copy it into targetwid
// as well as wid.
const widtype W(ustring("W100#2"));
const cidtype C(ustring("C1"));
// D is 86400 seconds, exactly one day after the epoch, so every timestamp or startUTC written from
// it reads midnight of the second day.
const datetime D(static_cast<epoch_t>(86400));
// D2 is 90061 = 86400 + 3600 + 60 + 1 seconds, so finishUTC written from it reads 01:01:01 on the
// same day as D.
const datetime D2(static_cast<epoch_t>(90061));
// The expectations show this duration written as cumlative_duration "01:02:03", so the first three
// arguments land as hours, minutes and seconds.
const pnduration DUR(1, 2, 3, 0);

// Makes a bare element that has only a command name, with no attributes and no children, so
// describe() prints it as just that name.
xml_messagep elem(const char* name) { return xml_messagep(new xml_message(ustring(name))); }

// Keeps the order of the names given; names() and fields() print children in order, so the
// expectations depend on it.
xmlv elems(std::initializer_list<const char*> names) {
    xmlv v;
    for (const char* n : names) v.push_back(elem(n));
    return v;
}

// Declared ahead because fields() and describe() call each other to print nested children.
std::string describe(const xml_messagep& x);

// Sorted "name=value" (decoded) of every attribute but mid, then
// "children=" with each child described.
std::vector<std::string> fields(const xml_messagep& x) {
    std::vector<std::string> out;
    for (const ustring& k : x->keys())
        if (str(k) != "mid") out.push_back(str(k) + "=" + str(x->getstring(k)));
    if (!x->children.empty()) {
        std::string kids = "children=";
        // Children stay in document order inside one entry, with nesting in parentheses, e.g.
        // "children=own,directives(children=flag(name=a value=1)),targetlist"; the sort below
        // reorders only whole entries.
        for (size_t i = 0; i < x->children.size(); ++i) kids += (i ? "," : "") + describe(x->children[i]);
        out.push_back(kids);
    }
    // Sorting makes the result independent of the order in which attributes sit in the element,
    // which is why callers also sort their expected lists.
    std::sort(out.begin(), out.end());
    return out;
}

// Prints the command name, then the sorted fields joined by spaces inside parentheses; an element
// that has only mid, or nothing at all, prints as its bare name, e.g. "summary".
std::string describe(const xml_messagep& x) {
    std::string s = str(x->getcommand());
    const std::vector<std::string> f = fields(x);
    if (f.empty()) return s;
    s += "(";
    for (size_t i = 0; i < f.size(); ++i) s += (i ? " " : "") + f[i];
    return s + ")";
}

// Parses message text; a parse that is not valid is reported together with the text, but the
// message is still returned so the row or test carries on.
ctl_messagep message(const std::string& text) {
    ctl_messagep m(new ctl_message(ustring(text.c_str())));
    EXPECT_TRUE(m->valid()) << text;
    return m;
}

// Round trip through text: fimage serialises the message and message() parses it again, so any
// field that does not survive escaping shows up as a difference.
ctl_messagep reparse(const ctl_messagep& m) { return message(text(m->fimage(ustring(""), false))); }

std::string b(bool v) { return v ? "true" : "false"; }
// Joins the command names with commas; an empty vector gives an empty string, which is why some
// expectations end in "flags=" or in a trailing space.
std::string names(const xmlv& v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + str(v[i]->getcommand());
    return s;
}

// ---- builders ----------------------------------------------------------------------------
struct builder_row {
    const char* name;
    T::message_type kind;
    std::function<void(ctl_message&)> build;
    std::vector<std::string> expected;
};

// The wrap-up builder takes these times by address, where null means not given; zero_time shows
// that a zero original time is not written.
const unsigned long backup1700 = 1700;
const unsigned long zero_time = 0;

// Builds the expected errormessage as "code N: " followed by the ExitCode description, so the row
// does not have to repeat that table text.
std::string exit_text(int code) { return "code " + std::to_string(code) + ": " + ExitCode::getDescription(code); }

// Built once on first use. Greeting rows: protocol version 3 writes msgver=2 and msgver2=3, while
// version 1 writes 1 for both. The greeting answer writes ctlport only when the port is not 0. A
// shutdown request writes ack=true and its answer ack=false. The three exit builders write the key
// twice, as key and last_ctl_man_key.
const std::vector<builder_row>& builder_rows() {
    // Cancel rows: an empty requester writes no requestfrom; set_arg_cancel also fills a pause
    // message. set_arg_stop_progress_pntar on a snapup message writes nothing, so the strict row
    // expects no fields. Browse answers with incomplete=true write "1", and those that leave errno
    // at 0 or pass empty texts leave those fields out.
    static const std::vector<builder_row> rows = {
        {"greeting request, version 3", T::greeting,
         [](ctl_message& m) { m.set_req_arg_greeting(P, W, ustring("1.2"), 77, ustring("k1"), 3, 4096); },
         {"pid=ora", "pidnum=1002", "wid=W100#2", "version=1.2", "processid=77", "key=k1", "last_ctl_man_key=k1",
          "msgver=2", "msgver2=3", "max_message_size=4096"}},
        {"greeting request, version 1", T::greeting,
         [](ctl_message& m) { m.set_req_arg_greeting(P, W, ustring("1.2"), 77, ustring("k1"), 1, 0); },
         {"pid=ora", "pidnum=1002", "wid=W100#2", "version=1.2", "processid=77", "key=k1", "last_ctl_man_key=k1",
          "msgver=1", "msgver2=1", "max_message_size=0"}},
        {"greeting answer without port", T::greeting, [](ctl_message& m) { m.set_res_arg_greeting(3, 0); },
         {"ack=true", "msgverres=3"}},
        {"greeting answer with port", T::greeting, [](ctl_message& m) { m.set_res_arg_greeting(3, 7001); },
         {"ack=true", "msgverres=3", "ctlport=7001"}},
        {"connect", T::connect_notify, [](ctl_message& m) { m.ctl_connect_notify_message(ustring("c9")); },
         {"conn_key=c9"}},
        {"disconnect", T::disconnect_notify,
         [](ctl_message& m) { m.set_arg_ctl_disconnect_notify_message(D, ustring("c9")); },
         {"conn_key=c9", "timestamp=1970-01-02 00:00:00"}},
        {"receive time-out", T::recv_timeout_notify, [](ctl_message& m) { m.ctl_recv_timeout_notify_message(D, DUR); },
         {"timestamp=1970-01-02 00:00:00", "cumlative_duration=01:02:03"}},
        {"send time-out", T::send_timeout_notify, [](ctl_message& m) { m.ctl_send_timeout_notify_message(D, DUR); },
         {"timestamp=1970-01-02 00:00:00", "cumlative_duration=01:02:03"}},
        {"child ended", T::subprocess_exit_notify, [](ctl_message& m) { m.ctl_subprocess_exit_notify_message(); }, {}},
        {"shutdown", T::shutdown_connection, [](ctl_message& m) { m.ctl_shutdown_connection_message(); },
         {"ack=true"}},
        {"shutdown answer", T::shutdown_connection,
         [](ctl_message& m) { m.set_res_ctl_shutdown_connection_message(); }, {"ack=false"}},
        {"manager exit", T::ctl_man_exit, [](ctl_message& m) { m.ctl_ctl_man_exit_message(ustring("k2")); },
         {"key=k2", "last_ctl_man_key=k2"}},
        {"assist exit", T::ctl_assist_exit, [](ctl_message& m) { m.ctl_assist_exit_message(ustring("k2")); },
         {"key=k2", "last_ctl_man_key=k2"}},
        {"remote exit", T::ctl_remote_exit, [](ctl_message& m) { m.ctl_remote_exit_message(ustring("k2")); },
         {"key=k2", "last_ctl_man_key=k2"}},
        {"backup", T::snapup, [](ctl_message& m) { m.ctl_snapup_message(P, W); },
         {"pid=ora", "pidnum=1002", "wid=W100#2"}},
        {"restore", T::restore, [](ctl_message& m) { m.ctl_restore_message(P, W); },
         {"pid=ora", "pidnum=1002", "wid=W100#2"}},
        {"validate", T::validate, [](ctl_message& m) { m.ctl_validate_message(P, W); },
         {"pid=ora", "pidnum=1002", "wid=W100#2"}},
        {"status query", T::status_get, [](ctl_message& m) { m.ctl_status_get_message(P, W); },
         {"pid=ora", "pidnum=1002", "wid=W100#2"}},
        {"backup version and targets", T::snapup,
         [](ctl_message& m) {
             // The version is written as msgver=4 on the backup message.
             m.set_arg_snapup_msgver(4);
             m.set_arg_snapup_targets(elem("targetlist"));
             // A second call with a null target list leaves the first targetlist child in place,
             // so one child is expected.
             m.set_arg_snapup_targets(xml_messagep());
         },
         {"msgver=4", "children=targetlist"}},
        {"restore version", T::restore, [](ctl_message& m) { m.set_arg_restore_msgver(2); }, {"msgver=2"}},
        {"cancel of sub-order 2", T::cancel, [](ctl_message& m) { m.set_arg_cancel(P, W); },
         {"pid=ora", "pidnum=1002", "wid=W100#2", "targetwid=W100#2"}},
        {"cancel by nobody", T::cancel, [](ctl_message& m) { m.set_arg_cancel_by(P, W, ustring("")); },
         {"pid=ora", "pidnum=1002", "wid=W100#2", "targetwid=W100#2"}},
        {"cancel by the console", T::cancel, [](ctl_message& m) { m.set_arg_cancel_by(P, W, ustring("tez")); },
         {"pid=ora", "pidnum=1002", "wid=W100#2", "targetwid=W100#2", "requestfrom=tez"}},
        {"cancel builder is lenient", T::pause, [](ctl_message& m) { m.set_arg_cancel(P, W); },
         {"pid=ora", "pidnum=1002", "wid=W100#2", "targetwid=W100#2"}},
        {"pause by the console", T::pause,
         [](ctl_message& m) { m.set_arg_pause_resume_by(P, widtype(ustring("W7")), ustring("tez")); },
         {"pid=ora", "pidnum=1002", "wid=W7", "targetwid=W7", "requestfrom=tez"}},
        {"engine runs ended", T::stop_progress_pntar, [](ctl_message& m) { m.set_arg_stop_progress_pntar(P, W); },
         {"pid=ora", "pidnum=1002", "wid=W100#2"}},
        {"engine runs ended is strict", T::snapup, [](ctl_message& m) { m.set_arg_stop_progress_pntar(P, W); }, {}},
        {"status request", T::workorder_status, [](ctl_message& m) { m.set_arg_workorder_status(P, W); },
         {"ack=true", "pid=ora", "pidnum=1002", "wid=W100#2"}},
        {"status answer, running", T::workorder_status,
         [](ctl_message& m) {
             // wrapup is false here, so D2, exit code 5 and "bad" are not written, and the null
             // stats message adds no child; only ids, start, duration and work appear.
             m.set_res_workorder_status(C, P, W, D, DUR, ctl_messagep(), false, D2, 5, ustring("bad"),
                                        ustring("snapup"));
         },
         {"ack=false", "cid=C1", "pid=ora", "pidnum=1002", "wid=W100#2", "startUTC=1970-01-02 00:00:00",
          "cumlative_duration=01:02:03", "work=snapup"}},
        {"status answer, finished", T::workorder_status,
         [](ctl_message& m) {
             // wrapup true writes finishUTC, exitcode and errormessage, and the stats message's
             // element becomes the only child.
             m.set_res_workorder_status(C, P, W, D, DUR, ctl_messagep(new ctl_message(T(T::sessionprogress))), true,
                                        D2, 5, ustring("bad"), ustring("restore"));
         },
         {"ack=false", "cid=C1", "pid=ora", "pidnum=1002", "wid=W100#2", "startUTC=1970-01-02 00:00:00",
          "cumlative_duration=01:02:03", "work=restore", "finishUTC=1970-01-02 01:01:01", "exitcode=5",
          "errormessage=bad", "children=sessionprogress"}},
        {"progress without bytes or name", T::sessionprogress,
         [](ctl_message& m) {
             // bytes -1 and an empty file name leave bytes and filename out; estimated bytes -5 is
             // written as given; paused false becomes "0"; a null record leaves the message's own
             // element in use.
             m.set_res_sessionprogress(-1, ustring(""), -5, ustring("srv"), D, false, xml_messagep(), false);
         },
         {"estimatedbytes=-5", "server_name=srv", "timestamp=1970-01-02 00:00:00", "paused=0", "keepalive=false"}},
        {"progress, paused keep-alive", T::sessionprogress,
         [](ctl_message& m) {
             // 1234.4 is written as bytes=1234; paused true is written as "1", while keepalive
             // true is written as "true".
             m.set_res_sessionprogress(1234.4, ustring("f"), 99, ustring("srv"), D, true, xml_messagep(), true);
         },
         {"bytes=1234", "filename=f", "estimatedbytes=99", "server_name=srv", "timestamp=1970-01-02 00:00:00",
          "paused=1", "keepalive=true"}},
        {"wrap-up, success", T::status_wrapup_summary,
         [](ctl_message& m) {
             // Exit 0 gives errorcode 0 and exitcode 20, with no errormessage or errorrealm;
             // backuptime 1700 is written, the zero original time is not, and numbytes and
             // newbytes appear as 0.
             m.set_res_status_wrapup_summary(ustring("k3"), C, P, W, D, D2, ustring("realm"), 0, elem("summary"),
                                             &backup1700, &zero_time);
         },
         {"key=k3", "last_ctl_man_key=k3", "cid=C1", "pid=ora", "pidnum=1002", "wid=W100#2",
          "startUTC=1970-01-02 00:00:00", "finishUTC=1970-01-02 01:01:01", "numbytes=0", "newbytes=0",
          "backuptime=1700", "errorcode=0", "exitcode=20", "children=summary"}},
        {"wrap-up, cancelled", T::status_wrapup_summary,
         [](ctl_message& m) {
             // Exit 163 gives errorcode 10013 and exitcode 21 and adds errormessage exit_text(163)
             // and errorrealm; a null first time pointer leaves backuptime out, and the second is
             // written as original_backuptime.
             m.set_res_status_wrapup_summary(ustring("k3"), C, P, W, D, D2, ustring("realm"), 163, xml_messagep(),
                                             nullptr, &backup1700);
         },
         {"key=k3", "last_ctl_man_key=k3", "cid=C1", "pid=ora", "pidnum=1002", "wid=W100#2",
          "startUTC=1970-01-02 00:00:00", "finishUTC=1970-01-02 01:01:01", "numbytes=0", "newbytes=0",
          "original_backuptime=1700", "errorcode=10013", "exitcode=21", "errormessage=" + exit_text(163),
          "errorrealm=realm"}},
        {"pre-restart update", T::status_wrapup_summary, [](ctl_message& m) { m.set_arg_push_update_pre_restart(); },
         {"push_update_pre_restart=true"}},
        {"progress phase, no answer", T::progress_request,
         [](ctl_message& m) { m.ctl_progress_message(C, P, W, ustring("archiving"), false); },
         {"type=progress", "ack=no", "cid=C1", "pid=ora", "pidnum=1002", "wid=W100#2", "phaseName=archivin"}},
        {"progress phase, answer", T::progress_request,
         [](ctl_message& m) { m.ctl_progress_message(C, P, W, ustring("scan"), true); },
         {"type=progress", "ack=yes", "cid=C1", "pid=ora", "pidnum=1002", "wid=W100#2", "phaseName=scan"}},
        {"browse request", T::browse_contents, [](ctl_message& m) { m.set_arg_browse_contents(P, ustring("/a")); },
         {"ack=true", "pid=ora", "pidnum=1002", "wid=Browse", "path=/a"}},
        {"browse request, version", T::browse_contents,
         [](ctl_message& m) { m.set_arg_browse_contents(P, ustring("/a"), 3); },
         {"ack=true", "pid=ora", "pidnum=1002", "wid=Browse", "path=/a", "msgver=3"}},
        {"browse request, remote items", T::browse_contents,
         [](ctl_message& m) {
             // This child is set before the builder runs, to show that the builder drops it.
             m.enterchild(elem("old"));
             // The remote items replace every earlier child and keep the given order, giving
             // children=file,dir.
             m.set_arg_browse_contents(P, ustring("/a"), elems({"file", "dir"}));
         },
         {"ack=true", "pid=ora", "pidnum=1002", "wid=Browse", "path=/a", "children=file,dir"}},
        {"browse type", T::browse_contents, [](ctl_message& m) { m.set_arg_browse_type(ustring("logs")); },
         {"ack=true", "wid=Browse", "type=logs"}},
        {"browse logs", T::browse_contents,
         [](ctl_message& m) { m.set_arg_browse_contents_logs(P, C, ustring("pn.log"), true, false, true); },
         {"path=pn.log", "cid=C1", "pid=ora", "pidnum=1002", "browseclientlogssubdir=true", "ignoresize=false",
          "supportbundle=true", "ack=true"}},
        {"browse page", T::browse_contents,
         [](ctl_message& m) {
             // maxelems 2 matches the two items; incomplete true is written as 1; errno 0, the
             // empty error text and the empty wget_precheck are left out; page_complete false is
             // still written.
             m.set_res_browse_contents(P, ustring("/a"), 2, true, 0, elems({"file", "dir"}), ustring(""), 6,
                                       ustring("UTF-8"), true, ustring("label"), ustring(""), false);
         },
         {"ack=false", "pid=ora", "pidnum=1002", "wid=Browse", "path=/a", "maxelems=2", "incomplete=1",
          "env-locale-cs=UTF-8", "children=file,dir", "inprogress=false", "msgver=6", "supports-filters=true",
          "filter_label=label", "page_complete=false"}},
        {"browse error", T::browse_contents,
         [](ctl_message& m) {
             // With no items there is no children entry; errno 5 and errdesc "gone" are written,
             // the empty filter label is not, and wget_precheck "w" is.
             m.set_res_browse_contents(P, ustring("/a"), -1, false, 5, xmlv(), ustring("gone"), 6, ustring("UTF-8"),
                                       false, ustring(""), ustring("w"), true);
         },
         {"ack=false", "pid=ora", "pidnum=1002", "wid=Browse", "path=/a", "maxelems=-1", "incomplete=0", "errno=5",
          "errdesc=gone", "inprogress=false", "msgver=6", "supports-filters=false", "wget_precheck=w",
          "page_complete=true"}},
        {"browse in progress", T::browse_contents,
         [](ctl_message& m) { m.set_res_browse_contents_inprogress(P, ustring("/a"), 30, ustring("busy")); },
         {"ack=false", "pid=ora", "pidnum=1002", "wid=Browse", "msgver=5", "path=/a", "maxelems=-1", "incomplete=1",
          "inprogress=true", "checkbacksecs=30", "desc=busy"}},
        {"browse popup", T::browse_contents,
         [](ctl_message& m) { m.set_res_browse_contents_popup(P, ustring("/a"), ustring("hi")); },
         {"ack=false", "pid=ora", "pidnum=1002", "wid=Browse", "msgver=5", "path=/a", "maxelems=-1", "incomplete=0",
          "popup=hi"}},
        {"browse file", T::browse_contents,
         [](ctl_message& m) { m.set_res_browse_contents_file(P, ustring("/a"), 1, 512, elem("file")); },
         {"ack=false", "pid=ora", "pidnum=1002", "wid=Browse", "path=/a", "maxelems=1", "filesize=512",
          "children=file"}},
        {"browse asks for flags", T::browse_contents,
         [](ctl_message& m) {
             // An old child, which the request-flags answer has to replace.
             m.enterchild(elem("old"));
             // The directives element becomes the only child, and catalogdirectives=true with a
             // fixed msgver=5 marks the answer.
             m.set_res_browse_contents_requestflags(P, ustring("/a"), plugin_catalog::directives(elem("directives")));
         },
         {"ack=false", "pid=ora", "pidnum=1002", "wid=Browse", "msgver=5", "path=/a", "maxelems=-1", "incomplete=0",
          "catalogdirectives=true", "inprogress=false", "children=directives"}},
        {"list backups", T::list_snapups, [](ctl_message& m) { m.set_arg_list_snapups(); }, {"ack=true"}},
        {"backups listed", T::list_snapups, [](ctl_message& m) { m.set_res_list_snapups(elems({"snapup"})); },
         {"ack=false", "children=snapup"}},
        {"list a backup", T::list_snapup_contents, [](ctl_message& m) { m.set_arg_list_snapup_contents(ustring("/b")); },
         {"ack=true", "path=/b"}},
        {"backup listed", T::list_snapup_contents,
         [](ctl_message& m) { m.set_res_list_snapup_contents(elems({"file", "file"})); },
         {"ack=false", "children=file,file"}},
        {"cache targets", T::query_cache, [](ctl_message& m) { m.set_cache_target_list(elems({"target"})); },
         {"ack=true", "children=target"}},
        {"ad-hoc request by ids", T::adhoc_request,
         [](ctl_message& m) {
             // A non-empty snapset is written, the two children keep their order, and the key is
             // written as both key and last_ctl_man_key.
             m.set_arg_adhoc_request(P, W, ustring("k4"), elems({"directives", "targetlist"}), ustring("set1"));
         },
         {"pid=ora", "pidnum=1002", "wid=W100#2", "type=request", "msgver=1", "ack=true", "key=k4",
          "last_ctl_man_key=k4", "snapset=set1", "children=directives,targetlist"}},
        {"ad-hoc request without snapset", T::adhoc_request,
         [](ctl_message& m) { m.set_arg_adhoc_request(P, W, ustring("k4"), xmlv(), ustring("")); },
         {"pid=ora", "pidnum=1002", "wid=W100#2", "type=request", "msgver=1", "ack=true", "key=k4",
          "last_ctl_man_key=k4"}},
        {"generic ad-hoc request", T::adhoc_request,
         [](ctl_message& m) { m.ctl_generic_adhoc_request_message(ustring("h"), elem("params")); },
         {"type=generic", "msgver=1", "ack=true", "children=load(application=rvst children=params class=h)"}},
        {"ad-hoc answer", T::adhoc_request,
         [](ctl_message& m) {
             // The answer writes only these four values, with no ack and no ids.
             m.set_res_adhoc_request(3, ustring("request"), ustring("failed"), ustring("no"));
         },
         {"errno=3", "type=request", "status=failed", "errdesc=no"}},
    };
    return rows;
}

// Each row must produce exactly its expected fields, keep its kind and mid, and produce the same
// fields again after a text round trip.
TEST(CtlMessageCatalog, BuildersWriteTheirFieldsAndReadBackFromText) {
    for (const builder_row& row : builder_rows()) {
        // The explicit mid "m1" lets the check below prove that no builder rewrites the id.
        ctl_messagep m(new ctl_message(T(row.kind), ustring("m1")));
        row.build(*m);
        std::vector<std::string> expected = row.expected;
        // Sorted to match fields(), which sorts its own output.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(fields(m->mess), expected) << row.name;
        EXPECT_EQ(m->gettype().ty, row.kind) << row.name;
        EXPECT_EQ(str(m->getmid().image()), "m1") << row.name;
        // Reparsing proves that values containing text such as "tez" or "UTF-8" survive
        // serialisation unchanged.
        ctl_messagep back = reparse(m);
        EXPECT_EQ(fields(back->mess), expected) << row.name;
    }
}

// ---- readers -----------------------------------------------------------------------------
struct reader_row {
    const char* name;
    std::string xml;
    std::function<std::string(const ctl_message&)> read;
    std::string expected;
};

std::string greeting_request(const ctl_message& m) {
    pidtype pid;
    widtype wid;
    ustring version, key;
    int procid = -1, ver = -1, max = -1;
    // The expectations show that max_message_size is read as 0 when absent and that msgver2
    // overrides msgver when both are present (2 and 3 give ver=3).
    m.get_req_arg_greeting(pid, wid, version, procid, key, ver, max);
    return str(pid.name()) + "/" + std::to_string(pid.number()) + " " + str(wid.image(true)) + " " + str(version) +
           " " + std::to_string(procid) + " " + str(key) + " ver=" + std::to_string(ver) + " max=" +
           std::to_string(max);
}

std::string greeting_answer(const ctl_message& m) {
    int ver = -1, port = -1;
    // The preset -1 values show the reader overwrites both outputs; a missing ctlport comes back
    // as 0.
    m.get_res_arg_greeting(ver, port);
    return std::to_string(ver) + " " + std::to_string(port);
}

std::string cancel_by(const ctl_message& m) {
    cidtype cid;
    pidtype pid;
    widtype me, target;
    // "keep" stays in the result when no requestfrom attribute is present.
    ustring from("keep");
    // The expectations show false when targetwid is missing, though cid, pid and wid are still
    // read; the reader also accepts a pause message.
    const bool ok = m.get_arg_cancel_by(cid, pid, me, target, from);
    return b(ok) + " " + str(cid.image()) + " " + str(pid.name()) + " " + str(me.image(true)) + " '" +
           str(target.image(true)) + "' " + str(from);
}

std::string cancel_reason(const ctl_message& m) {
    // -7 survives and false is returned when there is no reason attribute.
    int r = -7;
    const bool ok = m.get_arg_cancel_reason(r);
    return b(ok) + " " + std::to_string(r);
}

std::string start_progress(const ctl_message& m) {
    ctl_messagep wo;
    // True only for a start_progress_pntar message with exactly one child; with two children or
    // another kind, wo stays null and only "false" is printed.
    const bool ok = m.get_arg_start_progress_pntar(wo);
    return b(ok) + (wo.isnull() ? "" : " " + str(wo->gettype().image()));
}

std::string stop_progress(const ctl_message& m) {
    pidtype pid;
    widtype wid;
    // On another kind the reader returns false and leaves pid and wid empty, hence "false  ".
    const bool ok = m.get_arg_stop_progress_pntar(pid, wid);
    return b(ok) + " " + str(pid.name()) + " " + str(wid.image(true));
}

std::string status_request(const ctl_message& m) {
    pidtype pid;
    widtype wid;
    // Without pid the reader returns false but has still filled wid, hence "false W1".
    const bool ok = m.get_arg_workorder_status(pid, wid);
    return b(ok) + " " + str(wid.image(true));
}

std::string status_answer(const ctl_message& m) {
    cidtype cid;
    pidtype pid;
    widtype wid;
    datetime start, finish;
    pnduration running;
    ctl_messagep stats;
    // Preset to true so the rows show the reader setting it to false when there is no finishUTC.
    bool wrapup = true;
    int exitcode = -1;
    // desc keeps "keep" unless the message is finished; the "of another kind" row returns false
    // yet still reads work and the single child.
    ustring desc("keep"), work;
    // Unset values print as "NullValue" for start and "IllegalValue" for finish and duration in
    // the expectations, and exitcode comes back 0.
    const bool ok = m.get_res_workorder_status(cid, pid, wid, start, running, stats, wrapup, finish, exitcode, desc,
                                               work);
    return b(ok) + " " + str(cid.image()) + " " + str(start.image(true, false)) + " " + str(running.image(false)) +
           " wrapup=" + b(wrapup) + " finish=" + str(finish.image(true, false)) + " exit=" + std::to_string(exitcode) +
           " desc=" + str(desc) + " work=" + str(work) +
           " stats=" + (stats.isnull() ? "null" : str(stats->gettype().image()));
}

std::string status_answer_short(const ctl_message& m) {
    xml_messagep sp;
    bool wrapup = false;
    // A finishUTC attribute, even the value "x", sets wrapup true; the single child is handed back
    // by its element.
    const bool ok = m.get_res_workorder_status(sp, wrapup);
    return b(ok) + " wrapup=" + b(wrapup) + " " + (sp.isnull() ? "null" : str(sp->getcommand()));
}

std::string progress(const ctl_message& m) {
    double bytes = -1, est = -1;
    ustring name("keep"), server;
    datetime when;
    bool paused = false;
    xml_messagep own;
    const bool ok = m.get_res_sessionprogress(bytes, name, est, server, when, paused, own);
    // On failure the name is printed to show it was left at "keep".
    if (!ok) return "false " + str(name);
    // own compares the handed-back element with the message's own element; the expectations always
    // show true, so the reader returns the message's own element.
    return "true " + std::to_string(static_cast<long>(bytes)) + " '" + str(name) + "' " +
           std::to_string(static_cast<long>(est)) + " " + str(server) + " paused=" + b(paused) +
           " keepalive=" + b(m.is_keepalive_sessionprogress()) + " own=" + b(own == m.mess);
}

std::string wrapup(const ctl_message& m) {
    datetime start, finish;
    ustring realm;
    int exitcode = -1, errorcode = -1, newbytes = -1, numbytes = -1;
    // Preset to an element named "stale"; with two summary children it comes back null, so the
    // reader resets it.
    xml_messagep status(elem("stale"));
    // The 99 presets become 0 when backuptime or original_backuptime is absent.
    unsigned long bt = 99, obt = 99;
    m.get_res_status_wrapup_summary(start, finish, realm, exitcode, errorcode, newbytes, numbytes, status, &bt, &obt);
    return std::to_string(exitcode) + " " + std::to_string(errorcode) + " " + str(realm) + " bt=" +
           std::to_string(bt) + " obt=" + std::to_string(obt) + " status=" +
           (status.isnull() ? "null" : str(status->getcommand()));
}

std::string pre_restart(const ctl_message& m) {
    // Starts true, so "false" proves that an absent attribute is read as false.
    bool v = true;
    m.get_arg_push_update_pre_restart(v);
    return b(v);
}

std::string browse_two(const ctl_message& m) {
    pidtype pid;
    ustring path("keep");
    // Returns false and leaves path as "keep" when wid is not Browse, while pid is still read.
    const bool ok = m.get_arg_browse_contents(pid, path);
    return b(ok) + " " + str(pid.name()) + " " + str(path);
}

std::string browse_three(const ctl_message& m) {
    pidtype pid;
    ustring path("keep");
    int timeout = -1;
    // For another work order this overload also returns false, but it has already read path and
    // browsetimeout; on another message kind it reads nothing.
    const bool ok = m.get_arg_browse_contents(pid, path, timeout);
    return b(ok) + " " + str(path) + " " + std::to_string(timeout);
}

std::string browse_filters(const ctl_message& m) {
    pidtype pid;
    ustring path;
    int timeout = -1;
    bool canceled = false, confirmed = false, supports = false, use = false;
    xmlv flags;
    // With tez_version 7.1.0-0 and use-filters both supports and use come back true; with 7.0.0-0
    // or no version both stay false. Cancel, confirm and flag children are read in every case.
    const bool ok = m.get_arg_browse_contents(pid, path, timeout, canceled, confirmed, flags, supports, use);
    return b(ok) + " cancel=" + b(canceled) + " confirm=" + b(confirmed) + " flags=" + names(flags) +
           " supports=" + b(supports) + " use=" + b(use);
}

std::string browse_upath(const ctl_message& m) {
    pidtype pid;
    upath path;
    int timeout = -1;
    bool canceled = false, confirmed = false;
    xmlv flags;
    // The path is split into elements that are decoded one by one; an element containing an
    // encoded separator such as &#47; makes the reader fail and leaves the path empty.
    const bool ok = m.get_arg_browse_contents(pid, path, timeout, canceled, confirmed, flags);
    return b(ok) + " " + str(path.image(upath::std_elemsep()));
}

std::string browse_type(const ctl_message& m) {
    ustring t("keep");
    // Returns false and keeps "keep" when wid is not Browse.
    const bool ok = m.get_arg_browse_type(t);
    return b(ok) + " " + str(t);
}

std::string browse_logs(const ctl_message& m) {
    ustring file;
    bool logs = false, ignore = false, bundle = false;
    // The request attributes are read first; an absent ignoresize comes back false.
    const bool ok = m.get_arg_browse_contents_logs(file, logs, ignore, bundle);
    ustring path;
    xmlv items;
    // The answer reader on the same message hands back the path and the item children.
    m.get_res_browse_contents_logs(items, path);
    return b(ok) + " " + str(file) + " " + b(logs) + b(ignore) + b(bundle) + " " + str(path) + " " + names(items);
}

std::string browse_answer(const ctl_message& m) {
    pidtype pid;
    ustring path;
    int max = -7;
    xmlv items;
    xml_messagep header;
    // A header child is taken out of the items wherever it sits, e.g. file, header, dir gives
    // items file,dir; max is overwritten from maxelems, replacing -7.
    m.get_res_browse_contents(pid, path, max, items, header);
    return str(path) + " " + std::to_string(max) + " items=" + names(items) +
           " header=" + (header.isnull() ? "null" : str(header->getcommand()));
}

std::string snapup_contents(const ctl_message& m) {
    ustring path("keep");
    xmlv items;
    // Without a path attribute the path stays "keep" while the items are still read.
    m.get_res_list_snapup_contents(path, items);
    return str(path) + " " + names(items);
}

std::string adhoc_answer(const ctl_message& m) {
    int err = -1;
    ustring type("x"), status("x"), desc("x"), wid("keep");
    // The text outputs are cleared to empty and err set to 0 even when the message is another kind
    // and false is returned; wid changes only when new_wid is present.
    const bool ok = m.get_res_trigger_adhoc_request(err, type, status, desc, wid);
    return b(ok) + " " + std::to_string(err) + " '" + str(type) + "' '" + str(status) + "' '" + str(desc) + "' " +
           str(wid);
}

std::string generic_answer(const ctl_message& m) {
    bool rejected = true;
    ustring desc("x");
    // rejected is true only for the exact value "rejected", and the reason is read only in that
    // case; "Rejected" gives false and an empty text.
    const bool ok = m.get_res_generic_adhoc_request(rejected, desc);
    return b(ok) + " rejected=" + b(rejected) + " '" + str(desc) + "'";
}

std::string vmware(const ctl_message& m) {
    xml_messagep v(elem("unchanged"));
    // A backup's vmware child is handed back, or null if there is none; on a message of another
    // kind v is left as the "unchanged" element.
    m.getVmware(v);
    return v.isnull() ? "null" : describe(v);
}

// Built once; each text is parsed by message(), which also checks that it is valid. In the
// "greeting msgver2 wins" row the empty ids print as "/0" and blank fields.
const std::vector<reader_row>& reader_rows() {
    static const std::vector<reader_row> rows = {
        {"greeting with msgver alone",
         R"(<greeting pid="ora" pidnum="1002" wid="W1#2" version="1.2" processid="9" key="k" msgver="1"/>)",
         greeting_request, "ora/1002 W1#2 1.2 9 k ver=1 max=0"},
        {"greeting msgver2 wins", R"(<greeting msgver="2" msgver2="3" max_message_size="4096"/>)", greeting_request,
         "/0   0  ver=3 max=4096"},
        {"greeting answer without port", R"(<greeting msgverres="3"/>)", greeting_answer, "3 0"},
        {"greeting answer with port", R"(<greeting msgverres="2" ctlport="7001"/>)", greeting_answer, "2 7001"},
        {"disconnect", R"(<disconnect_notify timestamp="1970-01-02 00:00:00" conn_key="c&amp;1"/>)",
         [](const ctl_message& m) {
             datetime t;
             ustring k;
             // The entity in conn_key is decoded, so "c&amp;1" comes back as "c&1".
             m.get_arg_ctl_disconnect_notify_message(t, k);
             return str(t.image(true, false)) + " " + str(k);
         },
         "1970-01-02 00:00:00 c&1"},
        {"vmware of a backup", R"(<snapup><targetlist/><vmware n="1"/></snapup>)", vmware, "vmware(n=1)"},
        {"backup without vmware", R"(<snapup><targetlist/></snapup>)", vmware, "null"},
        {"vmware of another kind", R"(<cancel><vmware/></cancel>)", vmware, "unchanged"},
        {"cancel without target", R"(<cancel cid="C1" pid="ora" pidnum="1002" wid="W1#2"/>)", cancel_by,
         "false C1 ora W1#2 '' keep"},
        {"cancel without requester", R"(<cancel cid="C1" pid="ora" wid="W1" targetwid="W1#3"/>)", cancel_by,
         "true C1 ora W1 'W1#3' keep"},
        {"cancel with requester", R"(<pause targetwid="W1" requestfrom="tez"/>)", cancel_by, "true    'W1' tez"},
        {"cancel reason absent", R"(<cancel/>)", cancel_reason, "false -7"},
        {"cancel reason", R"(<cancel reason="4"/>)", cancel_reason, "true 4"},
        {"engine runs begin", R"(<start_progress_pntar><restore wid="W"/></start_progress_pntar>)", start_progress,
         "true restore"},
        {"engine runs begin, two work orders", R"(<start_progress_pntar><snapup/><snapup/></start_progress_pntar>)",
         start_progress, "false"},
        {"engine runs begin is strict", R"(<cancel><snapup/></cancel>)", start_progress, "false"},
        {"engine runs ended", R"(<stop_progress_pntar pid="ora" wid="W2"/>)", stop_progress, "true ora W2"},
        {"engine runs ended is strict", R"(<snapup pid="ora" wid="W2"/>)", stop_progress, "false  "},
        {"status request without pid", R"(<workorder_status wid="W1"/>)", status_request, "false W1"},
        {"status request", R"(<workorder_status wid="W1" pid="ora"/>)", status_request, "true W1"},
        {"status answer, running",
         R"(<workorder_status cid="C1" startUTC="1970-01-02 00:00:00" cumlative_duration="01:02:03" work="snapup"><sessionprogress/></workorder_status>)",
         status_answer,
         "true C1 1970-01-02 00:00:00 01:02:03 wrapup=false finish=IllegalValue exit=0 desc=keep work=snapup "
         "stats=sessionprogress"},
        {"status answer, finished",
         R"(<workorder_status finishUTC="1970-01-02 01:01:01" exitcode="5" errormessage="bad &amp; worse"><sessionprogress/></workorder_status>)",
         status_answer,
         "true  NullValue IllegalValue wrapup=true finish=1970-01-02 01:01:01 exit=5 desc=bad & worse work= "
         "stats=sessionprogress"},
        {"status answer, two children",
         R"(<workorder_status work="none"><sessionprogress/><sessionprogress/></workorder_status>)", status_answer,
         "false  NullValue IllegalValue wrapup=false finish=IllegalValue exit=0 desc=keep work=none stats=null"},
        {"status answer of another kind", R"(<cancel work="none"><sessionprogress/></cancel>)", status_answer,
         "false  NullValue IllegalValue wrapup=false finish=IllegalValue exit=0 desc=keep work=none "
         "stats=sessionprogress"},
        {"status answer, short form", R"(<workorder_status finishUTC="x"><sessionprogress/></workorder_status>)",
         status_answer_short, "true wrapup=true sessionprogress"},
        {"status answer, short form, no child", R"(<workorder_status/>)", status_answer_short,
         "false wrapup=false null"},
        {"progress",
         R"(<sessionprogress bytes="12" filename="f&amp;g" estimatedbytes="99" server_name="s" paused="1" keepalive="true"/>)",
         progress, "true 12 'f&g' 99 s paused=true keepalive=true own=true"},
        {"progress without fields", R"(<sessionprogress/>)", progress,
         "true 0 '' 0  paused=false keepalive=false own=true"},
        {"progress reader is strict", R"(<cancel bytes="12" filename="f"/>)", progress, "false keep"},
        {"wrap-up", R"(<status_wrapup_summary exitcode="21" errorcode="10013" errorrealm="r" backuptime="1700" original_backuptime="1600"><summary/></status_wrapup_summary>)",
         wrapup, "21 10013 r bt=1700 obt=1600 status=summary"},
        {"wrap-up without times, two children",
         R"(<status_wrapup_summary exitcode="20"><summary/><summary/></status_wrapup_summary>)", wrapup,
         "20 0  bt=0 obt=0 status=null"},
        {"pre-restart absent", R"(<status_wrapup_summary/>)", pre_restart, "false"},
        {"pre-restart", R"(<status_wrapup_summary push_update_pre_restart="true"/>)", pre_restart, "true"},
        {"browse request", R"(<browse_contents wid="Browse" pid="ora" path="/a&amp;b" browsetimeout="30"/>)",
         browse_two, "true ora /a&b"},
        {"browse request of another work order", R"(<browse_contents wid="W1" pid="ora" path="/a"/>)", browse_two,
         "false ora keep"},
        {"browse request of another work order, time-out",
         R"(<browse_contents wid="W1" pid="ora" path="/a" browsetimeout="30"/>)", browse_three, "false /a 30"},
        {"browse reader is strict", R"(<cancel wid="Browse" path="/a"/>)", browse_three, "false keep -1"},
        {"browse request, console 7.0",
         R"(<browse_contents wid="Browse" tez_version="7.0.0-0" cancel="true"><flag/><flag/></browse_contents>)",
         browse_filters, "true cancel=true confirm=false flags=flag,flag supports=false use=false"},
        {"browse request, console 7.1",
         R"(<browse_contents wid="Browse" tez_version="7.1.0-0" confirm="true" use-filters="true"/>)", browse_filters,
         "true cancel=false confirm=true flags= supports=true use=true"},
        {"browse request, no console version", R"(<browse_contents wid="Browse"/>)", browse_filters,
         "true cancel=false confirm=false flags= supports=false use=false"},
        {"browse path, elements decoded one by one", R"(<browse_contents wid="Browse" path="/a/b&amp;c"/>)",
         browse_upath, "true /a/b&c"},
        {"browse path, encoded separator refused", R"(<browse_contents wid="Browse" path="/a/x&#47;y"/>)",
         browse_upath, "false "},
        {"browse type", R"(<browse_contents wid="Browse" type="logs"/>)", browse_type, "true logs"},
        {"browse type of another work order", R"(<browse_contents wid="W1" type="logs"/>)", browse_type,
         "false keep"},
        {"browse logs",
         R"(<browse_contents path="pn.log" browseclientlogssubdir="true" supportbundle="true"><file/></browse_contents>)",
         browse_logs, "true pn.log truefalsetrue pn.log file"},
        {"browse answer with header",
         R"(<browse_contents wid="Browse" path="/a" maxelems="2"><file/><header/><dir/></browse_contents>)",
         browse_answer, "/a 2 items=file,dir header=header"},
        {"browse answer without header", R"(<browse_contents wid="Browse" path="/a" maxelems="-1"><file/></browse_contents>)",
         browse_answer, "/a -1 items=file header=null"},
        {"backup listed without path", R"(<list_snapup_contents><file/></list_snapup_contents>)", snapup_contents,
         "keep file"},
        {"backup listed", R"(<list_snapup_contents path="/b"/>)", snapup_contents, "/b "},
        {"backups listed", R"(<list_snapups><snapup/><snapup/></list_snapups>)",
         [](const ctl_message& m) {
             xmlv v;
             m.get_res_list_snapups(v);
             return names(v);
         },
         "snapup,snapup"},
        {"cache targets", R"(<query_cache><target/></query_cache>)",
         [](const ctl_message& m) {
             xmlv v;
             m.get_cache_target_list(v);
             return names(v);
         },
         "target"},
        {"ad-hoc answer", R"(<adhoc_request errno="3" type="request" status="failed" errdesc="no" new_wid="W9"/>)",
         adhoc_answer, "true 3 'request' 'failed' 'no' W9"},
        {"ad-hoc answer, fields absent", R"(<adhoc_request/>)", adhoc_answer, "true 0 '' '' '' keep"},
        {"ad-hoc answer of another kind", R"(<cancel errno="3" type="request"/>)", adhoc_answer,
         "false 0 '' '' '' keep"},
        {"generic answer rejected", R"(<adhoc_request><result value="rejected" reason="busy &amp; full"/></adhoc_request>)",
         generic_answer, "true rejected=true 'busy & full'"},
        {"generic answer, other case", R"(<adhoc_request><result value="Rejected" reason="r"/></adhoc_request>)",
         generic_answer, "true rejected=false ''"},
        {"generic answer without result", R"(<adhoc_request><other/></adhoc_request>)", generic_answer,
         "false rejected=false ''"},
        {"generic answer of another kind", R"(<cancel><result value="rejected"/></cancel>)", generic_answer,
         "false rejected=false ''"},
    };
    return rows;
}

// Each row's text is parsed afresh and passed through its reader, and the row name labels any
// mismatch.
TEST(CtlMessageCatalog, ReadersTakeWhatIsThereAndKeepTheirDefaults) {
    for (const reader_row& row : reader_rows()) {
        ctl_messagep m = message(row.xml);
        EXPECT_EQ(row.read(*m), row.expected) << row.name;
    }
}

TEST(CtlMessageCatalog, ReadersOfAMessageWithoutElementFail) {
    ctl_messagep m = message("<cancel/>");
    // Leaves the message with a null element, which every reader and writer below has to handle.
    m->mess = xml_messagep();
    EXPECT_EQ(start_progress(*m), "false");
    EXPECT_EQ(status_answer_short(*m), "false wrapup=false null");
    // The answer reader still sets max to 0, replacing -7, and returns no items and no header.
    EXPECT_EQ(browse_answer(*m), " 0 items= header=null");
    EXPECT_EQ(generic_answer(*m), "false rejected=false ''");
    // Both browse answer writers are called on the null element only to show that they return;
    // nothing is checked after them.
    m->set_res_browse_contents(P, ustring("/a"), 0, false, 0, xmlv(), ustring(""), 1, ustring(""), false, ustring(""),
                               ustring(""), false);
    m->set_res_browse_contents_requestflags(P, ustring("/a"), plugin_catalog::directives());
    // Installing a work order into a message without an element reports false.
    EXPECT_FALSE(m->set_arg_start_progress_pntar(message("<snapup/>")));
}

// ---- round trips ---------------------------------------------------------------------------
TEST(CtlMessageCatalog, GreetingRoundTrips) {
    ctl_messagep m(new ctl_message(T(T::greeting)));
    m->set_req_arg_greeting(P, W, ustring("1.2"), 77, ustring("k1"), 3, 4096);
    EXPECT_EQ(greeting_request(*reparse(m)), "ora/1002 W100#2 1.2 77 k1 ver=3 max=4096");
    // The answer is constructed from the request message and then given the answer fields.
    ctl_messagep answer(new ctl_message(m));
    answer->set_res_arg_greeting(3, 0);
    EXPECT_EQ(greeting_answer(*reparse(answer)), "3 0");
}

TEST(CtlMessageCatalog, WrapupRoundTripsAndAZeroOriginalTimeIsNotWritten) {
    ctl_messagep m(new ctl_message(T(T::status_wrapup_summary)));
    m->set_res_status_wrapup_summary(ustring("k"), C, P, W, D, D2, ustring("realm"), 163, elem("summary"),
                                     &backup1700, &zero_time);
    // A zero original backup time must not be written at all.
    EXPECT_FALSE(m->defined(A::original_backuptime));
    // Read back, the absent original time gives obt=0, and exit 163 gives exitcode 21 and
    // errorcode 10013.
    EXPECT_EQ(wrapup(*reparse(m)), "21 10013 realm bt=1700 obt=0 status=summary");
    ustring bt;
    // get_backuptime reports success and gives the stored value as text.
    EXPECT_TRUE(reparse(m)->get_backuptime(bt));
    EXPECT_EQ(str(bt), "1700");
}

TEST(CtlMessageCatalog, StatusAnswerRoundTrips) {
    ctl_messagep m(new ctl_message(T(T::workorder_status)));
    ctl_messagep stats(new ctl_message(T(T::sessionprogress)));
    // Quotes and angle brackets in the error text must be escaped on output and restored on
    // parsing.
    m->set_res_workorder_status(C, P, W, D, DUR, stats, true, D2, 5, ustring("a \"b\" <c>"), ustring("restore"));
    EXPECT_EQ(status_answer(*reparse(m)),
              "true C1 1970-01-02 00:00:00 01:02:03 wrapup=true finish=1970-01-02 01:01:01 exit=5 desc=a \"b\" <c> "
              "work=restore stats=sessionprogress");
}

// errorcode and exitcode of the wrap-up for an engine's exit code.
TEST(CtlMessageCatalog, WrapupCodes) {
    // Each row is an engine exit code with the errorcode and exitcode the wrap-up must carry.
    // Several follow exit + 9850 (163 gives 10013, 214 gives 10064), while 1, 150, 215 and -1 give
    // 10007.
    struct row {
        int exit;
        int errorcode;
        int exitcode;
    };
    const row rows[] = {
        {0, 0, 20},         {163, 10013, 21}, {157, 10007, 22}, {1, 10007, 22},   {214, 10064, 22},
        {170, 10020, 20},   {160, 10010, 20}, {151, 10001, 22}, {150, 10007, 22}, {215, 10007, 22},
        {-1, 10007, 22},    {169, 10019, 21}, {172, 10022, 21}, {173, 10023, 21}, {182, 10032, 21},
    };
    for (const row& r : rows) {
        ctl_messagep m(new ctl_message(T(T::status_wrapup_summary)));
        m->set_res_status_wrapup_summary(ustring("k"), C, P, W, D, D2, ustring("realm"), r.exit, xml_messagep(),
                                         nullptr, nullptr);
        // Both codes are read as integers straight from the element.
        EXPECT_EQ(m->getint(A::errorcode), r.errorcode) << r.exit;
        EXPECT_EQ(m->getint(A::exitcode), r.exitcode) << r.exit;
        // errormessage and errorrealm are written only for a nonzero exit code.
        EXPECT_EQ(m->defined(A::errormessage), r.exit != 0) << r.exit;
        EXPECT_EQ(m->defined(A::errorrealm), r.exit != 0) << r.exit;
        // With both time pointers null, no backuptime is written.
        EXPECT_FALSE(m->defined(A::backuptime));
    }
}

// ---- browse item counts ------------------------------------------------------------------
TEST(CtlMessageCatalog, BrowseItemCountsAreVerifiedNotThrown) {
    // maxelems is the announced count, items the number of children given, header whether the
    // first child is a header, and fails whether the count assertion is logged.
    struct row {
        int maxelems;
        int items;
        bool header;
        bool fails;
    };
    // Under maxelems 10, both 10 and 11 items pass, while 12 and 9 are logged; maxelems -1 accepts
    // any count.
    const row rows[] = {
        {10, 10, false, false}, {10, 11, false, false}, {10, 12, false, true},
        {-1, 3, false, false},  {10, 9, false, true},
    };
    for (const row& r : rows) {
        xmlv items;
        for (int i = 0; i < r.items; ++i) items.push_back(elem(i == 0 && r.header ? "header" : "file"));
        ctl_messagep m(new ctl_message(T(T::browse_contents)));
        // Captures the log output produced while it is in scope, so the assertion text can be
        // searched.
        tracecapture trace;
        m->set_res_browse_contents(P, ustring("/a"), r.maxelems, false, 0, items, ustring(""), 1, ustring(""), false,
                                   ustring(""), ustring(""), true);
        EXPECT_EQ(trace.has("assert error (maxelems == (int)browse_items.size()"), r.fails)
            << r.maxelems << "/" << r.items;
        // Even when the count is logged, every item is written as a child.
        EXPECT_EQ(static_cast<int>(m->mess->children.size()), r.items);
    }
    // Reading: a header and 10 items under maxelems 10 pass; a wrong count
    // or work-order id is logged and the items are still handed out.
    std::string page = R"(<browse_contents wid="Browse" maxelems="10"><header/>)";
    // Ten files after one header: the header is not counted against maxelems 10.
    for (int i = 0; i < 10; ++i) page += "<file/>";
    page += "</browse_contents>";
    {
        tracecapture trace;
        pidtype pid;
        ustring path;
        int max = 0;
        xmlv items;
        message(page)->get_res_browse_contents(pid, path, max, items);
        // The header is taken out, leaving exactly the ten files.
        EXPECT_EQ(items.size(), 10u);
        EXPECT_FALSE(trace.has("assert error"));
    }
    {
        tracecapture trace;
        // Wrong work-order id and wrong count: both are logged, yet the single item is still
        // handed out.
        EXPECT_EQ(browse_answer(*message(R"(<browse_contents wid="W1" maxelems="3"><file/></browse_contents>)")),
                  " 3 items=file header=null");
        EXPECT_TRUE(trace.has("assert error (getwid() == widtype::browse)"));
        EXPECT_TRUE(trace.has("assert error (maxelems == (int)browse_items.size() || maxelems == -1)"));
    }
}

// ---- job control ------------------------------------------------------------------------------
TEST(CtlMessageCatalog, EngineRunsBeginWithTheWorkOrderAsOnlyChild) {
    ctl_messagep m(new ctl_message(T(T::start_progress_pntar)));
    // An old child that must be replaced.
    m->enterchild(elem("old"));
    ctl_messagep validate(new ctl_message(T(T::validate)));
    // A validate work order is refused with false, yet the checks below show it still replaced the
    // old child as the only child.
    EXPECT_FALSE(m->set_arg_start_progress_pntar(validate));
    ASSERT_EQ(m->mess->children.size(), 1u);
    // The child is the work order's own element handle.
    EXPECT_EQ(m->mess->children[0], validate->mess);
    ctl_messagep snapup(new ctl_message(T(T::snapup)));
    // A backup work order is accepted and replaces the previous child.
    EXPECT_TRUE(m->set_arg_start_progress_pntar(snapup));
    EXPECT_EQ(m->mess->children[0], snapup->mess);
    // A null work order is refused and leaves the current child in place.
    EXPECT_FALSE(m->set_arg_start_progress_pntar(ctl_messagep()));
    EXPECT_EQ(m->mess->children[0], snapup->mess);
    ctl_messagep other(new ctl_message(T(T::cancel)));
    // On a message of another kind the call returns false and adds no child.
    EXPECT_FALSE(other->set_arg_start_progress_pntar(snapup));
    EXPECT_TRUE(other->mess->children.empty());
}

// ---- the progress record becomes the message ---------------------------------------------------
TEST(CtlMessageCatalog, ProgressRecordBecomesTheMessageAndKeepsItsId) {
    ctl_messagep m(new ctl_message(T(T::sessionprogress), ustring("m7")));
    xml_messagep record = elem("sessionprogress");
    record->children.push_back(elem("dataprocessed"));
    // A record passed in becomes the message's element; the given values are written onto it, and
    // its own children stay.
    m->set_res_sessionprogress(10, ustring("f"), 20, ustring("s"), D, false, record, false);
    EXPECT_EQ(m->mess, record);
    // The record takes the message id "m7", so the id survives the handover.
    EXPECT_EQ(str(record->getstring(ustring("mid"))), "m7");
    EXPECT_EQ(str(record->getstring(ustring("bytes"))), "10");
    // After a round trip the reader still hands back the message's own element and the written
    // values.
    EXPECT_EQ(progress(*reparse(m)), "true 10 'f' 20 s paused=false keepalive=false own=true");
}

// ---- ad-hoc requests from work orders -----------------------------------------------------------
const char* const backup_order =
    R"(<snapup mid="w1" cid="C1" pid="ora" pidnum="1002" wid="W5#1" key="k5"><directives><flag name="a" value="1"/></directives><targetlist/></snapup>)";

TEST(CtlMessageCatalog, AdhocRequestTakesOverAWorkOrder) {
    ctl_messagep wo = message(backup_order);
    ctl_messagep m(new ctl_message(T(T::adhoc_request), ustring("m1")));
    // A child that is already present stays first, and the work order's children are appended
    // after it.
    m->enterchild(elem("own"));
    // Copies cid, pid, pidnum, wid and key (twice) from the work order, sets type=request,
    // msgver=1, ack=true and inherit_dataset=false, and appends its directives and targetlist.
    m->set_arg_adhoc_request(wo);
    EXPECT_EQ(fields(m->mess),
              (std::vector<std::string>{"ack=true", "children=own,directives(children=flag(name=a value=1)),targetlist",
                                        "cid=C1", "inherit_dataset=false", "key=k5", "last_ctl_man_key=k5", "msgver=1", "pid=ora", "pidnum=1002", "type=request",
                                        "wid=W5#1"}));
    // The message takes over the work order's mid "w1", replacing "m1".
    EXPECT_EQ(str(m->getmid().image()), "w1");
    // The appended directives are the work order's own element handle.
    EXPECT_EQ(m->mess->children[1], wo->mess->children[0]);

    ctl_messagep trig(new ctl_message(T(T::adhoc_request), ustring("m2")));
    // The trigger form also writes the group description and initial_only=true.
    trig->set_arg_trigger_adhoc_request(wo, ustring("nightly"));
    EXPECT_EQ(str(trig->getstring(A::group_descr)), "nightly");
    EXPECT_EQ(str(trig->getstring(A::initial_only)), "true");

    ctl_messagep restore(new ctl_message(T(T::adhoc_request), ustring("m3")));
    // A restore work order gives type=restore and no group description, unlike the backup case.
    restore->set_arg_trigger_adhoc_request(message(R"(<restore wid="W6"/>)"), ustring("nightly"));
    EXPECT_EQ(str(restore->getstring(A::type)), "restore");
    EXPECT_FALSE(restore->defined(A::group_descr));

    // Neither backup nor restore: logged; the trigger form has already
    // written initial_only.
    for (bool trigger : {false, true}) {
        ctl_messagep bad(new ctl_message(T(T::adhoc_request), ustring("m4")));
        tracecapture trace;
        if (trigger)
            bad->set_arg_trigger_adhoc_request(message(R"(<validate wid="W7"/>)"), ustring("g"));
        else
            bad->set_arg_adhoc_request(message(R"(<validate wid="W7"/>)"));
        // The plain form writes nothing; the trigger form leaves only initial_only=true behind
        // before logging.
        EXPECT_EQ(fields(bad->mess), trigger ? std::vector<std::string>{"initial_only=true"} : std::vector<std::string>{});
        EXPECT_TRUE(trace.has(trigger ? "set_arg_trigger_adhoc_request given non backup/restore workorder"
                                      : "set_arg_adhoc_request given non backup/restore workorder"));
    }
    ctl_messagep none(new ctl_message(T(T::adhoc_request), ustring("m5")));
    // A null work order writes no field at all.
    none->set_arg_trigger_adhoc_request(ctl_messagep(), ustring("g"));
    EXPECT_TRUE(fields(none->mess).empty());
}

// ---- scrubbing ------------------------------------------------------------------------------------
const char* const secret_order =
    R"(<snapup wid="W1" ticket="&lt;ticket id=&quot;77&quot;/&gt;">)"
    R"(<directives><flag name="pw" value="s1" type="password"/><flag name="id" value="9"/><flag name="ap" value="x"/><flag name="keep" value="1"/></directives>)"
    R"(<free-form><flag name="pw2" value="s2" type="password"/></free-form>)"
    R"(<agent_directives><flag name="pw3" value="s3" type="password"/></agent_directives>)"
    R"(</snapup>)";

// Names of the flag children in the named section, comma-joined; "-" when the section is missing
// and an empty string when it has no flags.
std::string flags(const ctl_messagep& m, const char* section) {
    const xml_messagep s = m->mess->getchild(ustring(section));
    if (s.isnull()) return "-";
    std::string out;
    for (const xml_messagep& f : s->children) out += (out.empty() ? "" : ",") + str(f->getstring(ustring("name")));
    return out;
}

TEST(CtlMessageCatalog, ScrubRemovesSecretsAndIdsInPlace) {
    ctl_messagep m = message(secret_order);
    // With false, flags of type password and the "id" flag are removed from directives and
    // free-form, the id 77 held in the escaped element of the root's ticket attribute moves into
    // dornsid, and get_ticket reads empty afterwards.
    ctl_message::scrub_adhoc_workorder(m, false);
    EXPECT_EQ(flags(m, "directives"), "ap,keep");
    EXPECT_EQ(flags(m, "free-form"), "");
    EXPECT_EQ(flags(m, "agent_directives"), "pw3");  // only directives and freeform hold user passwords
    EXPECT_EQ(str(m->get_dornsid()), "77");
    EXPECT_EQ(str(m->get_ticket()), "");
    // The work-order id is left as it was.
    EXPECT_EQ(str(m->getstring(A::wid)), "W1");

    ctl_messagep old = message(secret_order);
    // A dornsid set before scrubbing.
    old->enterdornsid(ustring("set"));
    // With true, "ap" is removed as well, and the existing dornsid is kept instead of being
    // overwritten.
    ctl_message::scrub_adhoc_workorder(old, true);
    EXPECT_EQ(flags(old, "directives"), "keep");
    EXPECT_EQ(str(old->get_dornsid()), "set");
}

TEST(CtlMessageCatalog, ScrubLeavesOtherRequestsAlone) {
    // An ad-hoc request whose pid is "scc"; scrubbing must leave it untouched.
    const std::string scc = std::string(R"(<adhoc_request pid="scc" pidnum="101">)") +
                            R"(<directives><flag name="pw" value="s1" type="password"/></directives></adhoc_request>)";
    // A cancel message is neither an ad-hoc request nor a work order, so it is refused.
    const std::string other = R"(<cancel><directives><flag name="id" value="1"/></directives></cancel>)";
    for (const std::string& text : {scc, other}) {
        ctl_messagep m = message(text);
        // The full printed tree before scrubbing, which must match afterwards.
        const std::string before = describe(m->mess);
        tracecapture trace;
        ctl_message::scrub_adhoc_workorder(m, false);
        EXPECT_EQ(describe(m->mess), before);
        // Each refusal is logged with its own text.
        EXPECT_TRUE(trace.has(text == scc ? "don't process adhoc requests from scc" : "bad message type"));
    }
    tracecapture trace;
    // A null message is logged rather than dereferenced.
    ctl_message::scrub_adhoc_workorder(ctl_messagep(), false);
    EXPECT_TRUE(trace.has("ctl_message::scrub_adhoc_workorder null message"));
}

TEST(CtlMessageCatalog, ScrubFollowsAnEchoOfOneWorkOrder) {
    const std::string inner = R"(<snapup><directives><flag name="pw" value="s" type="password"/><flag name="ap" value="x"/></directives></snapup>)";
    ctl_messagep one = message(std::string(R"(<adhoc_request pid="ora" pidnum="1002"><echo>)") + inner +
                               "</echo></adhoc_request>");
    // With exactly one work order in echo, that work order is scrubbed: the password flag goes.
    ctl_message::scrub_adhoc_workorder(one, true);
    // Wraps the echoed work order in a message so that flags() can read it.
    ctl_messagep echoed(new ctl_message(one->mess->getchild(ustring("echo"))->children[0]));
    // The echoed work order is scrubbed without the older console's "ap".
    EXPECT_EQ(flags(echoed, "directives"), "ap");

    ctl_messagep two = message(std::string(R"(<adhoc_request pid="ora" pidnum="1002"><echo>)") + inner + inner +
                               "</echo></adhoc_request>");
    // With two work orders in echo nothing is scrubbed, so each keeps "pw,ap".
    ctl_message::scrub_adhoc_workorder(two, false);
    for (const xml_messagep& w : two->mess->getchild(ustring("echo"))->children)
        EXPECT_EQ(flags(ctl_messagep(new ctl_message(w)), "directives"), "pw,ap");
}

}  // namespace
