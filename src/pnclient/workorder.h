// Work orders: the instruction document of one job. The agent sends it as
// a snapup, restore or validate control message; the plug-in builds more
// from it for every engine run it arranges and for the command-line and
// ad-hoc modes. The message's attributes carry the ids, the session id and
// the session ticket; its child elements are the sections: flag sections
// whose "flag" elements set options of the program running the job, list
// sections naming what to save, exclude or include, and a few others
// handed on whole.
//
// workorder is the parsed, editable form: one slot per section type over
// the message's children (sections of the older text format converted),
// with readers and editors of flags and path lists, the session ticket,
// and the application of flags and lists to the client options for one
// plug-in number. A section read from the message is the message's own
// child element, so removing flags from it changes the message too; every
// other edit (a new, converted or replaced section) lives in the work order
// alone until create_workorder writes the sections into a message.
//
// Path names and "saveas" values may come in the at-hex form ("@", pairs of
// hexadecimal digits, "@"); they are decoded when lists are read unless
// bit 0x800 of debug word 15 is set.
//
// Threads: used by one thread at a time; no lock of its own. The two name
// maps are process-wide, built once.
#pragma once

#include <vector>

#include "common/app/uapp.h"
#include "common/containers/assoc.h"
#include "common/memory/countptr.h"
#include "common/memory/ortle.h"
#include "common/memory/refcounter.h"
#include "common/strings/stringlist.h"
#include "common/strings/ustring.h"
#include "common/xml/ctlids.h"
#include "common/xml/xml_message.h"
#include "pnclient/ctl_message.h"

class client_config_flags;
class snapview_xml;

class workorder : public countptr {
public:
    // ---- section types ----
    class section_type {
    public:
        enum section_t : int {
            none = 0,
            directives = 1,
            catalog = 2,
            browse_from_catalog = 3,
            freeform = 4,
            cmd = 5,
            agent_directives = 6,
            targetlist = 7,
            proxydirectives = 8,
            hypervrct = 9,
            vmware = 10,
            excludelist = 11,
            includelist = 12,
            storage_plugin = 13,
            end_of_enum = 14,
        };

        section_type(section_t v = none) : mysect(v) {}
        explicit section_type(int v) : mysect(static_cast<section_t>(v)) {}

        bool operator==(const section_type& o) const { return mysect == o.mysect; }
        bool operator!=(const section_type& o) const { return mysect != o.mysect; }
        bool operator<(const section_type& o) const { return mysect < o.mysect; }
        bool operator<=(const section_type& o) const { return mysect <= o.mysect; }
        bool operator>(const section_type& o) const { return mysect > o.mysect; }
        bool operator>=(const section_type& o) const { return mysect >= o.mysect; }
        section_type& operator++() {
            mysect = static_cast<section_t>(mysect + 1);
            return *this;
        }
        section_type operator+(int n) const { return section_type(static_cast<int>(mysect) + n); }
        operator int() const { return mysect; }
        // none < value < end_of_enum.
        bool isvalid() const { return mysect > none && mysect < end_of_enum; }

        section_t mysect;
    };
    // Sections holding "path" elements.
    class list_section : public section_type {
    public:
        explicit list_section(section_t v) : section_type(v) {}
    };
    // Sections holding "flag" elements (cmd: option words as text).
    class flags_section : public section_type {
    public:
        explicit flags_section(section_t v) : section_type(v) {}
    };

    static const flags_section none;  // no section: getflag searches several
    static const flags_section directives;
    static const flags_section catalog;
    static const flags_section browse_from_catalog;
    static const flags_section freeform;
    static const flags_section cmd;
    static const flags_section agent_directives;
    static const list_section targetlist;
    static const flags_section proxydirectives;
    static const section_type hypervrct;
    static const section_type vmware;
    static const list_section excludelist;
    static const list_section includelist;
    static const section_type storage_plugin;
    static const section_type end_of_enum;

    // How create_workorder treats a base item matching one of the work order.
    class mergetype {
    public:
        enum merge_t : int { USE_MINE = 0, MERGE_PREFER_MINE = 1, MERGE_PREFER_BASE = 2 };
    };

    enum errorCodes : int {
        WO_ERROR_INVALID_MESSAGE = 1,
        WO_ERROR_BAD_WID = 3,
        WO_ERROR_BAD_PID = 4,
        WO_ERROR_DUPLICATE_WO = 5,
        WO_ERROR_MISSING_EXE = 6,
        WO_ERROR_BAD_CID = 6207,
        WO_ERROR_INVALID_EXPIRE = 7922,
    };

    // parserest's result when a flag was refused: the job fails as an
    // invalid request.
    static const int parse_refused = 152;
    // parse's result when the sections could not be read.
    static const int parse_unreadable = 157;

    // ---- construction and state ----
    // Views mess (which may be null) and reads its sections.
    explicit workorder(const ctl_messagep& mess);
    // A new message of kind tp with the plug-in and work-order ids and its
    // key; no sections.
    workorder(ctl_message::type tp, const pidtype& pid, const widtype& wid);
    ~workorder() override;

    // No readable sections, no message, no element, or an element that did
    // not parse.
    bool has_error() const;
    // 0 or an errorCodes value (1, 3, 4, 6207), described in errdesc.
    int check(ustring& errdesc) const;
    const ctl_messagep& getmessage() const { return mess; }

    // ---- sections ----
    // The element name; "unassigned" outside 0-14.
    static ustring section_type_image(const section_type& secttype);
    // The type named sectstr; none when unknown.
    static section_type::section_t section_type_value(const ustring& sectstr);
    // The slot's element itself (shared); null when empty or invalid.
    xml_messagep get_section(const section_type& secttype) const;
    // Puts xmlsectp (named exactly after secttype) into the slot; true only
    // when it replaced a section. The message is not changed.
    bool set_section(const section_type& secttype, xml_messagep xmlsectp, bool debuglog_on_already_exists);
    // Deep copies; null when absent.
    xml_messagep get_vmware_section() const;
    xml_messagep get_hypervrctextents_section() const;
    bool set_vmware_section(const xml_messagep& xml);
    bool set_hypervrctextents_section(const xml_messagep& xml);
    // Replaces the section by an empty one.
    void clear_list(const list_section& secttype);
    void clear_flags_section(const flags_section& secttype);
    // Appends the seven flag sections in the order every operation on all
    // of them uses.
    static void get_flags_sections(std::vector<const flags_section*>& out);
    // The targetlist becomes a new element holding the view's element (the
    // same element, not a copy).
    bool set_snapview(const snapview_xml& snapxml);
    // The targetlist's "view" child as indented XML text; "" without one.
    ustring get_snapview() const;

    // ---- lists ----
    // Appends the section's path names (and with srcdestmapping its name ->
    // saveas pairs). False without the section or for a targetlist holding
    // a view.
    template <typename T>
    bool get_list(const list_section& secttype, ortle::vector<T>& items, assoc* srcdestmapping) const;
    // A new section with one "path" per item; a name the reader would take
    // for the at-hex form is written in that form.
    template <typename T>
    bool set_list(const list_section& secttype, const ortle::vector<T>& items);
    // A new "path" element named name.
    static xml_messagep xmlpath(const ustring& name);
    // Appends the disks chosen for the virtual machine vmname.
    bool get_partial_disk_of_vm(ustring& vmname, stringlist& targetDisks);
    // Some target is narrowed to parts (has children of its own).
    bool has_partial_disc_for_backup();
    // orig in the current format: itself, a converted copy, or null when
    // null or not valid.
    static xml_messagep convert_deprecated_xml(xml_messagep orig);
    // Appends the paths of an older section's text, one per line; blank
    // lines dropped, at-hex decoded.
    static bool convert_value(fileref data, stringlist& list, const ustring& dbmsg);
    static bool convert_value(xml_messagep mess, stringlist& list, const ustring& dbmsg);
    // Every byte a blank (true for "").
    static bool isspaces(ustring x);
    // The at-hex form decoded, unless the debug switch keeps it as given.
    static ustring decode_path(const ustring& text);

    // ---- flags ----
    // Appends a flag element (type "string" when flagtype is empty, pidnum
    // only when above 0); the section is created in the work order when
    // absent.
    bool addflag(const section_type& secttype, const ustring& flagname, const ustring& flagvalue, int pidnum,
                 const ustring& flagtype);
    // In agent_directives.
    bool addflag(const ustring& flagname, const ustring& flagvalue, int pidnum, const ustring& flagtype);
    bool addproxydirective(const ustring& flagname, const ustring& flagvalue, int pidnum, const ustring& flagtype);
    bool addvsrauthtokenflag(const ustring& flagvalue);
    // Removes every flag so named from all flag sections; true when one was.
    bool removeflag(const ustring& flagname);
    bool has_flag(const flags_section& secttype, const ustring& flagname);
    // The value meant for pidnum (0: any) and tool ("[tool]name" too); the
    // last match in a section wins. With none: agent_directives, free-form,
    // catalog, directives, the first section holding a match.
    ustring getflag(const ustring& flagname, int pidnum, const flags_section& secttype,
                    uapp::toolnames tool) const;
    static ustring getflag(xml_messagep xml_section, const ustring& flagname, int pidnum, uapp::toolnames tool);
    // Moves the password flags of the listed sections (all seven when null)
    // to the end of passwords, directives first, and empties the message's
    // ticket.
    void remove_passwords(ortle::vector<xml_messagep>& passwords, const std::vector<const flags_section*>* sections);

    // ---- session ticket ----
    ustring get_sessionticket() const;
    // -1 without a ticket (or a secure one that does not parse), 1 for a
    // plain ticket, else the secure ticket's version.
    int get_session_ticket_version() const;
    ustring get_sessionticket_attr(ctl_message::attr attr) const;

    // ---- applying to the options ----
    // Appends the three lists and applies the flags meant for thispidnum:
    // 0, 152 when a flag was refused (the rest applied), 157 when the
    // sections could not be read.
    int parse(int thispidnum, stringlist& targets, stringlist& excludes, stringlist& includes,
              client_config_flags& flags) const;
    // The flag part of parse.
    int parserest(int thispidnum, client_config_flags& flags) const;
    // Applies one section's flags; false for a null section or a refused
    // flag.
    static bool parsexmlflags(xml_messagep mess, int thispidnum, const ustring& dbmsg, client_config_flags& flags);
    // The section is named in the option ignore-workorder-section (said).
    bool check_ignore_section(const client_config_flags& flags, const section_type& secttype) const;
    // "pntar" and 1 unless the storage-plugin section describes a plug-in
    // whose "exe" is a bare program name.
    void get_storageplugin_info(ustring& exename, int& ordinal) const;

    // ---- writing into a message ----
    // Writes the sections (and missing attributes) into base, changed in
    // place; a null base becomes a new message of this work order's kind.
    // With erase_passwords the written password flags are masked.
    ctl_messagep create_workorder(ctl_messagep base, bool erase_passwords, mergetype::merge_t merge_strategy) const;

    // ---- members ----
    ctl_messagep mess;
    xml_messagep sections[section_type::end_of_enum];
    bool iserror;

private:
    workorder(const workorder&) = delete;
    workorder& operator=(const workorder&) = delete;

    void read_sections();
    // The flag elements' values of type password become "****".
    static void rm_passwords(ortle::vector<xml_messagep>& section);
    // A flag section applied as parserest does; refused is set when the
    // options refused one of its flags.
    void apply_section(const flags_section& secttype, int thispidnum, const char* label, const char* absent_trace,
                       client_config_flags& flags, bool& refused) const;
    // The message's XML element, or null.
    xml_messagep element() const;
};

class workorderp : public refcounter<workorder> {
public:
    workorderp() = default;
    workorderp(workorder* p) : refcounter<workorder>(p) {}
    workorderp(const workorderp& o) = default;
    workorderp& operator=(const workorderp& o) = default;
    ~workorderp() override = default;
};

// ---- element predicates (case-insensitive names and values) ----------------------
class isElement {
public:
    explicit isElement(const ustring& n) : name(n) {}
    bool operator()(const xml_messagep& x) const { return !x.isnull() && x->getcommand() == name; }
    ustring name;
};

class matchesAttrs {
public:
    // Every attribute of attrs present with an equal value (and with exact
    // no other attribute).
    matchesAttrs(const assoc& attrs, bool exact);
    // The same with the attributes of ref.
    matchesAttrs(const xml_messagep& ref, bool exact);
    bool operator()(const xml_messagep& x) const;
    ortle::vector<ustring> names;
    ortle::vector<ustring> values;  // decoded
    bool exact;
};

class isElementWithAttrs {
public:
    isElementWithAttrs(const ustring& n, const matchesAttrs& m) : elem(n), attrs(m) {}
    bool operator()(const xml_messagep& x) const { return elem(x) && attrs(x); }
    isElement elem;
    matchesAttrs attrs;
};

template <typename P>
class inverseFunc {
public:
    explicit inverseFunc(const P& p) : pred(p) {}
    bool operator()(const xml_messagep& x) const { return !pred(x); }
    P pred;
};

template <>
bool workorder::get_list<ustring>(const list_section& secttype, ortle::vector<ustring>& items,
                                  assoc* srcdestmapping) const;
template <>
bool workorder::set_list<ustring>(const list_section& secttype, const ortle::vector<ustring>& items);
