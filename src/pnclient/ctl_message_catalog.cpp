// Builders and readers of the control messages that open and close
// sessions, order and control jobs, report progress and results, browse
// earlier backups and carry ad-hoc requests. Each fills or reads one field
// group of one kind; what travels is fixed by these rows.
#include <cstdlib>
#include <vector>

#include "common/files/upath.h"
#include "common/log/debug.h"
#include "common/log/exitcodes.h"
#include "common/log/platerror.h"
#include "pnclient/ctl_message.h"
#include "pnclient/workorder.h"

namespace {

using A = ctl_message::attr;
using T = ctl_message::type;

// Versions above 2 travel in msgver2 only, so that a peer that knows
// nothing of them still reads a version it speaks.
constexpr int max_msgver1 = 2;

// Browse answers describing a state rather than a page speak this version.
constexpr unsigned int browse_state_msgver = 5;

// The console's numbering of exit codes: the named range moves up by 9850;
// anything outside it is reported as a miscellaneous failure.
constexpr int first_console_exit = 151;
constexpr int last_console_exit = 214;
constexpr int console_exit_offset = 9850;
constexpr int console_misc_failure = 10007;

// Maps a job exit code to the console's error code. EXIT_OK is tested first and gives 0. A code
// from 151 to 214 is shifted, so 160 becomes 10010 and 214 becomes 10064. Every other code,
// negative ones included, becomes the miscellaneous value.
int console_errorcode(int exit_code) {
    if (exit_code == EXIT_OK) return 0;
    if (exit_code >= first_console_exit && exit_code <= last_console_exit) return exit_code + console_exit_offset;
    return console_misc_failure;
}

// Result classes of a wrap-up: 20 succeeded, 21 stopped by someone, 22
// failed.
struct exitclass {
    // Exit code as produced by the job.
    int code;
    // Result class reported for that code; the table uses only 20 and 21, and 22 comes from the
    // fallback.
    int resultclass;
};
// Searched linearly by result_class. Any exit code not listed here is reported as failed.
const exitclass exit_classes[] = {
    {EXIT_OK, 20},       {EXIT_OK_WITH_OPENFILES, 20}, {EXIT_OK_WITH_ERRORS, 20},
    {EXIT_CANCELED, 21}, {EXIT_TEZCANCEL, 21},         {EXIT_SIGINT, 21},
    {EXIT_SIGTERM, 21},  {EXIT_LIMIT_EXCEEDED, 21},
};
constexpr int failed_class = 22;

// The first matching row wins, so a code listed twice would take its earlier class. For example,
// EXIT_SIGTERM gives 21, and a code missing from the table gives 22.
int result_class(int exit_code) {
    for (const exitclass& c : exit_classes)
        if (c.code == exit_code) return c.resultclass;
    return failed_class;
}

// True only for the reserved browse work id, which every browse builder enters and most browse
// readers check.
bool is_browse(const widtype& wid) { return wid == widtype::browse; }

// "%lu" read back; 0 for an absent or non-numeric text.
unsigned long read_ulong(const ustring& text) {
    // An absent or empty text returns 0 without calling strtoul. strtoul stops at the first
    // non-digit, so "12x" reads as 12. Text with no leading digits gives 0, and a value too large
    // for unsigned long gives ULONG_MAX.
    if (text.isempty()) return 0;
    return std::strtoul(text.tostr(), nullptr, 10);
}

}  // namespace

// ---- sessions, notifications and exits -------------------------------------------------

void ctl_message::set_req_arg_greeting(const pidtype& pid, const widtype& wid, const ustring& version, int procid,
                                       const ustring& key, int message_version, int max_message_size) {
    // The result of the type check is not used here, so the fields are entered in any case.
    check_message_type(type::greeting);
    enterpid(pid);
    enterwid(wid);
    enter(attr::version, version);
    enter(attr::processid, procid);
    setkey(key);
    // The first field is capped at 2. A caller offering version 5 sends 2 here and 5 in
    // message_version2. Offering 1 sends 1 in both fields.
    enter(attr::message_version, message_version < max_msgver1 ? message_version : max_msgver1);
    enter(attr::message_version2, message_version);
    enter(attr::max_message_size, max_message_size);
}

void ctl_message::get_req_arg_greeting(pidtype& pid, widtype& wid, ustring& version, int& procid, ustring& mankey,
                                       int& message_version, int& max_message_size) const {
    check_message_type(type::greeting);
    pid = getpid();
    wid = getwid();
    version = getstring(attr::version);
    procid = getint(attr::processid);
    mankey = getstring(attr::key);
    // message_version2 is preferred so that a version above 2 survives the trip. A peer that sends
    // only the first field, say 1, is read as 1.
    message_version = defined(attr::message_version2) ? getint(attr::message_version2) : getint(attr::message_version);
    max_message_size = getint(attr::max_message_size);
}

// Answers the greeting with the agreed version and, optionally, a control port.
void ctl_message::set_res_arg_greeting(int message_version_response, int ctlport) {
    check_message_type(type::greeting);
    set_response(true);
    enter(attr::message_version_response, message_version_response);
    // A port of zero or less is left out entirely, and get_res_arg_greeting then reports 0.
    if (ctlport > 0) enter(attr::ctlport, ctlport);
}

void ctl_message::get_res_arg_greeting(int& message_version_response, int& ctlport) const {
    check_message_type(type::greeting);
    // Reset first, so an absent port reads as 0 rather than keeping the caller's value.
    ctlport = 0;
    if (defined(attr::ctlport)) ctlport = getint(attr::ctlport);
    message_version_response = getint(attr::message_version_response);
}

// Carries only the connection key; no type check and no routing ids are entered.
void ctl_message::ctl_connect_notify_message(const ustring& conn_key) { enter(attr::conn_key, conn_key); }

// The disconnect notice records when it happened and which connection it was; the getter below
// reads the same two attributes back.
void ctl_message::set_arg_ctl_disconnect_notify_message(datetime timestamp, const ustring& conn_key) {
    enterdatetime(attr::timestamp, timestamp);
    enter(attr::conn_key, conn_key);
}

void ctl_message::get_arg_ctl_disconnect_notify_message(datetime& timestamp, ustring& conn_key) const {
    timestamp = getdatetime(attr::timestamp);
    conn_key = getstring(attr::conn_key);
}

// Records when the timeout fired and the total time spent waiting.
void ctl_message::ctl_recv_timeout_notify_message(datetime timestamp, pnduration duration) {
    enterdatetime(attr::timestamp, timestamp);
    enterduration(attr::cumlative_duration, duration);
}

// Fills the same two attributes as the receive timeout notice, so the two differ only in the
// message kind.
void ctl_message::ctl_send_timeout_notify_message(datetime timestamp, pnduration duration) {
    enterdatetime(attr::timestamp, timestamp);
    enterduration(attr::cumlative_duration, duration);
}

// Enters nothing; whatever the message already holds is what gets sent.
void ctl_message::ctl_subprocess_exit_notify_message() {}

// Sets the response flag to true; the matching reply builder below sets it back to false.
void ctl_message::ctl_shutdown_connection_message() { set_response(true); }

void ctl_message::set_res_ctl_shutdown_connection_message() { set_response(false); }

// Each of these three exit notices carries only the key of the party that exits.
void ctl_message::ctl_ctl_man_exit_message(const ustring& key) { setkey(key); }
void ctl_message::ctl_assist_exit_message(const ustring& key) { setkey(key); }
void ctl_message::ctl_remote_exit_message(const ustring& key) { setkey(key); }

// ---- work orders and job control ---------------------------------------------------------

void ctl_message::ctl_snapup_message(const pidtype& pid, const widtype& wid) {
    // The work-order builders and the status query write the same pair of routing ids: the job's
    // process id and work id.
    check_message_type(type::snapup);
    enterpid(pid);
    enterwid(wid);
}

void ctl_message::ctl_restore_message(const pidtype& pid, const widtype& wid) {
    check_message_type(type::restore);
    enterpid(pid);
    enterwid(wid);
}

void ctl_message::ctl_validate_message(const pidtype& pid, const widtype& wid) {
    check_message_type(type::validate);
    enterpid(pid);
    enterwid(wid);
}

void ctl_message::ctl_status_get_message(const pidtype& pid, const widtype& wid) {
    check_message_type(type::status_get);
    enterpid(pid);
    enterwid(wid);
}

// Writes only the single message_version field, unlike the greeting's split pair.
void ctl_message::set_arg_snapup_msgver(int message_version) {
    check_message_type(type::snapup);
    enter(attr::message_version, message_version);
}

void ctl_message::set_arg_restore_msgver(int message_version) {
    check_message_type(type::restore);
    enter(attr::message_version, message_version);
}

// The target list is added as a child element after any children already present.
void ctl_message::set_arg_snapup_targets(xml_messagep targets) {
    check_message_type(type::snapup);
    enterchild(targets);
}

// When there is no message, or its kind is not a backup, restore or validate, vmware is left
// untouched rather than cleared. Otherwise it gets the child named vmware, which may be null.
void ctl_message::getVmware(xml_messagep& vmware) const {
    const type::message_type t = gettype().ty;
    if (mess.isnull() || (t != type::snapup && t != type::restore && t != type::validate)) return;
    vmware = mess->getchild(ustring("vmware"));
}

// The target work id is entered twice: once as the routing wid, and once as image text in
// targetwid. The text form is what get_arg_cancel parses back.
void ctl_message::set_arg_cancel(const pidtype& pid, const widtype& target_wid) {
    check_message_type(type::cancel);
    enterpid(pid);
    enterwid(target_wid);
    enter(attr::targetwid, target_wid.image(true));
}

void ctl_message::set_arg_cancel_by(const pidtype& pid, const widtype& target_wid, const ustring& request_from) {
    set_arg_cancel(pid, target_wid);
    // An empty requester is omitted, so the reader leaves request_from at the caller's value.
    if (!request_from.isempty()) enter(attr::requestfrom, request_from);
}

void ctl_message::set_arg_pause_resume_by(const pidtype& pid, const widtype& target_wid,
                                          const ustring& request_from) {
    // Writes the cancel layout plus the requester without checking the message type first.
    enterpid(pid);
    enterwid(target_wid);
    enter(attr::targetwid, target_wid.image(true));
    if (!request_from.isempty()) enter(attr::requestfrom, request_from);
}

// All four outputs are filled even when targetwid is absent. In that case the false return means
// target_wid was built from text that was not sent.
bool ctl_message::get_arg_cancel(cidtype& cid, pidtype& pid, widtype& this_wid, widtype& target_wid) const {
    cid = getcid();
    pid = getpid();
    this_wid = getwid();
    target_wid = widtype(getstring(attr::targetwid));
    return defined(attr::targetwid);
}

bool ctl_message::get_arg_cancel_by(cidtype& cid, pidtype& pid, widtype& this_wid, widtype& target_wid,
                                    ustring& request_from) const {
    // A message without targetwid fails here, before the requester is looked at.
    if (!get_arg_cancel(cid, pid, this_wid, target_wid)) return false;
    // When no requester was sent, request_from keeps whatever the caller passed in.
    if (defined(attr::requestfrom)) request_from = getstring(attr::requestfrom);
    return true;
}

// cancel_reason is written only when a reason attribute is present, and the bool reports which
// case applied.
bool ctl_message::get_arg_cancel_reason(int& cancel_reason) const {
    if (!defined(attr::reason)) return false;
    cancel_reason = getint(attr::reason);
    return true;
}

bool ctl_message::set_arg_start_progress_pntar(ctl_messagep wo) {
    // Here the type check does decide: on a mismatch the method returns false before anything is
    // entered.
    if (!check_message_type(type::start_progress_pntar)) return false;
    // Without a work order there is nothing to tell the agent about.
    if (wo.isnull() || wo->mess.isnull()) {
        if (ctl_message_trace()) debug::msg("ctl_message::set_arg_start_progress_pntar no work order given");
        return false;
    }
    // Existing children are dropped so that the work order becomes the sole child, which
    // get_arg_start_progress_pntar requires.
    mess->children.clear();
    enterchild(wo->mess);
    // The child is entered whatever its kind. The return value only reports whether it was a
    // backup or a restore, so a false here does not undo the change.
    const type::message_type t = wo->gettype().ty;
    return t == type::snapup || t == type::restore;
}

bool ctl_message::get_arg_start_progress_pntar(ctl_messagep& wo) const {
    if (!check_message_type(type::start_progress_pntar)) return false;
    // Exactly one child is expected. Zero or several children give false and leave wo as it was.
    if (mess->children.size() != 1) {
        if (ctl_message_trace())
            debug::msg("ctl_message::get_arg_start_progress_pntar children.size:%d",
                       static_cast<int>(mess->children.size()));
        return false;
    }
    // Wraps the sole child as a message of its own.
    wo = new ctl_message(mess->children[0]);
    return true;
}

// Returns false only when the message is of the wrong type; in that case no ids are entered.
bool ctl_message::set_arg_stop_progress_pntar(const pidtype& pid, const widtype& wid) {
    if (!check_message_type(type::stop_progress_pntar)) return false;
    enterpid(pid);
    enterwid(wid);
    return true;
}

// Returns false only for a wrong type, and then pid and wid keep their previous values.
bool ctl_message::get_arg_stop_progress_pntar(pidtype& pid, widtype& wid) const {
    if (!check_message_type(type::stop_progress_pntar)) return false;
    pid = getpid();
    wid = getwid();
    return true;
}

// ---- progress and results ------------------------------------------------------------------

void ctl_message::set_arg_workorder_status(pidtype pid, widtype wid) {
    // A status query sets the response flag to true and routes by pid and wid.
    check_message_type(type::workorder_status);
    set_response(true);
    enterpid(pid);
    enterwid(wid);
}

bool ctl_message::get_arg_workorder_status(pidtype& pid, widtype& wid) const {
    check_message_type(type::workorder_status);
    pid = getpid();
    wid = getwid();
    // Both outputs are filled either way; the return is true only when both ids were actually
    // present.
    return defined(attr::wid) && defined(attr::pid);
}

bool ctl_message::set_res_workorder_status(cidtype cid, pidtype pid, widtype wid, datetime startUTC,
                                           pnduration running_time, ctl_messagep sessionstats, bool wrapup_sent,
                                           datetime finishUTC, int exitcode, ustring exitdesc, ustring workvalue) {
    // The type check's result is kept for the return value, but it does not stop the fields from
    // being written.
    const bool ok = check_message_type(type::workorder_status);
    set_response(false);
    entercidpidwid(cid, pid, wid);
    enterdatetime(attr::startUTC, startUTC);
    enterduration(attr::cumlative_duration, running_time);
    // A null statistics message leaves no child, and both readers then report failure because they
    // need exactly one child.
    if (!sessionstats.isnull()) enterchild(sessionstats->mess);
    enter(attr::work, workvalue);
    // Finish time, exit code and description are sent only after the wrap-up. The readers take the
    // presence of finishUTC as wrapup_sent.
    if (wrapup_sent) {
        enterdatetime(attr::finishUTC, finishUTC);
        enter(attr::exitcode, exitcode);
        enter(attr::errormessage, exitdesc);
    }
    return ok;
}

bool ctl_message::get_res_workorder_status(xml_messagep& sessionprogress, bool& wrapup_sent) const {
    // wrapup_sent is set before the child check, so it is valid even when false is returned.
    wrapup_sent = defined(attr::finishUTC);
    // This short reader does not check the message type; it only requires exactly one child, the
    // session statistics.
    if (mess.isnull() || mess->children.size() != 1) {
        if (ctl_message_trace()) debug::msg("ctl_message::get_res_workorder_status wrong number of children");
        return false;
    }
    sessionprogress = mess->children[0];
    return true;
}

bool ctl_message::get_res_workorder_status(cidtype& cid, pidtype& pid, widtype& wid, datetime& startUTC,
                                           pnduration& running_time, ctl_messagep& sessionstats, bool& wrapup_sent,
                                           datetime& finishUTC, int& exitcode, ustring& exitdesc,
                                           ustring& workvalue) const {
    // Unlike the short reader, this one checks the type and fills every output before reporting.
    // ok is false for a wrong type or for a child count other than one.
    bool ok = check_message_type(type::workorder_status);
    cid = getcid();
    pid = getpid();
    wid = getwid();
    startUTC = getdatetime(attr::startUTC);
    running_time = getduration(attr::cumlative_duration);
    if (!mess.isnull() && mess->children.size() == 1) {
        sessionstats = new ctl_message(mess->children[0]);
    } else {
        ok = false;
        if (ctl_message_trace()) debug::msg("ctl_message::get_res_workorder_status wrong number of children");
    }
    wrapup_sent = defined(attr::finishUTC);
    if (wrapup_sent) {
        finishUTC = getdatetime(attr::finishUTC);
        exitcode = getint(attr::exitcode);
        exitdesc = getstring(attr::errormessage);
    } else {
        // Without a wrap-up, the finish time is set to the illegal tick and the exit code to 0,
        // while exitdesc keeps its previous value.
        finishUTC = datetime(static_cast<ubigint64>(pntick::illegal), false);
        exitcode = 0;
    }
    workvalue = getstring(attr::work);
    return ok;
}

void ctl_message::set_res_sessionprogress(double progressbytes, const ustring& filename, double estimated_byte_size,
                                          const ustring& server_name, const datetime& time_of_stat, bool paused,
                                          xml_messagep sessionprogress, bool is_dummy_keepalive) {
    check_message_type(type::sessionprogress);
    if (!sessionprogress.isnull()) {
        // The progress record is sent as it is: it becomes the message, and
        // only the message id is carried over to it.
        const ctl_messageid id = getmid();
        // Whatever was entered before this call stays on the old element. From here on the message
        // is the given record, and the fields below are written onto it.
        mess = sessionprogress;
        entermid(id);
    }
    // A negative byte count is not sent, and neither is an empty file name. Estimated size,
    // server, timestamp, paused and keepalive always go.
    if (progressbytes >= 0) enter(attr::progressbytes, progressbytes);
    if (!filename.isempty()) enter(attr::filename, filename);
    enter(attr::estimatedbytes, estimated_byte_size);
    enter(attr::server_name, server_name);
    enterdatetime(attr::timestamp, time_of_stat);
    // paused travels as 1 or 0 and is read back through getbool.
    enter(attr::paused, paused ? 1 : 0);
    // Marks a progress message sent only to keep the link alive; is_keepalive_sessionprogress
    // reads this flag.
    enterb(attr::keepalive, is_dummy_keepalive);
}

bool ctl_message::get_res_sessionprogress(double& progressbytes, ustring& filename, double& estimated_byte_size,
                                          ustring& server_name, datetime& time_of_stat, bool& paused,
                                          xml_messagep& sessionprogress) const {
    // On a wrong type, returns false with every output unchanged.
    if (!check_message_type(type::sessionprogress)) return false;
    progressbytes = getdouble(attr::progressbytes);
    filename = getstring(attr::filename);
    estimated_byte_size = getdouble(attr::estimatedbytes);
    server_name = getstring(attr::server_name);
    time_of_stat = getdatetime(attr::timestamp);
    paused = getbool(attr::paused, false);
    // The whole message element is handed back, so it carries the record together with all the
    // attributes read above.
    sessionprogress = mess;
    return true;
}

bool ctl_message::get_res_sessionprogress(xml_messagep& sessionprogress) const {
    if (!check_message_type(type::sessionprogress)) return false;
    sessionprogress = mess;
    return true;
}

// Gives false both for a wrong type and for a message without the keepalive flag.
bool ctl_message::is_keepalive_sessionprogress() const {
    if (!check_message_type(type::sessionprogress)) return false;
    return getbool(attr::keepalive, false);
}

void ctl_message::set_res_status_wrapup_summary(const ustring& key, cidtype cid, pidtype pid, widtype wid,
                                                datetime start, datetime finish, ustring errorrealm,
                                                int error_exitcode, xml_messagep status,
                                                const unsigned long* backuptimep,
                                                const unsigned long* original_backuptimep) {
    check_message_type(type::status_wrapup_summary);
    setkey(key);
    entercidpidwid(cid, pid, wid);
    enterdatetime(attr::startUTC, start);
    enterdatetime(attr::finishUTC, finish);
    // Both byte counts are always written as 0, and the reader returns them exactly as sent.
    enter(attr::numbytes, 0);
    enter(attr::newbytes, 0);
    // The status element is the only child expected by get_res_status_wrapup_summary.
    enterchild(status);
    const bool trace = ctl_message_trace();
    // A null pointer leaves backuptime out. A value of 0 is still written, unlike the original
    // backup time below.
    if (backuptimep != nullptr) {
        // Times go as decimal text and are read back with read_ulong; for example, 42 is sent as
        // "42".
        enter(attr::backuptime, ustring::sprintf("%lu", *backuptimep));
        if (trace) debug::msg("wrapup message: backuptime %lu", *backuptimep);
    } else if (trace) {
        debug::msg("wrapup message: backuptime pointer is null");
    }
    // The original time is left out when the pointer is null or the value is 0, so a reader gets 0
    // in both cases.
    if (original_backuptimep != nullptr && *original_backuptimep != 0) {
        enter(attr::original_backuptime, ustring::sprintf("%lu", *original_backuptimep));
        if (trace) debug::msg("wrapup message: original backuptime %lu", *original_backuptimep);
    } else if (trace) {
        debug::msg("wrapup message: original backuptime pointer is %s", original_backuptimep != nullptr ? "0" : "null");
    }
    // An exit code of 160, for instance, gives errorcode 10010. The exitcode attribute below
    // carries the result class instead.
    const int errorcode = console_errorcode(error_exitcode);
    enter(attr::errorcode, errorcode);
    if (trace)
        debug::msg("wrapup message: errorrealm: %s, error_exitcode:%d, errorcode: %d", errorrealm.tostr(),
                   error_exitcode, errorcode);
    // exitcode holds the result class, 20, 21 or 22, rather than the raw code. For example,
    // EXIT_CANCELED is sent as 21.
    enter(attr::exitcode, result_class(error_exitcode));
    // The description and realm are sent only for a non-OK code, so after a success errorrealm is
    // absent even if one was passed.
    if (error_exitcode != EXIT_OK) {
        enter(attr::errormessage, platerror(platerror::use_given, error_exitcode).description());
        enter(attr::errorrealm, errorrealm);
    }
}

void ctl_message::get_res_status_wrapup_summary(xml_messagep& status_childelem) const {
    check_message_type(type::status_wrapup_summary);
    // A null message counts as having zero children.
    const int n = mess.isnull() ? 0 : static_cast<int>(mess->children.size());
    if (n == 1) {
        status_childelem = mess->children[0];
        return;
    }
    if (ctl_message_trace())
        debug::msg("ctl_message::get_res_status_wrapup_summary() expected message with 1 child xml element, but "
                   "message has %d children",
                   n);
    // Any child count other than one, including zero, yields a null element.
    status_childelem = xml_messagep();
}

void ctl_message::get_res_status_wrapup_summary(datetime& start, datetime& finish, ustring& errorrealm, int& exitcode,
                                                int& errorcode, int& newbytes, int& numbytes,
                                                xml_messagep& status_childelem, unsigned long* backuptimep,
                                                unsigned long* original_backuptimep) const {
    // The child is resolved first, and the attributes are read even when it comes back null.
    get_res_status_wrapup_summary(status_childelem);
    start = getdatetime(attr::startUTC);
    finish = getdatetime(attr::finishUTC);
    errorrealm = getstring(attr::errorrealm);
    exitcode = getint(attr::exitcode);
    errorcode = getint(attr::errorcode);
    newbytes = getint(attr::newbytes);
    numbytes = getint(attr::numbytes);
    // An absent backuptime reads as 0 through read_ulong.
    if (backuptimep != nullptr) *backuptimep = read_ulong(getstring(attr::backuptime));
    // Reset to 0 first, so an absent original time reports 0.
    if (original_backuptimep != nullptr) {
        *original_backuptimep = 0;
        if (defined(attr::original_backuptime))
            *original_backuptimep = read_ulong(getstring(attr::original_backuptime));
    }
}

void ctl_message::set_arg_push_update_pre_restart() {
    // The flag rides on a wrap-up summary and is written as a boolean attribute.
    check_message_type(type::status_wrapup_summary);
    enterb(attr::push_update_pre_restart, true);
}

void ctl_message::get_arg_push_update_pre_restart(bool& isprerestartphase) const {
    check_message_type(type::status_wrapup_summary);
    // Defaults to false, so an older summary without the flag reads as outside the pre-restart
    // phase.
    isprerestartphase = false;
    if (defined(attr::push_update_pre_restart)) isprerestartphase = getbool(attr::push_update_pre_restart, false);
}

void ctl_message::ctl_progress_message(const cidtype& cid, const pidtype& pid, const widtype& wid, ustring phasename,
                                       bool ack) {
    check_message_type(type::progress_request);
    // The type attribute is fixed to "progress" whatever the caller wants.
    enter(attr::type, ustring("progress"));
    // This kind answers in words of its own, not the usual flag.
    enter(attr::ack, ustring(ack ? "yes" : "no"));
    entercidpidwid(cid, pid, wid);
    // The phase name is cut to at most 8 characters; for example, "validating" goes as "validati".
    enter(attr::phasename, phasename.safe_substr(0, 8));
}

// ---- browsing and lists ----------------------------------------------------------------------

void ctl_message::set_arg_browse_contents(const pidtype& pid, const ustring& path) {
    // A browse request sets the response flag to true and always routes by the browse work id.
    check_message_type(type::browse_contents);
    set_response(true);
    enterpid(pid);
    // Every browse builder enters this work id, and most browse readers check for it.
    enterwid(widtype::browse);
    enter(attr::path, path);
}

void ctl_message::set_arg_browse_contents(const pidtype& pid, const ustring& path, int message_version) {
    // The base request is built first, and the version is added to it.
    set_arg_browse_contents(pid, path);
    enter(attr::message_version, message_version);
}

void ctl_message::set_arg_browse_contents(const pidtype& pid, const ustring& path,
                                          const ortle::vector<xml_messagep>& remote_items) {
    set_arg_browse_contents(pid, path);
    // The remote items replace any children outright.
    if (!mess.isnull()) mess->children = remote_items;
}

// Unlike set_arg_browse_contents, this enters no pid and no path, only the browse wid and the
// requested type.
void ctl_message::set_arg_browse_type(const ustring& type_value) {
    check_message_type(type::browse_contents);
    set_response(true);
    enterwid(widtype::browse);
    enter(attr::type, type_value);
}

void ctl_message::set_arg_browse_contents_logs(const pidtype& pid, const cidtype& cid, const ustring& file,
                                               bool browseclientlogssubdir, bool ignoresize, bool supportbundle) {
    // No type check and no wid are written here. All three flags always travel, false ones
    // included.
    enter(attr::path, file);
    entercid(cid);
    enterpid(pid);
    enterb(attr::browseclientlogssubdir, browseclientlogssubdir);
    enterb(attr::ignoresize, ignoresize);
    enterb(attr::supportbundle, supportbundle);
    set_response(true);
}

bool ctl_message::get_arg_browse_type(ustring& type_value) const {
    if (!check_message_type(type::browse_contents)) return false;
    // A wid that is not the browse id gives false and leaves type_value unchanged.
    if (!is_browse(getwid())) return false;
    type_value = getstring(attr::type);
    return true;
}

bool ctl_message::get_arg_browse_contents(pidtype& pid, ustring& path) const {
    if (!check_message_type(type::browse_contents)) return false;
    // pid is filled before the wid check, so it is set even when false is returned.
    pid = getpid();
    if (!is_browse(getwid())) return false;
    path = getstring(attr::path);
    return true;
}

bool ctl_message::get_arg_browse_contents(pidtype& pid, ustring& path, int& timeoutsecs) const {
    if (!check_message_type(type::browse_contents)) return false;
    // All three outputs are filled before the wid decides the return value.
    pid = getpid();
    path = getstring(attr::path);
    timeoutsecs = getint(attr::browsetimeout);
    return is_browse(getwid());
}

bool ctl_message::get_arg_browse_contents(pidtype& pid, ustring& path, int& timeoutsecs, bool& canceled,
                                          bool& confirmed, ortle::vector<xml_messagep>& flags) const {
    if (!get_arg_browse_contents(pid, path, timeoutsecs)) return false;
    canceled = getbool(attr::cancel, false);
    confirmed = getbool(attr::confirm, false);
    // flags receives every child of the request.
    flags = mess->children;
    return true;
}

bool ctl_message::get_arg_browse_contents(pidtype& pid, ustring& path, int& timeoutsecs, bool& canceled,
                                          bool& confirmed, ortle::vector<xml_messagep>& flags, bool& supports_filters,
                                          bool& use_filters) const {
    if (!get_arg_browse_contents(pid, path, timeoutsecs, canceled, confirmed, flags)) return false;
    // Filters count as supported when the peer's version is not below MIN_TAVRIN_SERVER_VERSION.
    supports_filters = !(get_tez_version() < tversion::MIN_TAVRIN_SERVER_VERSION);
    use_filters = getbool(attr::use_filters, false);
    return true;
}

bool ctl_message::get_arg_browse_contents(pidtype& pid, upath& path, int& timeoutsecs, bool& canceled,
                                          bool& confirmed, ortle::vector<xml_messagep>& flags) const {
    // The decoded text is not used further; only the checks and the other outputs matter.
    ustring text;
    if (!get_arg_browse_contents(pid, text, timeoutsecs, canceled, confirmed, flags)) return false;
    // Split while still escaped, so that an encoded "/" stays inside its
    // element; each element is decoded by the path itself.
    const stringlist pieces = mess->getrawstring(attr(attr::path).image()).rawsplit(upath::std_elemsep());
    // The return value is whatever parse reports for the escaped elements.
    return path.parse(pieces, upath::parse__xml_unentify_elements);
}

bool ctl_message::get_arg_browse_contents_logs(ustring& file, bool& useclientlogs, bool& ignoresize,
                                               bool& supportbundle) const {
    // Always returns true: the type check's result is ignored, and missing flags read as false.
    check_message_type(type::browse_contents);
    file = getstring(attr::path);
    useclientlogs = getbool(attr::browseclientlogssubdir, false);
    ignoresize = getbool(attr::ignoresize, false);
    supportbundle = getbool(attr::supportbundle, false);
    return true;
}

void ctl_message::set_res_browse_contents(const pidtype& pid, const ustring& path, const int& maxelems,
                                          bool incomplete, int errcode, const ortle::vector<xml_messagep>& browse_items,
                                          const ustring& errdesc, unsigned int version, ustring langcs,
                                          bool path_supports_filters, const ustring& filter_label,
                                          const ustring& wget_precheck, bool page_complete) {
    check_message_type(type::browse_contents);
    set_response(false);
    enterpid(pid);
    enterwid(widtype::browse);
    enter(attr::path, path);
    enter(attr::maxelems, maxelems);
    enter(attr::incomplete, incomplete ? 1 : 0);
    // A positive error code sends the code and its description and leaves the locale out. Zero or
    // a negative code sends the locale, if one was given.
    if (errcode > 0) {
        enter(attr::errno_browse, errcode);
        enter(attr::errdesc, errdesc);
    } else if (!langcs.isempty()) {
        enter(attr::envlocalecs, langcs);
    }
    // One more item than asked for is the page's header element.
    const int n = static_cast<int>(browse_items.size());
    // With maxelems 10, the list may hold 10 items, or 11 when a header element is included. A
    // maxelems of -1 accepts any count.
    debug::verify(maxelems == n || maxelems == -1 || maxelems + 1 == n,
                  "maxelems == (int)browse_items.size() || maxelems == -1 || maxelems+1 == (int)browse_items.size()",
                  __FILE__, __LINE__);
    if (!mess.isnull()) mess->children = browse_items;
    // inprogress is explicitly false, which sets a final page apart from the in-progress answer
    // built below.
    enterb(attr::inprogress, false);
    enter(attr::message_version, version);
    enterb(attr::supports_filters, path_supports_filters);
    if (!filter_label.isempty()) enter(attr::filter_label, filter_label);
    if (!wget_precheck.isempty()) enter(attr::wget_precheck, wget_precheck);
    enterb(attr::page_complete, page_complete);
}

// An in-progress answer carries no items. It sends maxelems -1, is marked incomplete, and says how
// many seconds to wait before asking again.
void ctl_message::set_res_browse_contents_inprogress(const pidtype& pid, const ustring& path, int checkback_seconds,
                                                     ustring description) {
    check_message_type(type::browse_contents);
    set_response(false);
    enterpid(pid);
    enterwid(widtype::browse);
    enter(attr::message_version, browse_state_msgver);
    enter(attr::path, path);
    enter(attr::maxelems, -1);
    enter(attr::incomplete, 1);
    enterb(attr::inprogress, true);
    enter(attr::checkbacksecs, checkback_seconds);
    enter(attr::desc, description);
}

// A popup answer is a complete, itemless page whose only content is the text to show.
void ctl_message::set_res_browse_contents_popup(const pidtype& pid, const ustring& path, const ustring& text) {
    check_message_type(type::browse_contents);
    set_response(false);
    enterpid(pid);
    enterwid(widtype::browse);
    enter(attr::message_version, browse_state_msgver);
    enter(attr::path, path);
    enter(attr::maxelems, -1);
    enter(attr::incomplete, 0);
    enter(attr::popup, text);
}

// A file answer carries its size and one child element; no message version is entered.
void ctl_message::set_res_browse_contents_file(const pidtype& pid, const ustring& path, const int& maxelems,
                                               int filesize, const xml_messagep& filexml) {
    check_message_type(type::browse_contents);
    set_response(false);
    enterpid(pid);
    enterwid(widtype::browse);
    enter(attr::path, path);
    enter(attr::maxelems, maxelems);
    enter(attr::filesize, filesize);
    enterchild(filexml);
}

// Answers with the catalog directives as the sole child, marked by the catalogdirectives flag.
void ctl_message::set_res_browse_contents_requestflags(const pidtype& pid, const ustring& path,
                                                       const plugin_catalog::directives& flags) {
    check_message_type(type::browse_contents);
    set_response(false);
    enterpid(pid);
    enterwid(widtype::browse);
    enter(attr::message_version, browse_state_msgver);
    enter(attr::path, path);
    enter(attr::maxelems, -1);
    enter(attr::incomplete, 0);
    enterb(attr::catalogdirectives, true);
    enterb(attr::inprogress, false);
    // Stops before touching children when there is no element.
    if (mess.isnull()) return;
    mess->children.clear();
    enterchild(flags.element());
}

void ctl_message::get_res_browse_contents(pidtype& pid, ustring& path, int& maxelems,
                                          ortle::vector<xml_messagep>& browse_items,
                                          xml_messagep& smartbrowse_header) const {
    check_message_type(type::browse_contents);
    pid = getpid();
    // The work id is verified to be the browse id, but the reading continues either way.
    debug::verify(is_browse(getwid()), "getwid() == widtype::browse", __FILE__, __LINE__);
    path = getstring(attr::path);
    maxelems = getint(attr::maxelems);
    if (mess.isnull()) {
        smartbrowse_header = xml_messagep();
        browse_items.clear();
    } else {
        // When a header child exists, it is returned separately and the items come from
        // getchildlist for that name. Otherwise every child is an item.
        const ustring header("header");
        smartbrowse_header = mess->getchild(header);
        if (!smartbrowse_header.isnull())
            browse_items = mess->getchildlist(header, true);
        else
            browse_items = mess->children;
    }
    const int n = static_cast<int>(browse_items.size());
    // Unlike the writer's check, this count check makes no allowance for an extra header element.
    debug::verify(maxelems == n || maxelems == -1, "maxelems == (int)browse_items.size() || maxelems == -1", __FILE__,
                  __LINE__);
}

void ctl_message::get_res_browse_contents(pidtype& pid, ustring& path, int& maxelems,
                                          ortle::vector<xml_messagep>& browse_items) const {
    // The header is fetched and then discarded.
    xml_messagep header;
    get_res_browse_contents(pid, path, maxelems, browse_items, header);
}

void ctl_message::get_res_browse_contents_logs(ortle::vector<xml_messagep>& browse_items, ustring& pathstr) const {
    // Returns the path and every child as log entries; a null message gives an empty list.
    check_message_type(type::browse_contents);
    pathstr = getstring(attr::path);
    if (mess.isnull())
        browse_items.clear();
    else
        browse_items = mess->children;
}

void ctl_message::set_arg_list_snapups() {
    // Asking for the list of backups carries no fields apart from the response flag.
    check_message_type(type::list_snapups);
    set_response(true);
}

void ctl_message::set_res_list_snapups(const ortle::vector<xml_messagep>& snapup_items) {
    check_message_type(type::list_snapups);
    set_response(false);
    // The given items become the children, replacing any already present.
    if (!mess.isnull()) mess->children = snapup_items;
}

void ctl_message::get_res_list_snapups(ortle::vector<xml_messagep>& snapup_items) const {
    check_message_type(type::list_snapups);
    // A null message gives an empty list rather than leaving the caller's list as it was.
    if (mess.isnull())
        snapup_items.clear();
    else
        snapup_items = mess->children;
}

void ctl_message::set_arg_list_snapup_contents(const ustring& path) {
    check_message_type(type::list_snapup_contents);
    set_response(true);
    // Names the backup whose contents are wanted.
    enter(attr::path, path);
}

void ctl_message::set_res_list_snapup_contents(const ortle::vector<xml_messagep>& snapup_items) {
    check_message_type(type::list_snapup_contents);
    set_response(false);
    if (!mess.isnull()) mess->children = snapup_items;
}

void ctl_message::get_res_list_snapup_contents(ustring& path, ortle::vector<xml_messagep>& snapup_items) const {
    check_message_type(type::list_snapup_contents);
    // When no path was sent, path keeps the caller's value.
    if (defined(attr::path)) path = getstring(attr::path);
    if (mess.isnull())
        snapup_items.clear();
    else
        snapup_items = mess->children;
}

void ctl_message::set_cache_target_list(const ortle::vector<xml_messagep>& target_items) {
    // The cache query sends its targets as children, with the response flag set to true.
    check_message_type(type::query_cache);
    set_response(true);
    if (!mess.isnull()) mess->children = target_items;
}

void ctl_message::get_cache_target_list(ortle::vector<xml_messagep>& target_items) const {
    // A null message clears the list.
    check_message_type(type::query_cache);
    if (mess.isnull())
        target_items.clear();
    else
        target_items = mess->children;
}

// ---- ad-hoc requests -------------------------------------------------------------------------

namespace {

// The shared part of the two work-order forms; false when the work order
// is neither a backup nor a restore (logged with the caller's name).
bool fill_adhoc_request(ctl_message& m, const ctl_messagep& ctl_wo, bool trigger, const ustring& policy_group) {
    // Only a backup or a restore work order can be turned into an ad-hoc request.
    const T::message_type kind = ctl_wo->gettype().ty;
    if (kind == T::snapup) {
        m.enter(A::type, ustring("request"));
        // The policy group is sent only for a trigger request, and only when it is not empty.
        if (trigger && !policy_group.isempty()) m.enter(A::group_descr, policy_group);
    } else if (kind == T::restore) {
        m.enter(A::type, ustring("restore"));
    } else {
        // The message named in the log depends on which public builder called in.
        debug::msg(trigger ? "ctl_message::set_arg_trigger_adhoc_request given non backup/restore workorder for request!"
                           : "ctl_message::set_arg_adhoc_request given non backup/restore workorder for request!");
        return false;
    }
    // The work order's attributes are entered first, and then each of its sections is added as a
    // child.
    m.take_attributes(ctl_wo);
    if (!ctl_wo->mess.isnull())
        for (const xml_messagep& section : ctl_wo->mess->children) m.enterchild(section);
    // The version is sent as the text "1".
    m.enter(A::message_version, ustring("1"));
    m.enter_inherit_dataset(false);
    m.set_response(true);
    return true;
}

}  // namespace

void ctl_message::set_arg_adhoc_request(const ctl_messagep& ctl_wo) {
    check_message_type(type::adhoc_request);
    // A null work order leaves the message as it was, apart from the type check.
    if (ctl_wo.isnull()) return;
    fill_adhoc_request(*this, ctl_wo, false, ustring());
}

void ctl_message::set_arg_trigger_adhoc_request(const ctl_messagep& ctl_wo, const ustring& policy_group) {
    check_message_type(type::adhoc_request);
    if (ctl_wo.isnull()) return;
    // initial_only is entered before the work order's kind is checked, so it stays even when
    // fill_adhoc_request refuses the kind.
    enterb(attr::initial_only, true);
    fill_adhoc_request(*this, ctl_wo, true, policy_group);
}

void ctl_message::set_arg_adhoc_request(const pidtype& pid, const widtype& wid, const ustring& key,
                                        const ortle::vector<xml_messagep>& children, const ustring& snapset) {
    // Builds a request from its parts rather than from a work order; the children are appended in
    // the order given.
    check_message_type(type::adhoc_request);
    enterpid(pid);
    enterwid(wid);
    enter(attr::type, ustring("request"));
    enter(attr::message_version, ustring("1"));
    set_response(true);
    setkey(key);
    // The snapset attribute is sent only when it is not empty.
    if (!snapset.isempty()) enter(ustring("snapset"), snapset);
    for (const xml_messagep& c : children) enterchild(c);
}

void ctl_message::ctl_generic_adhoc_request_message(const ustring& handler, const xml_messagep& params) {
    check_message_type(type::adhoc_request);
    // The handler name goes into a load element, and the params, if any, become its only child.
    xml_messagep load(new xml_message(ustring("load")));
    load->enter(ustring("class"), handler);
    load->enter(ustring("application"), ustring("rvst"));
    if (!params.isnull()) load->children.push_back(params);
    enter(attr::type, ustring("generic"));
    enter(attr::message_version, ustring("1"));
    set_response(true);
    enterchild(load);
}

void ctl_message::set_res_adhoc_request(int error, const ustring& type_text, const ustring& status,
                                        const ustring& errdesc) {
    check_message_type(type::adhoc_request);
    // The error number reuses the browse error attribute, which get_res_adhoc_request reads back.
    enter(attr::errno_browse, error);
    enter(attr::type, type_text);
    enter(attr::status, status);
    enter(attr::errdesc, errdesc);
}

bool ctl_message::get_res_adhoc_request(int& haderr, ustring& type_text, ustring& status, ustring& errdesc) const {
    // The outputs are reset first, so a wrong type returns false with all of them empty.
    haderr = 0;
    type_text = ustring("");
    status = ustring("");
    errdesc = ustring("");
    if (!check_message_type(type::adhoc_request)) return false;
    if (defined(attr::errno_browse)) haderr = getint(attr::errno_browse);
    if (defined(attr::type)) type_text = getstring(attr::type);
    if (defined(attr::status)) status = getstring(attr::status);
    if (defined(attr::errdesc)) errdesc = getstring(attr::errdesc);
    return true;
}

bool ctl_message::get_res_trigger_adhoc_request(int& haderr, ustring& type_text, ustring& status, ustring& errdesc,
                                                ustring& new_wid) const {
    // When no new wid was sent, new_wid keeps the caller's value.
    if (!get_res_adhoc_request(haderr, type_text, status, errdesc)) return false;
    if (defined(attr::new_wid)) new_wid = getstring(attr::new_wid);
    return true;
}

bool ctl_message::get_res_generic_adhoc_request(bool& rejected, ustring& errdesc) const {
    rejected = false;
    errdesc = ustring("");
    if (!check_message_type(type::adhoc_request)) return false;
    // Looks for a child named result. If there is none, false is returned with rejected still
    // false.
    const xml_messagep result = mess->getchild(ustring("result"));
    if (result.isnull()) return false;
    // Only the value "rejected" counts. Any other value returns true with rejected false and
    // errdesc empty.
    if (result->getstring(ustring("value")).equal(ustring("rejected"))) {
        rejected = true;
        errdesc = result->getstring(ustring("reason"));
    }
    return true;
}

void ctl_message::scrub_adhoc_workorder(const ctl_messagep& messp, bool tqPrePelloran) {
    // A null wrapper or a null element is logged, and the method returns without changes.
    if (messp.isnull() || messp->mess.isnull()) {
        debug::msg("ctl_message::scrub_adhoc_workorder null message");
        return;
    }
    switch (messp->gettype().ty) {
        case type::adhoc_request:
            // Ad-hoc requests whose pid is SCC are left untouched.
            if (messp->getpid() == pidtype::SCC) {
                debug::msg("ctl_message::scrub_adhoc_workorder don't process adhoc requests from scc");
                return;
            }
            break;
        case type::snapup:
        case type::restore:
            break;
        default:
            debug::msg("ctl_message::scrub_adhoc_workorder bad message type");
            return;
    }
    if (ctl_message_trace()) debug::msg("ctl_message::scrub_adhoc_workorder");
    // The view shares the message's sections: removing flags from it
    // removes them from the message.
    workorder wo(messp);
    // A missing dornsid is filled from the session ticket's id before any flags are stripped.
    if (messp->get_dornsid().isempty()) messp->enterdornsid(wo.get_sessionticket_attr(attr::id));
    ortle::vector<xml_messagep> removed;
    // Passwords are removed only from the directives and freeform sections. The removed entries
    // are collected but not used further.
    const std::vector<const workorder::flags_section*> secret_sections{&workorder::directives, &workorder::freeform};
    wo.remove_passwords(removed, &secret_sections);
    wo.removeflag(ustring("id"));
    // The ap flag is removed only when tqPrePelloran is set.
    if (tqPrePelloran) wo.removeflag(ustring("ap"));
    // Rewrites messp from the scrubbed view, with the view's values taking precedence.
    wo.create_workorder(messp, false, workorder::mergetype::USE_MINE);
    // A single nested message under echo is scrubbed the same way, always without the ap step. An
    // echo with no children or several children is left alone.
    const xml_messagep echo = messp->mess->getchild(ustring("echo"));
    if (!echo.isnull() && echo->children.size() == 1 && !echo->children[0].isnull())
        scrub_adhoc_workorder(ctl_messagep(new ctl_message(echo->children[0])), false);
}
