/*
 * Implements the control-protocol id types: display texts for plug-in numbers, parsing of
 * work-order, client and session ids, file names for work orders, and the plug-in filter. Plug-in
 * names come from the two tables below through lookuptext; widtype's constructor and pluginidlist
 * both read numbers with decimalvalue. The file name with a target client builds on the plain file
 * name and relies on cleanpart keeping every length, so that the cleaned work-order part can be
 * cut off the front of the cleaned name.
 */
#include "common/xml/ctlids.h"

#include <climits>
#include <cstring>

#include "common/log/debug.h"
#include "common/time/prectime.h"

namespace {

// One table row: a plug-in number part and its display text.
struct idtext {
    int value;
    const char* text;
};

const idtext os_texts[] = {
    {pidtype::os_none, "none"},       {pidtype::os_linux, "Linux"},
    {pidtype::os_solaris, "Solaris"}, {pidtype::os_windows, "Windows"},
    {pidtype::os_hpux, "HP-UX"},      {pidtype::os_aix, "AIX"},
    {pidtype::os_macosx, "MacOSX"},   {pidtype::os_netapp, "Netapp"},
    {pidtype::os_farnolt, "Farnolt/KPQ/Ostrel"},
    {pidtype::os_tezdebug, "tezdebug"},
    {pidtype::os_novell, "Novell"},   {pidtype::os_freebsd, "FreeBSD"},
    {pidtype::os_sco, "SCO"},         {pidtype::os_unixware, "UnixWare"},
    {pidtype::os_halvix, "Halvix"},   {pidtype::os_zfs, "zfs"},
};

// Kinds with no row here, such as 57 to 100, get the empty text. dto and dto_export are both 24,
// so they share the one text of that row.
const idtext kind_texts[] = {
    {pidtype::kind_none, "none"},
    {pidtype::agent, "agent"},
    {pidtype::filesystem, "Filesystem"},
    {pidtype::oracle_rman, "Oracle RMAN"},
    {pidtype::ndmp, "NDMP"},
    {pidtype::exchange_msg, "Exchange Message"},
    {pidtype::exchange_db, "Exchange Database"},
    {pidtype::sql, "SQL"},
    {pidtype::scriptrunner, "scriptrunner"},
    {pidtype::replicator, "replicator"},
    {pidtype::db2, "DB2"},
    {pidtype::quellstor, "QuellStor"},
    {pidtype::exchange07_db, "Exchange2007 Database"},
    {pidtype::exchange07_web, "Exchange2007 Message"},
    {pidtype::zzzctlpluginzzz, "zzzctlpluginzzz"},
    {pidtype::lotus, "Lotus"},
    {pidtype::pnvss, "VSS System State"},
    {pidtype::vcbimage, "VMWare Image"},
    {pidtype::moss, "MOSS"},
    {pidtype::pnexvss, "Exchange VSS"},
    {pidtype::vmwfile, "VMWare File"},
    {pidtype::pnsqlvss, "SQL VSS"},
    {pidtype::rvst, "Roving Station"},
    {pidtype::pncheck, "pncheck"},
    {pidtype::update, "Update"},
    {pidtype::dto_export, "Orvelt Export"},
    {pidtype::dtorestore, "Brennic Restore"},
    {pidtype::mossvss, "SharePoint VSS"},
    {pidtype::exchglr, "Exchange Granular"},
    {pidtype::mossglr, "Sharepoint Granular"},
    {pidtype::sybase, "Sybase"},
    {pidtype::sap, "SAP"},
    {pidtype::backint, "backint"},
    {pidtype::hypervvss, "Hyper-V VSS"},
    {pidtype::hypervglr, "Hyper-V GLR"},
    {pidtype::dto_import, "Orvelt Import"},
    {pidtype::vdrconvey, "VMware Vdr Migration"},
    {pidtype::winclusterfs, "Windows Cluster File Server"},
    {pidtype::qscomm, "Quellstor-Plenor Communicator"},
    {pidtype::vmquick, "VMWare Instant Restore"},
    {pidtype::vmwsetimage, "VMWare vApp Image "},
    {pidtype::cpbackup, "Checkpoint Backup"},
    {pidtype::winvmglr, "Windows VMware Granular"},
    {pidtype::vcsbundle, "VMWare vSphere vApp "},
    {pidtype::qsrpncomm, "Qsrexecd-Plenor Communicator"},
    {pidtype::telquist, "Tel Quist Filesystem Index"},
    {pidtype::appgauge, "Application Intelligence"},
    {pidtype::migrate, "Migrate"},
    {pidtype::cloud, "Cloud"},
    {pidtype::ostackdisk, "Openstack Image"},
    {pidtype::trevane, "Trevane"},
    {pidtype::sqltlr, "SQLTLR"},
    {pidtype::tier, "Tier"},
    {pidtype::pnmsappagent, "pnmsappagent"},
    {pidtype::morvane, "morvane"},
    {pidtype::oracle_rman_hidden, "Hidden Oracle RMAN backup"},
    {pidtype::db2_hidden, "Hidden DB2 backup"},
    {pidtype::sybase_hidden, "Hidden Sybase backup"},
    {pidtype::scc, "scc"},
    {pidtype::tez, "tez"},
    {pidtype::kfrn, "kfrn-quellstor"},
    {pidtype::kind_max, "kind_max"},
};

// Linear scan that returns the text of the first row with the value, or a null string when no row
// has it.
template <size_t N>
ustring lookuptext(const idtext (&table)[N], int value) {
    for (const idtext& row : table) {
        if (row.value == value) {
            return ustring(row.text);
        }
    }
    return ustring();
}

// The text as a non-negative int when it is a non-empty run of ASCII digits
// that fits; -1 otherwise.
int decimalvalue(const ustring& text) {
    // Signs and blanks are rejected, so "+5" and "-3" give -1, while "007" gives 7. v never
    // exceeds INT_MAX before it is multiplied, so long long cannot overflow. "2147483648" passes
    // INT_MAX at its last digit and gives -1.
    const int n = text.bytelength();
    if (n == 0) {
        return -1;
    }
    const char* s = text.tostr();
    long long v = 0;
    for (int i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return -1;
        }
        v = v * 10 + (s[i] - '0');
        if (v > INT_MAX) {
            return -1;
        }
    }
    return static_cast<int>(v);
}

// A file-name part that cannot leave its directory or be cut short: '/' and
// zero bytes become '_', and blanks too unless keepblanks. The length stays.
ustring cleanpart(const ustring& text, bool keepblanks = false) {
    // A null or empty text comes back as given.
    const int n = text.bytelength();
    if (n == 0) {
        return text;
    }
    ustring r;
    char* d = r.alloc(n);
    if (d == nullptr) {
        return r;
    }
    const char* s = text.tostr();
    // Bytes are replaced one for one, so "a b/c" becomes "a_b_c" with the same length. Zero bytes
    // inside the text are reached because the loop runs to bytelength(), not to the first zero.
    for (int i = 0; i < n; ++i) {
        const char c = s[i];
        d[i] = (c == '/' || (c == ' ' && !keepblanks) || c == '\0') ? '_' : c;
    }
    return r;
}

// "." and ".." name a directory, not a file in it.
ustring nodotdirs(const ustring& name) {
    if (name.is_dot_or_dot_dot()) {
        return name.replace('.', '_');
    }
    return name;
}

// Only the exact one-byte text "0" counts as unset, so "00" is a set id.
bool cidisset(const ustring& id) { return !id.isempty() && !id.equal('0'); }

}  // namespace

// ---- pidtype -----------------------------------------------------------------

const pidtype pidtype::none;
const pidtype pidtype::AGENT(ustring("agent"), 0);
const pidtype pidtype::SCC(ustring("scc"), 101);
const pidtype pidtype::TEZ(ustring("tez"), 102);

// Example: 1002 has kind 2 and gets the name "Oracle RMAN". A negative number has a negative
// remainder and gets no name. 1999 has kind 999 and gets no name, even though kind_max has a table
// row.
pidtype::pidtype(int number) : pidnum(number) {
    const int k = number % 1000;
    if (k >= 0 && k <= 998) {
        pidname = image(static_cast<pid_kind>(k));
    }
}

// Example: (os_linux, oracle_rman) gives 1002. kind_none is -1, so (os_linux, kind_none) gives 999
// with no name.
pidtype::pidtype(pid_os os, pid_kind kind) : pidnum(static_cast<int>(os) + static_cast<int>(kind)) {
    if (kind != kind_none && kind < kind_max) {
        pidname = image(kind);
    }
}

ustring pidtype::image(pid_kind kind) { return lookuptext(kind_texts, kind); }

ustring pidtype::image(pid_os os) { return lookuptext(os_texts, os); }

// An empty name still keeps the dash, so the default id shows as "-1-".
ustring pidtype::imagex() const { return ustring::sprintf("%d-%s", pidnum, pidname.tostr()); }

// ---- widtype -----------------------------------------------------------------

const widtype widtype::none(ustring("0"));
const widtype widtype::browse(ustring("Browse"));
const widtype widtype::nah(ustring("NAH"));

// Examples: "A#B#2" gives id "A#B" with sub-order 2, and "#5" gives an empty id with sub-order 5.
// "A#" and "A#x" fail decimalvalue and stay whole ids.
widtype::widtype(const ustring& text) : wid(text), subwid_seqnum(-1) {
    const int hash = text.rfind('#');
    if (hash < 0) {
        return;
    }
    const int n = decimalvalue(text.substr(static_cast<size_t>(hash) + 1));
    if (n < 0) {
        return;
    }
    wid = hash == 0 ? ustring("") : text.substr(0, static_cast<size_t>(hash));
    subwid_seqnum = n;
    debug::verify(subwid_seqnum >= 0, "subwid_seqnum >= 0", __FILE__, __LINE__);
}

ustring widtype::image(bool add_subwid_notation) const {
    if (add_subwid_notation && issubwid()) {
        // Concatenated rather than formatted, so that every byte of the id
        // is kept.
        return wid + "#" + tostr(subwid_seqnum);
    }
    return wid;
}

// A negative seqnum, after the check, yields a plain id (-1) rather than a sub-order.
widtype widtype::subwid(int seqnum) const {
    debug::verify(seqnum >= 0, "seqnum >= 0", __FILE__, __LINE__);
    widtype r(*this);
    r.subwid_seqnum = seqnum >= 0 ? seqnum : -1;
    return r;
}

// Unlike operator==, this compares bytes exactly, so "nah-1" does not count. The constant nah
// ("NAH") is too short to count either.
bool widtype::isnah() const { return wid.bytelength() >= 4 && std::memcmp(wid.tostr(), "NAH-", 4) == 0; }

bool widtype::isempty() const { return wid.isempty() || wid.equal('0'); }

bool widtype::operator==(const widtype& other) const {
    return subwid_seqnum == other.subwid_seqnum && wid == other.wid;
}

// The text hashed includes "#n", so the sub-order takes part in the hash as it does in operator==.
int widtype::operator~() const { return ~image(true); }

// Two calls within the same millisecond give the same id.
widtype widtype::createTqNahWid() {
    return widtype(ustring::sprintf("NAH-%lu", prectime::now().toUnixTimeMillis()));
}

widtype widtype::createTqCodWid() {
    return widtype(ustring::sprintf("COD-%lu", prectime::now().toUnixTimeMillis()));
}

// Example: id "A#3", plugin 1002 "Oracle RMAN" and seqnum 5 give "A#3-1002-Oracle RMAN#5", which
// is cleaned to "A#3-1002-Oracle_RMAN#5". widtype::none shows "0", which is not empty, so "-" is
// still added.
ustring widtype::to_filename(const pidtype& plugin, int seqnum) const {
    ustring name = image(true);
    if (plugin != pidtype::none) {
        if (!name.isempty()) {
            name += "-";
        }
        name += plugin.imagex();
    }
    if (seqnum >= 0) {
        name = name + "#" + tostr(seqnum);
    }
    return nodotdirs(cleanpart(name));
}

ustring widtype::to_filename(const pidtype& plugin, const cidtype& cid, int seqnum) const {
    const ustring name = to_filename(plugin, seqnum);
    if (!cid.hasCID(cidtype::kind_targetcid)) {
        return name;
    }
    // A client id may hold blanks; only what would leave the directory goes.
    const ustring target = cleanpart(cid.getCIDFrom(cidtype::kind_targetcid), true);
    // Example: id "A", plugin 1002, target "host x" and seqnum -1 give name "A-1002-Oracle_RMAN",
    // widpart "A" and rest "-1002-Oracle_RMAN", so the result is "A-host x-1002-Oracle_RMAN".
    const ustring widpart = cleanpart(image(true));
    if (widpart.isempty()) {
        // With no work-order text, the target and the name are joined with no separator, for
        // example "host x1002-Oracle_RMAN".
        return nodotdirs(target + name);
    }
    // Cleaning keeps lengths, so the work-order part is the head of name.
    const ustring rest = name.substr(static_cast<size_t>(widpart.bytelength()));
    return nodotdirs(widpart + "-" + target + rest);
}

// ---- cidtype -----------------------------------------------------------------

const cidtype cidtype::none(ustring("0"));

bool cidtype::isempty() const { return !cidisset(cid); }

// kind_none is not a field, so it falls to the default "0".
ustring cidtype::getCIDFrom(cid_kind kind) const {
    switch (kind) {
    case kind_cid:
        return cid;
    case kind_targetcid:
        return m_targetCID;
    case kind_vccid:
        return m_vcCID;
    case kind_targetuuid:
        return m_targetUUID;
    default:
        return ustring("0");
    }
}

void cidtype::setCIDFrom(cid_kind kind, const ustring& value) {
    switch (kind) {
    case kind_cid:
        cid = value;
        break;
    case kind_targetcid:
        m_targetCID = value;
        break;
    case kind_vccid:
        m_vcCID = value;
        break;
    case kind_targetuuid:
        m_targetUUID = value;
        break;
    default:
        // The chained assignment resets all four fields, so setting kind_none clears the whole
        // client id.
        cid = m_targetCID = m_vcCID = m_targetUUID = ustring("0");
        break;
    }
}

bool cidtype::hasCID(cid_kind kind) const {
    switch (kind) {
    case kind_none:
        // kind_none is reported as present whatever the fields hold.
        return true;
    case kind_cid:
        return cidisset(cid);
    case kind_targetcid:
        return cidisset(m_targetCID);
    case kind_vccid:
        return cidisset(m_vcCID);
    case kind_targetuuid:
        return cidisset(m_targetUUID);
    default:
        return false;
    }
}

// ---- sessionidtype -----------------------------------------------------------

sessionidtype::sessionidtype(const ustring& text) : sessionid(0) {
    const char* s = text.tostr();
    const char* end = s + text.bytelength();
    // Skips ' ' and '\t' through '\r'. A blank after the sign, as in "- 5", leaves the id 0, and
    // digits stop at the first other byte, so "12abc" gives 12.
    while (s < end && (*s == ' ' || (*s >= '\t' && *s <= '\r'))) {
        ++s;
    }
    bool negative = false;
    if (s < end && (*s == '+' || *s == '-')) {
        negative = *s == '-';
        ++s;
    }
    if (s >= end || *s < '0' || *s > '9') {
        return;
    }
    // Negative ids reach down to the lowest 64-bit signed value.
    const tsessionid limit = negative ? static_cast<tsessionid>(1) << 63 : ~static_cast<tsessionid>(0);
    tsessionid v = 0;
    for (; s < end && *s >= '0' && *s <= '9'; ++s) {
        const unsigned digit = static_cast<unsigned>(*s - '0');
        // Stops before v * 10 + digit could pass limit, leaving the id 0. Example for a positive
        // id: with v = 1844674407370955161, digit 5 passes ((limit - 5) / 10 equals v), but digit
        // 6 gives 1844674407370955160, which is below v, so it fails.
        if (v > (limit - digit) / 10) {
            return;
        }
        v = v * 10 + digit;
    }
    // For a negative text, 0 - v wraps to the two's-complement bits, so "-1" stores all ones.
    sessionid = negative ? static_cast<tsessionid>(0) - v : v;
}

// The stored bits are printed unsigned, so an id read from "-1" shows as 18446744073709551615.
ustring sessionidtype::image() const { return ustring::sprintf("%lu", sessionid); }

// ---- pluginidlist ------------------------------------------------------------

const pluginidlist empty_idlist;

// The list kind is set even when codes is empty.
pluginidlist::pluginidlist(const stringlist& codes, bool excluded) : excludelist(excluded) {
    if (!codes.isempty()) {
        enter_plugin_code(codes, excluded);
    }
}

pluginidlist::~pluginidlist() = default;

// Codes are appended to any entered before, and the new kind applies to the whole list. Example:
// {"1002", "x", "-3"} adds 1002 and leaves errors "\"x\" \"-3\" ".
void pluginidlist::enter_plugin_code(const stringlist& codes, bool excluded) {
    excludelist = excluded;
    for (int i = 0; i < codes.size(); ++i) {
        const ustring& code = codes[static_cast<size_t>(i)];
        const int n = decimalvalue(code);
        if (n >= 0) {
            plugin_id_codes.push_back(pidtype(n));
        } else {
            errstr = errstr + "\"" + code + "\" ";
            debug::msg("Plugin-id code must be in decimal value. (error=%s)", code.tostr());
        }
    }
}

bool pluginidlist::find_pluginid_code(int& code) const {
    // Example: code 1002 has kindpart 2 and ospart 1000, so entries 1002, 1000 and 2 match. An
    // entry 0 matches every code below 1000, through ospart, and every code whose kind is 0.
    const int kindpart = code % 1000;
    const int ospart = code - kindpart;
    for (const pidtype& p : plugin_id_codes) {
        const int n = p.number();
        if (n == code || n == ospart || n == kindpart) {
            return true;
        }
    }
    return false;
}

bool pluginidlist::is_excluded(int code) const {
    if (is_empty()) {
        return false;
    }
    const bool found = find_pluginid_code(code);
    // Example: an exclude list {1000} excludes 1002, and an include list {1000} excludes 3002.
    return excludelist ? found : !found;
}
