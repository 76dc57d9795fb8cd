/*
 * Builds and reads the agent's XML control messages. Constructors set the command name and a
 * message version, aenter writes client, plugin and work ids as fields that get_cid, get_pid and
 * get_ids read back, and each msg_ builder adds the fields of one message kind to a message
 * created with the matching command. The file also images kinds and status codes for traces and
 * maps an operation's exit code to the server's error and outcome numbers for a wrap-up.
 * masked_image scans raw message text the way the XML reader splits it and replaces the values of
 * credential attributes before a message is traced.
 */
#include "pnclient/agent_message.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <rapidxml/rapidxml.hpp>

#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/log/platerror.h"
#include "common/os/namedpipe.h"

stringlist agent_message::hostnamelist;
stringlist agent_message::allhostnamelist;

namespace {

// ---- code tables ------------------------------------------------------------------

const char* const kind_images[] = {
    "XAM_NO_MESSAGE ", "client", "plugin", "workorder", "adhoc",          "browse",
    "wub",             "status", "logdir", "hello",     "message",        "XAM_LAST_VALUE ",
};

// Looked up by a linear search in xam_status_image, so rows need no particular order.
struct status_row {
    xam_status status;
    const char* image;
};

// The three codes without a row here image as "UNKNOWN".
const status_row status_images[] = {
    {CR_SUCCESS, "CR_SUCCESS             "},
    {CR_ERROR, "CR_ERROR               "},
    {CR_ALREADY_REGISTERED, "CR_ALREADY_REGISTERED  "},
    {CR_CID_NOT_FOUND, "CR_CID_NOT_FOUND       "},
    {CR_SAID_NOT_FOUND, "CR_SAID_NOT_FOUND      "},
    {CR_INCOMPATIBLE_VERSION, "CR_INCOMPATIBLE_VERSION"},
    {CR_NO_CONNECTION, "CR_NO_CONNECTION       "},
    {CR_LAST_MESSAGE, "CR_LAST_MESSAGE        "},
};

// Companion ids of a client id, in the order they are written.
struct companion_row {
    cidtype::cid_kind kind;
    const char* name;
};

// aenter(cid) writes these in this order, each only when the client id has it, and get_cid sets
// each one back only when its field is defined.
const companion_row companions[] = {
    {cidtype::kind_targetcid, "targetCid"},
    {cidtype::kind_vccid, "vcCid"},
    {cidtype::kind_targetuuid, "targetUUID"},
};

// The server's error number for an exit code: exit codes 151 to 214 map
// one to one onto 10001 to 10064, everything else but success onto 10007.
int wrapup_errorcode(int error_exitcode) {
    // For example 160 gives 10010 and 214 gives 10064, while 150, 215 or a negative code give
    // 10007.
    if (error_exitcode == 0) return 0;
    if (error_exitcode >= 151 && error_exitcode <= 214) return error_exitcode + 9850;
    return 10007;
}

// The server's outcome class: 20 done, 21 cancelled, 22 failed.
int wrapup_exitcode(int error_exitcode) {
    // Success and the two codes 160 and 170 count as done, five codes as cancelled, and every
    // other code, negatives included, as failed.
    switch (error_exitcode) {
    case 0:
    case 160:
    case 170:
        return 20;
    case 163:
    case 169:
    case 172:
    case 173:
    case 182:
        return 21;
    default:
        return 22;
    }
}

// ---- masking ------------------------------------------------------------------------

const char mask[] = "*****";

// The XML reader's own character classes, so that a tag is cut where the
// reader cuts it.
typedef rapidxml::internal::lookup_tables<0> xmlchars;
// The cast to unsigned char keeps bytes above 127 inside the 256-entry tables instead of giving a
// negative index.
bool isspacechar(char c) { return xmlchars::lookup_whitespace[static_cast<unsigned char>(c)] != 0; }
bool iselemnamechar(char c) { return xmlchars::lookup_node_name[static_cast<unsigned char>(c)] != 0; }
bool isattrnamechar(char c) { return xmlchars::lookup_attribute_name[static_cast<unsigned char>(c)] != 0; }

// Copies in[i..] through the first `end` found from `from` on (or to the
// end of the text).
size_t copythrough(const std::string& in, size_t i, size_t from, const char* end, std::string& out) {
    // The search starts at from rather than i so the opening marker cannot end itself: in "<!-->"
    // searching "-->" from i would find it at i+2, from i+4 it finds none. With no end marker the
    // rest of the text is copied.
    size_t e = in.find(end, std::min(from, in.size()));
    e = (e == std::string::npos) ? in.size() : e + strlen(end);
    out.append(in, i, e - i);
    return e;
}

// Copies a document type declaration as the reader skips it: to the first
// '>' outside its bracketed internal subset; quotes do not count.
size_t copydoctype(const std::string& in, size_t i, std::string& out) {
    const size_t n = in.size();
    // Starts after the nine characters of "<!DOCTYPE"; a '[' opens a nested count, so in
    // "<!DOCTYPE a [<!ENTITY x 'y'>]>" the inner '>' is skipped and only the last one ends the
    // declaration.
    size_t j = i + 9;
    while (j < n && in[j] != '>') {
        if (in[j] != '[') {
            ++j;
            continue;
        }
        int depth = 1;
        ++j;
        while (j < n && depth > 0) {
            if (in[j] == '[') ++depth;
            if (in[j] == ']') --depth;
            ++j;
        }
    }
    // The closing '>' is copied when found; an unterminated declaration copies to the end of the
    // text.
    if (j < n) ++j;
    out.append(in, i, j - i);
    return j;
}

// Copies one tag from its '<' through its '>', masking credential values.
// The tag is read as the reader reads it (element name, then name = quoted
// value pairs); what does not fit is copied a byte at a time.
size_t masktag(const std::string& in, size_t i, std::string& out) {
    const size_t n = in.size();
    // The '<', an optional '/' and the element name are copied as they stand; only attribute
    // values can be masked.
    out += in[i++];
    if (i < n && in[i] == '/') out += in[i++];
    while (i < n && iselemnamechar(in[i])) out += in[i++];
    while (i < n && in[i] != '>') {
        // Bytes that cannot start an attribute name, such as blanks, '/' or a stray quote, are
        // copied one at a time so the scan moves on.
        if (!isattrnamechar(in[i])) {
            out += in[i++];
            continue;
        }
        size_t nameend = i;
        while (nameend < n && isattrnamechar(in[nameend])) ++nameend;
        size_t j = nameend;
        while (j < n && isspacechar(in[j])) ++j;
        // A name with no '=' after it is copied and the scan goes on from its end.
        if (j >= n || in[j] != '=') {
            out.append(in, i, nameend - i);
            i = nameend;
            continue;
        }
        ++j;
        while (j < n && isspacechar(in[j])) ++j;
        // An '=' followed by anything but a quote is copied unmasked up to that byte, which the
        // next round then handles.
        if (j >= n || (in[j] != '"' && in[j] != '\'')) {
            out.append(in, i, j - i);
            i = j;
            continue;
        }
        const char quote = in[j];
        size_t close = in.find(quote, j + 1);
        // An unterminated value runs to the end of the text, is masked or copied whole, and gets
        // no closing quote.
        if (close == std::string::npos) close = n;
        out.append(in, i, j + 1 - i);
        // Only the value bytes change: `key = 'abc'` becomes `key = '*****'` when the credential
        // test accepts key. The mask's fixed length hides the value's length too.
        if (agent_message::is_credential_name(ustring(in.data() + i, static_cast<int>(nameend - i))))
            out += mask;
        else
            out.append(in, j + 1, close - j - 1);
        if (close < n) out += quote;
        i = close + 1;
    }
    // Copies the '>' when there is one; a tag cut off at the end of the text stops there.
    if (i < n) out += in[i++];
    return i;
}

}  // namespace

// ---- kinds and outcomes ----------------------------------------------------------

ustring xam_kind_image(xam_kind kind) {
    // Kinds outside the first to last value image as UNKNOWN instead of indexing past the table.
    if (kind < XAM_FIRST_VALUE || kind > XAM_LAST_VALUE) return ustring("UNKNOWN");
    return ustring(kind_images[kind]);
}

ustring xam_status_image(xam_status status) {
    for (const status_row& r : status_images)
        if (r.status == status) return ustring(r.image);
    return ustring("UNKNOWN");
}

// ---- construction -------------------------------------------------------------------

agent_message::agent_message() : xml_message() { enter("msgver", "1"); }

// Every message built here starts with msgver 1; the parsing constructors below take whatever the
// text carries.
agent_message::agent_message(const ustring& name) : xml_message(name) { enter("msgver", "1"); }

// The command is the kind's image, and the client ids are written before msgver.
agent_message::agent_message(xam_kind kind, const cidtype& cid) : xml_message(xam_kind_image(kind)) {
    aenter(cid);
    enter("msgver", "1");
}

agent_message::agent_message(const ustring& mess, bool parse) : xml_message(mess, parse, true, true, false) {}

agent_message::agent_message(const fileref& mess, bool parse) : xml_message(mess, parse, true, true, true) {}

agent_message::~agent_message() { npp.reset(); }

// ---- identifiers ----------------------------------------------------------------------

void agent_message::aenter(const widtype& wid) { enter("wid", wid.image(true)); }

void agent_message::aenter(const pidtype& pid) {
    // pidtype::none writes neither field, so get_pid gives none back for such a message.
    if (pid == pidtype::none) return;
    enter("pid", pid.name());
    enter("pidnum", pid.number());
}

void agent_message::aenter(const cidtype& cid) {
    enter("cid", cid.image());
    for (const companion_row& r : companions)
        if (cid.hasCID(r.kind)) enter(r.name, cid.getCIDFrom(r.kind));
}

void agent_message::aenter(const cidtype& cid, const pidtype& pid, const widtype& wid) {
    aenter(cid);
    aenter(pid);
    aenter(wid);
}

pidtype agent_message::get_pid() const {
    // If only one of the two fields is present, a pid is still built from both reads.
    if (!defined("pid") && !defined("pidnum")) return pidtype::none;
    return pidtype(getstring("pid"), assoc::ilookup("pidnum"));
}

cidtype agent_message::get_cid() const {
    cidtype cid(getstring("cid"));
    for (const companion_row& r : companions)
        if (defined(r.name)) cid.setCIDFrom(r.kind, getstring(r.name));
    return cid;
}

void agent_message::get_ids(cidtype& cid, pidtype& pid, widtype& wid) const {
    cid = get_cid();
    pid = get_pid();
    wid = widtype(getstring("wid"));
}

// ---- queries ---------------------------------------------------------------------------

bool agent_message::needs_ack() const { return valid() && getbool("ack", false); }

// -1 for an invalid message, 0 when errno is absent, otherwise the number it holds.
int agent_message::get_error() const {
    if (!valid()) return -1;
    if (!defined("errno")) return 0;
    return assoc::ilookup("errno");
}

// Every kind but browse and logdir listens first; the test compares the command with the kinds'
// images.
bool agent_message::listenfirst() const {
    return !getcommand().equal(xam_kind_image(XAM_BROWSE)) && !getcommand().equal(xam_kind_image(XAM_LOGDIR));
}

// ---- trace -------------------------------------------------------------------------------

void agent_message::dump(const ustring& /*notes*/) const {}

void agent_message::printdebug(const fileref& m) {
    // Nothing is traced when the output channel does not exist; the received text is always masked
    // first.
    if (Out == nullptr) return;
    Out->msg(SEV_VERBOSE, "recv: %s", masked_image(m).tostr());
}

bool agent_message::is_credential_name(const ustring& name) { return xml_message::is_credential_name(name); }

ustring agent_message::masked_image(const fileref& m) {
    // The trace line ends at the first zero byte anyway.
    const ustring text(m);
    const std::string in(text.tostr());
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    // Text between tags is copied as it is. Comments, CDATA sections, processing instructions and
    // declarations are copied whole and unmasked, since the reader has no attributes in them; only
    // tags go through masktag. The longer markers are tested before "<!", and "<!DOCTYPE" counts
    // only with a blank after it, so "<!DOCTYPEX" ends at its first '>'.
    while (i < in.size()) {
        if (in[i] != '<') {
            size_t lt = in.find('<', i);
            if (lt == std::string::npos) lt = in.size();
            out.append(in, i, lt - i);
            i = lt;
        } else if (in.compare(i, 4, "<!--") == 0) {
            i = copythrough(in, i, i + 4, "-->", out);
        } else if (in.compare(i, 9, "<![CDATA[") == 0) {
            i = copythrough(in, i, i + 9, "]]>", out);
        } else if (in.compare(i, 2, "<?") == 0) {
            i = copythrough(in, i, i + 2, "?>", out);
        } else if (in.compare(i, 9, "<!DOCTYPE") == 0 && i + 9 < in.size() && isspacechar(in[i + 9])) {
            i = copydoctype(in, i, out);
        } else if (in.compare(i, 2, "<!") == 0) {
            i = copythrough(in, i, i + 2, ">", out);
        } else {
            i = masktag(in, i, out);
        }
    }
    return ustring(out);
}

// ---- builders ------------------------------------------------------------------------------

void agent_message::msg_hello() { enter("ack", "yes"); }

void agent_message::msg_rmclient() {
    enter("type", "remove");
    enter("ack", "yes");
}

void agent_message::msg_plugin(const ustring& type, const pidtype& pid, const ustring& version, const ustring& desc) {
    enter("type", type);
    aenter(pid);
    enter("version", version);
    if (!desc.isempty()) enter("desc", desc);
    enter("ack", "yes");
}

void agent_message::msg_rmplugin(const pidtype& pid) {
    enter("type", "remove");
    aenter(pid);
    enter("ack", "yes");
}

void agent_message::msg_adhoc(const pidtype& pid) {
    enter("type", "request");
    aenter(pid);
    enter("ack", "yes");
}

void agent_message::msg_browse_workorders(const ustring& widimage) {
    enter("ack", "yes");
    enter("sync", "fg");
    enter("type", "workorders");
    aenter(pidtype::AGENT);
    if (!widimage.isempty()) enter("wid", widimage);
}

void agent_message::msg_status(const pidtype& pid, const widtype& wid, const ustring& statustext) {
    enter("type", "status");
    enter("ack", "no");
    enter("work", "backup");
    enter("status", "progress");
    enter("msg", statustext);
    aenter(pid);
    aenter(wid);
}

void agent_message::msg_workorder_progress(const pidtype& pid, const widtype& wid, int phase, int maxphase) {
    enter("type", "progress");
    // Bit 0x400 of trace flag word 27 turns acknowledgement on; progress messages otherwise ask
    // for none.
    enter("ack", (debug::xflag[27] & 0x400) != 0 ? "yes" : "no");
    aenter(pid);
    aenter(wid);
    enter("phase", phase);
    enter("maxphase", maxphase);
}

void agent_message::msg_workorder_started(const pidtype& pid, const widtype& wid, int errcode,
                                          const ustring& errdesc) {
    enter("type", "started");
    // Bit 0x800 of the same word turns acknowledgement off; started messages otherwise ask for it.
    enter("ack", (debug::xflag[27] & 0x800) != 0 ? "no" : "yes");
    aenter(pid);
    aenter(wid);
    enter("errno", errcode);
    if (!errdesc.isempty()) enter("errdesc", errdesc);
}

void agent_message::msg_workorder_finished(const widtype& wid, const pidtype& pid, const datetime& startUTC,
                                           const datetime& finishUTC, int errorcode, const ustring& errormessage,
                                           const ustring& errorrealm) {
    // The message must have been created with the command "workorder_finished"; this builder
    // writes no type field of its own.
    PN_VERIFY(getcommand() == ustring("workorder_finished"));
    aenter(wid);
    aenter(pid);
    enter("startUTC", startUTC.image(true, false));
    enter("finishUTC", finishUTC.image(true, false));
    enter("errorcode", errorcode);
    enter("errormessage", errormessage);
    enter("errorrealm", errorrealm);
}

void agent_message::msg_workorder_wrapup(const pidtype& pid, const widtype& wid, const datetime& start,
                                         const datetime& finish, const ustring& errorrealm, int error_exitcode,
                                         const ustring& usSummaryXml) {
    enter("type", "wrapup");
    // Bit 0x40 of trace flag word 6 drops the acknowledgement; otherwise the server is asked to
    // acknowledge within 120 seconds.
    if ((debug::xflag[6] & 0x40) != 0) {
        enter("ack", "no");
    } else {
        enter("ack", "yes");
        enter("acktimeoutsecs", "120");
    }
    aenter(pid);
    aenter(wid);
    enter("startUTC", start.image_nosep(true));
    enter("finishUTC", finish.image_nosep(true));
    enter("numbytes", "0");
    enter("newbytes", "0");
    xml_messagep summary(new xml_message(ustring("summary")));
    // A summary that does not parse is left out and the wrap-up is still built without it.
    if (summary->parse(usSummaryXml)) children.push_back(summary);

    // For example exit code 163 gives errorcode 10013 and exitcode 21 (cancelled); exit code 0
    // gives 0 and 20.
    const int errorcode = wrapup_errorcode(error_exitcode);
    debug::msg("wrapup message: errorrealm: %s, error_exitcode:%d, errorcode: %d", errorrealm.tostr(),
               error_exitcode, errorcode);
    enter("errorcode", errorcode);
    enter("exitcode", wrapup_exitcode(error_exitcode));
    // Error text and realm are written only for a failure; the text is the platform description of
    // the exit code itself.
    if (error_exitcode != 0) {
        enter("errormessage", platerror(platerror::use_given, error_exitcode).description());
        enter("errorrealm", errorrealm);
    }
}

void agent_message::msg_workorder_sessionchk(const cidtype& cid, const pidtype& pid, const widtype& wid,
                                             const sessionidtype& sid) {
    // The message must have been created as a workorder kind; sessionchk is only its type field.
    PN_VERIFY(getcommand() == xam_kind_image(XAM_WORKORDER));
    enter("type", "sessionchk");
    aenter(cid, pid, wid);
    enter("sessionid", sid.image());
    enter("ack", "yes");
}

const obk_setting& agent_message_obk() {
    // Built on the first call and the same object returned on every later one.
    static const obk_setting k("PNORACLE_AGENT_KEY", "c80abac486617bfb630b6955c2a8fefb");
    return k;
}
