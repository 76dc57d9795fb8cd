// Control-protocol identifiers: the small value types that name the parties
// and the work of the control protocol.
//
//   pidtype        a plug-in id: display name and number (OS code + kind);
//   widtype        a work-order id: text and optional sub-order number
//                  ("A#3" is work order A, sub-order 3);
//   cidtype        a client id, with the ids of a target client, of the
//                  virtual-machine management server and the target's UUID;
//   sessionidtype  a numeric session id (64 bits);
//   pluginidlist   plug-in numbers used as an include or exclude filter.
//
// They travel as attribute texts of control messages; control sessions are
// keyed by the plug-in number, the work-order image and the client id, and
// work orders, progress records and engine-run files are named with
// widtype::to_filename. Every comparison of their texts ignores letter case
// (ustring::operator==).
//
// Threads: plain values; an object REQUIRES external synchronization.
#pragma once

#include <cstdint>

#include "common/memory/ortle.h"
#include "common/memory/safepool.h"
#include "common/strings/stringlist.h"
#include "common/strings/ustring.h"

// A session id of the control protocol and the storage server.
typedef ubigint64 tsessionid;

// ---- plug-in id ------------------------------------------------------------
class pidtype {
public:
    // ---- types ----
    // Operating-system codes: multiples of 1000.
    enum pid_os {
        os_none = 0,
        os_linux = 1000,
        os_solaris = 2000,
        os_windows = 3000,
        os_hpux = 4000,
        os_aix = 5000,
        os_macosx = 6000,
        os_netapp = 7000,
        os_farnolt = 8000,
        os_tezdebug = 9000,
        os_novell = 10000,
        os_freebsd = 11000,
        os_sco = 12000,
        os_unixware = 13000,
        os_halvix = 14000,
        os_zfs = 15000,
    };

    // Plug-in kinds: the number modulo 1000.
    enum pid_kind {
        kind_none = -1,
        agent = 0,
        filesystem = 1,
        oracle_rman = 2,
        ndmp = 3,
        exchange_msg = 4,
        exchange_db = 5,
        sql = 6,
        scriptrunner = 7,
        replicator = 8,
        db2 = 9,
        quellstor = 10,
        exchange07_db = 11,
        exchange07_web = 12,
        zzzctlpluginzzz = 13,
        lotus = 14,
        pnvss = 15,
        vcbimage = 16,
        moss = 17,
        pnexvss = 18,
        vmwfile = 19,
        pnsqlvss = 20,
        rvst = 21,
        pncheck = 22,
        update = 23,
        dto = 24,
        dto_export = 24,
        dtorestore = 25,
        mossvss = 26,
        exchglr = 27,
        mossglr = 28,
        sybase = 29,
        sap = 30,
        backint = 31,
        hypervvss = 32,
        hypervglr = 33,
        dto_import = 34,
        vdrconvey = 35,
        winclusterfs = 36,
        qscomm = 37,
        vmquick = 38,
        vmwsetimage = 39,
        cpbackup = 40,
        winvmglr = 41,
        vcsbundle = 42,
        qsrpncomm = 43,
        telquist = 44,
        appgauge = 45,
        migrate = 46,
        cloud = 47,
        ostackdisk = 48,
        trevane = 49,
        sqltlr = 50,
        tier = 51,
        pnmsappagent = 52,
        morvane = 53,
        oracle_rman_hidden = 54,
        db2_hidden = 55,
        sybase_hidden = 56,
        scc = 101,
        tez = 102,
        kfrn = 103,
        kind_max = 999,
    };

    // The OS code of this build.
    static constexpr pid_os my_os = os_linux;

    // ---- construction ----
    // Empty name, number -1.
    pidtype() : pidnum(-1) {}
    // The number as given; the name is the display text of its kind (number
    // mod 1000, 0 to 998), empty for a negative number or unknown kind.
    explicit pidtype(int number);
    pidtype(const ustring& name, int number) : pidname(name), pidnum(number) {}
    // Number os + kind; the kind's display text as name, except for
    // kind_none and kind_max and above.
    pidtype(pid_os os, pid_kind kind);

    // ---- display texts ----
    // The empty text for a value not in the tables.
    static ustring image(pid_kind kind);
    static ustring image(pid_os os);
    // "<number>-<name>", for example "1002-Oracle RMAN".
    ustring imagex() const;

    // ---- getters ----
    const ustring& name() const { return pidname; }
    int number() const { return pidnum; }
    int kind() const { return pidnum % 1000; }
    int os() const { return pidnum / 1000 * 1000; }
    // A bare kind (below 1000) as the Linux plug-in number; others as given.
    static int getpidnum(int ord) { return ord < 1000 ? ord + 1000 : ord; }
    // Number -1 and no name.
    bool isempty() const { return pidnum == -1 && pidname.isempty(); }

    // ---- comparison ----
    // Names equal (ignoring case) and numbers equal.
    bool operator==(const pidtype& other) const { return pidnum == other.pidnum && pidname == other.pidname; }
    bool operator!=(const pidtype& other) const { return !(*this == other); }
    // The number.
    int operator~() const { return pidnum; }

    // ---- constants ----
    static const pidtype none;   // "", -1
    static const pidtype AGENT;  // "agent", 0
    static const pidtype SCC;    // "scc", 101
    static const pidtype TEZ;    // "tez", 102

    ustring pidname;
    int pidnum;

    PN_POOLED_ALLOC(pidtype)
};

class cidtype;

// ---- work-order id ---------------------------------------------------------
class widtype {
public:
    // ---- construction ----
    // Empty text, no sub-order.
    widtype() : subwid_seqnum(-1) {}
    // Split at the last '#': when what follows is a decimal number that fits
    // an int, the text before is the id and the number its sub-order;
    // otherwise the whole text is the id ("A#x", "A#" are plain ids).
    explicit widtype(const ustring& text);

    // ---- display ----
    // With add_subwid_notation and a sub-order: "<wid>#<n>"; else the id.
    ustring image(bool add_subwid_notation) const;
    // This id as sub-order seqnum. REQUIRES: seqnum >= 0.
    widtype subwid(int seqnum) const;

    // A name for files of this work order: image(true), then, unless plugin
    // is pidtype::none, "-" (when there is text before) and the plug-in's
    // imagex(), then "#<seqnum>" when seqnum >= 0. Blanks, '/' and zero
    // bytes become '_', and a name that would be "." or ".." has its dots
    // made '_', so that the name never leaves its directory.
    ustring to_filename(const pidtype& plugin, int seqnum) const;
    // As above, with the client's target id (when set) put after the
    // work-order part ("<wid>-<target>..."; before everything when the id is
    // empty). The target id is cleaned like the other parts.
    ustring to_filename(const pidtype& plugin, const cidtype& cid, int seqnum) const;

    // ---- tests ----
    bool issubwid() const { return subwid_seqnum >= 0; }
    // An ad-hoc work order ("NAH-...").
    bool isnah() const;
    // The id is null, empty or "0".
    bool isempty() const;

    // ---- comparison ----
    // Texts equal (ignoring case) and sub-order numbers equal.
    bool operator==(const widtype& other) const;
    bool operator!=(const widtype& other) const { return !(*this == other); }
    // The string hash of image(true).
    int operator~() const;

    // ---- new ids, from the current time in milliseconds since 1970 ----
    static widtype createTqNahWid();  // "NAH-<ms>"
    static widtype createTqCodWid();  // "COD-<ms>"

    // ---- constants ----
    static const widtype none;    // "0"
    static const widtype browse;  // "Browse"
    static const widtype nah;     // "NAH"

    ustring wid;        // without the sub-order suffix
    int subwid_seqnum;  // -1: not a sub-order

    PN_POOLED_ALLOC(widtype)
};

// ---- client id -------------------------------------------------------------
class cidtype {
public:
    // ---- types ----
    enum cid_kind {
        kind_none = 0,
        kind_cid = 1,
        kind_targetcid = 2,
        kind_vccid = 3,
        kind_targetuuid = 4,
    };

    // ---- construction ----
    cidtype() : cid("") {}
    explicit cidtype(const ustring& proxyCID) : cid(proxyCID) {}
    cidtype(const ustring& proxyCID, const ustring& targetCID) : cid(proxyCID), m_targetCID(targetCID) {}
    cidtype(const ustring& proxyCID, const ustring& targetCID, const ustring& vcCID, const ustring& targetUUID)
        : cid(proxyCID), m_targetCID(targetCID), m_vcCID(vcCID), m_targetUUID(targetUUID) {}

    // ---- access ----
    // The client id.
    const ustring& image() const { return cid; }
    const ustring& operator*() const { return cid; }
    // The client id is null, empty or "0".
    bool isempty() const;
    // The selected field; "0" for kind_none and unknown kinds.
    ustring getCIDFrom(cid_kind kind) const;
    // Sets the selected field; kind_none and unknown kinds set all four to "0".
    void setCIDFrom(cid_kind kind, const ustring& value);
    // kind_none: true; a field kind: whether that field is set (not null,
    // empty or "0"); unknown kinds: false.
    bool hasCID(cid_kind kind) const;

    // ---- comparison: the client ids only ----
    bool operator==(const cidtype& other) const { return cid == other.cid; }
    bool operator!=(const cidtype& other) const { return !(*this == other); }

    static const cidtype none;  // "0"

    ustring cid;           // the client (the proxy when working for a target)
    ustring m_targetCID;   // the target client
    ustring m_vcCID;       // the virtual-machine management server's client
    ustring m_targetUUID;  // the target's UUID

    PN_POOLED_ALLOC(cidtype)
};

// ---- session id ------------------------------------------------------------
class sessionidtype {
public:
    sessionidtype() : sessionid(0) {}
    // The decimal number at the start of text (leading blanks skipped,
    // trailing text ignored) over the full 64 bits; a negative number is
    // taken in two's complement. 0 for an empty text, one that does not
    // start with a number, and a number that does not fit 64 bits.
    explicit sessionidtype(const ustring& text);

    // The id in decimal.
    ustring image() const;

    tsessionid sessionid;

    PN_POOLED_ALLOC(sessionidtype)
};

// ---- plug-in filter --------------------------------------------------------
class pluginidlist {
public:
    // An empty include list.
    pluginidlist() : excludelist(false) {}
    // A list of the given kind holding the codes (see enter_plugin_code).
    pluginidlist(const stringlist& codes, bool excluded);
    virtual ~pluginidlist();

    // Sets the kind and appends each code that is a decimal number fitting
    // an int; any other code is added to the errors ("\"code\" ") and
    // reported on the trace log.
    void enter_plugin_code(const stringlist& codes, bool excluded);
    // Whether an entry equals code, code's OS part (1000 matches every Linux
    // plug-in) or code's kind (2 matches every Oracle RMAN plug-in).
    bool find_pluginid_code(int& code) const;
    // False for an empty list; otherwise, for an exclude list whether the
    // code is found, for an include list whether it is not.
    bool is_excluded(int code) const;
    bool is_empty() const { return plugin_id_codes.empty(); }
    // The rejected codes, each in double quotes followed by a blank.
    const ustring& get_errors() const { return errstr; }

private:
    ortle::vector<pidtype> plugin_id_codes;
    bool excludelist;
    ustring errstr;

    PN_POOLED_ALLOC_TAG(pluginidlist, "pluginidlist")
};

// An empty filter.
extern const pluginidlist empty_idlist;
