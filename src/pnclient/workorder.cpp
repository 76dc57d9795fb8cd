/*
 * Reads a work order control message into a table of sections and turns those sections into client
 * options and path lists. read_sections sorts the root element's children into the sections table
 * by name. Before that, older list names are renamed and an old list is dropped when its current
 * form is also present. Accessors replace or clone whole sections, flag helpers add, remove and
 * search "flag" elements, and list helpers turn "path" elements into strings and back through the
 * at-hex form. parse reads the three lists first, then parserest feeds the flag sections into
 * client_config_flags in a fixed order. Both name tables are built once, on first use, under
 * std::call_once.
 */
#include "pnclient/workorder.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "common/app/client_config_flags.h"
#include "common/containers/tassoc.h"
#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/xml/securesessionticket.h"
#include "pnclient/pinpid_xml.h"
#include "pnclient/snapview_xml.h"

namespace {

using section_type = workorder::section_type;

// Indexed by section type value, so the order must follow the enum. section_type_image reads it
// directly and name_map builds its lookup from it. "end_of_enum" has an entry too, so every value
// from none to end_of_enum has a name.
const char* const section_names[] = {
    "none",       "directives", "catalog",  "browse-from-catalog", "free-form",   "cmd",         "agent_directives",
    "targetlist", "proxyDirectives", "hypervrct", "vmware", "excludelist", "includelist", "storage-plugin",
    "end_of_enum",
};
// Adding a section type without adding its name stops the build here, instead of letting
// section_type_image read past the table.
static_assert(sizeof section_names / sizeof section_names[0] == section_type::end_of_enum + 1,
              "one name per section type");

// Older section names and their current ones, in the order their
// duplicates are looked for.
struct ustring_less {
    // Orders keys with ustring's own operator<, so the map walks the old names in sorted key
    // order.
    bool operator()(const ustring& a, const ustring& b) const { return a < b; }
};
typedef std::map<ustring, ustring, ustring_less> oldnamemap;

// Guards the single build of the old-name map; the map is never deleted and lives until the
// process ends.
std::once_flag oldnames_once;
const oldnamemap* oldnames = nullptr;

// Thread-safe lazy build. The first caller fills the map, and every later caller gets the same map
// without rebuilding it.
const oldnamemap& old_names() {
    std::call_once(oldnames_once, [] {
        oldnamemap* m = new oldnamemap;
        (*m)[ustring("targets")] = ustring("targetlist");
        (*m)[ustring("excludes")] = ustring("excludelist");
        (*m)[ustring("includes")] = ustring("includelist");
        oldnames = m;
    });
    return *oldnames;
}

// Same once-only scheme for the name-to-type table that section_type_value searches.
std::once_flag names_once;
tassoc<ustring, section_type>* names = nullptr;

tassoc<ustring, section_type>& name_map() {
    std::call_once(names_once, [] {
        // Every name in section_names is entered, "none" and "end_of_enum" included. A name
        // outside the table is therefore the only lookup that fails.
        tassoc<ustring, section_type>* m = new tassoc<ustring, section_type>(32, true);
        for (int v = section_type::none; v <= section_type::end_of_enum; ++v)
            m->enter(ustring(section_names[v]), section_type(v));
        names = m;
    });
    return *names;
}

// Attribute and value names shared by the flag, path and list code below.
const ustring name_attr("name");
const ustring value_attr("value");
const ustring type_attr("type");
const ustring pidnum_attr("pidnum");
const ustring saveas_attr("saveas");
const ustring password_type("password");
// Printed in debug traces in place of a value whose flag is typed as a password.
const ustring password_mask("****");

ustring decoded(const xml_messagep& x, const ustring& key) { return x->getstring(key); }

// True only for a non-null element whose "type" attribute equals "password" exactly. A missing
// type attribute means the value is traced as is.
bool is_password_flag(const xml_messagep& x) {
    return !x.isnull() && x->defined(type_attr) && decoded(x, type_attr) == password_type;
}

// The search of one section behind both getflag forms; found tells a match
// with an empty value from no match.
ustring find_flag(const xml_messagep& section, const ustring& flagname, int pidnum, uapp::toolnames tool,
                  bool& found) {
    // The loop does not stop at the first match, so the last matching element decides the result.
    // Two flags "x" with values 1 and then 2 give 2.
    ustring result;
    found = false;
    if (section.isnull()) return result;
    const xml_messagev items = section->children;
    // With a tool given, a second spelling "[T]name" is also accepted, where T is the tool's
    // image. With tool_all or lower, only the plain name matches.
    const ustring toolname =
        tool > uapp::tool_all ? ustring::sprintf("[%s]%s", uapp::image(tool).tostr(), flagname.tostr()) : ustring();
    for (const xml_messagep& e : items) {
        if (e.isnull()) continue;
        // A caller pidnum of 0 disables the filter. Otherwise an element with pidnum 0, or no
        // pidnum, applies to every plug-in, and one with a different nonzero pidnum is skipped.
        if (pidnum != 0 && e->defined(pidnum_attr)) {
            const int p = e->ilookup(pidnum_attr);
            if (p != 0 && p != pidnum) continue;
        }
        const ustring name = decoded(e, name_attr);
        const bool plain = name == flagname;
        // Skips the element unless its name is the plain flag name or, when a tool was given, the
        // tool-qualified name.
        if (!plain && (toolname.isempty() || !(name == toolname))) continue;
        const ustring value = decoded(e, value_attr);
        // Traces whichever spelling matched, and masks the value when the element is typed as a
        // password.
        debug::msg("workorder::getflag found --%s=%s", (plain ? flagname : toolname).tostr(),
                   is_password_flag(e) ? password_mask.tostr() : value.tostr());
        result = value;
        found = true;
    }
    return result;
}

// The element's text with entities decoded; "" without text.
ustring element_text(const xml_messagep& x) {
    // A null element or one without a value gives "" instead of failing.
    if (x.isnull() || x->getvalue().isnull()) return ustring("");
    ustring raw;
    x->getvalue().getdata(raw);
    // Entities in the raw text are decoded before callers split it into lines.
    return xml_message::convert_xmlstring(raw);
}

}  // namespace

// Named section constants. flags_section and list_section tag which helpers accept each one.
// hypervrct, vmware, storage_plugin and end_of_enum are plain section types.
const workorder::flags_section workorder::none(section_type::none);
const workorder::flags_section workorder::directives(section_type::directives);
const workorder::flags_section workorder::catalog(section_type::catalog);
const workorder::flags_section workorder::browse_from_catalog(section_type::browse_from_catalog);
const workorder::flags_section workorder::freeform(section_type::freeform);
const workorder::flags_section workorder::cmd(section_type::cmd);
const workorder::flags_section workorder::agent_directives(section_type::agent_directives);
const workorder::list_section workorder::targetlist(section_type::targetlist);
const workorder::flags_section workorder::proxydirectives(section_type::proxydirectives);
const workorder::section_type workorder::hypervrct(section_type::hypervrct);
const workorder::section_type workorder::vmware(section_type::vmware);
const workorder::list_section workorder::excludelist(section_type::excludelist);
const workorder::list_section workorder::includelist(section_type::includelist);
const workorder::section_type workorder::storage_plugin(section_type::storage_plugin);
const workorder::section_type workorder::end_of_enum(section_type::end_of_enum);

// ---- construction and state -------------------------------------------------------

workorder::workorder(const ctl_messagep& m) : mess(m), iserror(false) { read_sections(); }

// Builds a new message of type tp carrying pid and wid. No sections are read, so the table starts
// empty until sections are set or flags added.
workorder::workorder(ctl_message::type tp, const pidtype& pid, const widtype& wid)
    : mess(new ctl_message(tp)), iserror(false) {
    mess->enterpid(pid);
    mess->enterwid(wid);
    mess->getkey();
}

workorder::~workorder() = default;

// The root XML element of the message, or null when there is no message.
xml_messagep workorder::element() const { return mess.isnull() ? xml_messagep() : mess->mess; }

void workorder::read_sections() {
    const xml_messagep root = element();
    // A missing root sets iserror, which makes parserest return parse_unreadable without touching
    // the options.
    if (root.isnull()) {
        iserror = true;
        debug::msg("workorder::read_sections unable to read sections");
        return;
    }
    // A message may carry both forms of a list; the current one wins.
    for (const auto& names : old_names()) {
        const xml_messagep old = root->getchild(names.first);
        if (old.isnull() || root->getchild(names.second).isnull()) continue;
        auto at = std::find(root->children.begin(), root->children.end(), old);
        if (at != root->children.end()) root->children.erase(at);
    }
    // The loop walks a snapshot of the root's children.
    const xml_messagev children = root->children;
    for (const xml_messagep& child : children) {
        // Null or invalid children come back null and are skipped silently, apart from the trace
        // in convert_deprecated_xml.
        const xml_messagep converted = convert_deprecated_xml(child);
        if (converted.isnull()) continue;
        // A name missing from the table maps to none. A type isvalid rejects is warned about and
        // dropped.
        const section_type v(section_type_value(converted->getcommand()));
        // When two children share a section name, the later one replaces the earlier.
        if (v.isvalid())
            sections[v] = converted;
        else if (Out != nullptr)
            Out->msg(SEV_WARN, "<6788>Found unknown section '%s' in workorder, ignoring",
                     converted->getcommand().tostr());
    }
}

// Reports an error when reading failed, or when the root is missing or not valid.
bool workorder::has_error() const {
    const xml_messagep root = element();
    return iserror || root.isnull() || !root->valid();
}

// The checks run in turn and a later failure overwrites an earlier code. An unparsable root that
// also lacks a CID returns WO_ERROR_BAD_CID. Only the first failing id check among CID, WID and
// PID applies. With every check passing, the result is 0 and "Success".
int workorder::check(ustring& errdesc) const {
    debug::msg("workorder::check begin");
    errdesc = ustring("Success");
    int code = 0;
    const xml_messagep root = element();
    if (root.isnull() || !root->valid()) {
        if (Out != nullptr) Out->msg(SEV_ERR, "<5229>Unable to parse workorder.");
        errdesc = ustring("Unable to parse workorder");
        code = WO_ERROR_INVALID_MESSAGE;
    }
    if (!mess.isnull()) {
        const cidtype cid = mess->getcid();
        const widtype wid = mess->getwid();
        const pidtype pid = mess->getpid();
        // An absent plug-in id reads back as number 0 without a name.
        const bool nopid = pid.isempty() || (pid.name().isempty() && pid.number() == 0);
        if (cid.isempty()) {
            if (Out != nullptr) Out->msg(SEV_ERR, "<5462>Error in workorder message - missing CID.");
            errdesc = ustring("Missing/Invalid CID");
            code = WO_ERROR_BAD_CID;
        } else if (wid.isempty()) {
            if (Out != nullptr) Out->msg(SEV_ERR, "<5202>Error in workorder message - missing WID.");
            errdesc = ustring("Missing/Invalid WID");
            code = WO_ERROR_BAD_WID;
        } else if (nopid) {
            if (Out != nullptr)
                Out->msg(SEV_ERR, "<5463>Error in workorder %s message - missing PID.", pid.imagex().tostr());
            errdesc = ustring("Missing PID");
            code = WO_ERROR_BAD_PID;
        } else if (pid.name() == ustring(" NODATA ")) {
            if (Out != nullptr) {
                Out->msg(SEV_ERR, "<5785>Workorder %s message - invalid PID '%s'.", wid.image(true).tostr(),
                         pid.imagex().tostr());
                Out->msg(SEV_WARN,
                         "<5786>Please check that this client has a plugin installed to handle the workorder "
                         "dataset.");
            }
            errdesc = ustring("Invalid PID");
            code = WO_ERROR_BAD_PID;
        }
    }
    debug::msg("workorder::check returns errnum:%d errdesc:%s", code, errdesc.tostr());
    return code;
}

// ---- sections -----------------------------------------------------------------

ustring workorder::section_type_image(const section_type& secttype) {
    // Values outside none..end_of_enum give "unassigned" instead of indexing outside
    // section_names; 99, for example, traces and returns "unassigned".
    const int v = secttype;
    if (v < section_type::none || v > section_type::end_of_enum) {
        debug::msg("workorder::section_type_image() value %d out of range", v);
        return ustring("unassigned");
    }
    return ustring(section_names[v]);
}

// An unknown or empty name yields none, so callers cannot tell an unknown name from a literal
// "none".
workorder::section_type::section_t workorder::section_type_value(const ustring& sectstr) {
    section_type v;
    if (!name_map().lookup(sectstr, v)) return section_type::none;
    return v.mysect;
}

// An invalid type gives null. A valid type may still give null when the message had no such
// section.
xml_messagep workorder::get_section(const section_type& secttype) const {
    if (!secttype.isvalid()) {
        debug::msg("workorder::get_section(%d) Unknown section type specified", static_cast<int>(secttype));
        return xml_messagep();
    }
    return sections[secttype];
}

// The result tells whether a section was replaced, not whether the call succeeded. It is false
// both when the call is rejected and when the section is set for the first time.
bool workorder::set_section(const section_type& secttype, xml_messagep xmlsectp, bool debuglog_on_already_exists) {
    const int v = secttype;
    if (!secttype.isvalid()) {
        debug::msg("workorder::set_section(%d) Unknown section type specified", v);
        return false;
    }
    if (xmlsectp.isnull()) return false;
    const ustring& name = xmlsectp->getcommand();
    // The element's name must be the canonical name of the type. Old names are not in the table,
    // so an element named "targets" cannot be set as targetlist.
    if (section_type_value(name) != secttype.mysect || !(name == section_type_image(secttype))) {
        debug::msg("workorder::set_section(%d) secttype != %s", v, name.tostr());
        return false;
    }
    const bool existed = !sections[v].isnull();
    if (existed && debuglog_on_already_exists)
        debug::msg("workorder::set_section(%d) Section '%s' already existed", v, section_type_image(secttype).tostr());
    // The element is stored as given, replacing any earlier section of that type.
    sections[v] = xmlsectp;
    return existed;
}

// Returns a clone, not the stored element.
xml_messagep workorder::get_vmware_section() const {
    const xml_messagep s = sections[vmware];
    return s.isnull() ? s : s->clone(true);
}

xml_messagep workorder::get_hypervrctextents_section() const {
    const xml_messagep s = sections[hypervrct];
    return s.isnull() ? s : s->clone(true);
}

bool workorder::set_vmware_section(const xml_messagep& xml) { return set_section(vmware, xml, true); }

bool workorder::set_hypervrctextents_section(const xml_messagep& xml) { return set_section(hypervrct, xml, true); }

// Replaces the list with an empty element of the same name, so the section exists but holds no
// paths.
void workorder::clear_list(const list_section& secttype) {
    set_section(secttype, xml_messagep(new xml_message(section_type_image(secttype))), true);
}

void workorder::clear_flags_section(const flags_section& secttype) {
    set_section(secttype, xml_messagep(new xml_message(section_type_image(secttype))), true);
}

// Appends, in this order, the seven sections that hold flags; out is not cleared first. removeflag
// walks exactly these sections.
void workorder::get_flags_sections(std::vector<const flags_section*>& out) {
    out.push_back(&directives);
    out.push_back(&proxydirectives);
    out.push_back(&browse_from_catalog);
    out.push_back(&catalog);
    out.push_back(&freeform);
    out.push_back(&cmd);
    out.push_back(&agent_directives);
}

// Replaces targetlist with a list holding only the view, or an empty list when the view is null.
// get_list then refuses a targetlist that holds a view.
bool workorder::set_snapview(const snapview_xml& snapxml) {
    xml_messagep list(new xml_message(section_type_image(targetlist)));
    const xml_messagep view = snapxml.get_xmlp();
    if (!view.isnull()) list->children.push_back(view);
    return set_section(targetlist, list, true);
}

// Renders the view with newline separators. A missing list or view gives "".
ustring workorder::get_snapview() const {
    const xml_messagep list = sections[targetlist];
    if (list.isnull()) return ustring("");
    const xml_messagep view = list->getchild(ustring("view"));
    return view.isnull() ? ustring("") : view->simage(ustring("\n"), true);
}

// ---- lists ---------------------------------------------------------------------

ustring workorder::decode_path(const ustring& text) {
    // With this debug bit set, paths are used exactly as stored, with no at-hex decoding.
    if ((debug::xflag[15] & 0x800) != 0) return text;
    return xml_message::fromathexat(text, '@');
}

// Appends to items without clearing it, and returns true even when the section is empty. A saveas
// attribute adds a source-to-destination entry keyed by the decoded name.
template <>
bool workorder::get_list<ustring>(const list_section& secttype, ortle::vector<ustring>& items,
                                  assoc* srcdestmapping) const {
    const xml_messagep section = get_section(secttype);
    if (section.isnull()) return false;
    // A targetlist holding a view is not a path list, so nothing is read and false is returned.
    if (secttype == targetlist && !section->getchild(ustring("view")).isnull()) {
        debug::msg("workorder::get_list requested targetlist but workorder contains snapview!");
        return false;
    }
    const xml_messagev children = section->children;
    for (const xml_messagep& child : children) {
        if (child.isnull()) continue;
        const ustring name = decode_path(decoded(child, name_attr));
        if (srcdestmapping != nullptr && child->defined(saveas_attr))
            srcdestmapping->enter(name, decode_path(decoded(child, saveas_attr)));
        items.push_back(name);
    }
    return true;
}

template <>
bool workorder::set_list<ustring>(const list_section& secttype, const ortle::vector<ustring>& items) {
    xml_messagep list(new xml_message(section_type_image(secttype)));
    // A name that looks like the at-hex form would be decoded when read:
    // such a name is written in that form so that it reads back as given.
    for (const ustring& item : items)
        list->children.push_back(xmlpath(decode_path(item).equal(item) ? item : xml_message::toathexat(item, '@')));
    return set_section(secttype, list, true);
}

// A "path" element whose name attribute holds the name, written exactly as given.
xml_messagep workorder::xmlpath(const ustring& name) {
    xml_messagep p(new xml_message(ustring("path")));
    p->enter(name_attr, name);
    return p;
}

// Matches any target whose name contains vmname followed by "/<" anywhere in it. For each match,
// every non-empty "path" attribute of its children is collected. True when at least one disk path
// was added.
bool workorder::get_partial_disk_of_vm(ustring& vmname, stringlist& targetDisks) {
    const xml_messagep list = sections[targetlist];
    if (list.isnull()) return false;
    const std::string needle = vmname.tostdstr() + "/<";
    bool found = false;
    const xml_messagev targets = list->children;
    for (const xml_messagep& target : targets) {
        if (target.isnull()) continue;
        if (decoded(target, name_attr).tostdstr().find(needle) == std::string::npos) continue;
        for (const xml_messagep& disk : target->children) {
            if (disk.isnull()) continue;
            const ustring path = decoded(disk, ustring("path"));
            if (path.isempty()) continue;
            targetDisks.push_back(path);
            found = true;
        }
    }
    return found;
}

// True when any target element has children, meaning disks were chosen for it.
bool workorder::has_partial_disc_for_backup() {
    const xml_messagep list = sections[targetlist];
    if (list.isnull()) return false;
    for (const xml_messagep& target : list->children)
        if (!target.isnull() && !target->children.empty()) return true;
    return false;
}

// Names not in the old-name map are returned unchanged. An old list becomes its current name. A
// "targets" list holding a view is cloned whole under the new name. Otherwise its text is split
// into lines, and each line becomes a "path" element.
xml_messagep workorder::convert_deprecated_xml(xml_messagep orig) {
    if (orig.isnull() || !orig->valid()) {
        debug::msg("workorder::convert_deprecated_xml null or invalid section encountered");
        return xml_messagep();
    }
    const oldnamemap& olds = old_names();
    const auto found = olds.find(orig->getcommand());
    if (found == olds.end()) return orig;
    const ustring& newname = found->second;
    debug::msg("workorder::convert_deprecated_xml %s=>%s", found->first.tostr(), newname.tostr());
    xml_messagep converted(new xml_message(newname));
    if (newname == ustring("targetlist") && !orig->getchild(ustring("view")).isnull())
        return orig->clone(converted, true);
    stringlist paths;
    convert_value(orig, paths, ustring("convert_deprecated_xml:") + found->first);
    for (int i = 0; i < paths.size(); ++i) converted->children.push_back(xmlpath(paths[static_cast<size_t>(i)]));
    return converted;
}

// Splits on '\n' and skips lines made only of spaces; each kept line is at-hex decoded. "a\n\nb"
// gives a and b. A trailing "\n" leaves an empty last piece, which is also skipped. Tabs and '\r'
// count as content. Always true.
bool workorder::convert_value(fileref data, stringlist& list, const ustring& dbmsg) {
    debug::msg("workorder::convert_value '%s'", dbmsg.tostr());
    ustring text;
    if (!data.isnull()) data.getdata(text);
    const std::string all = text.tostdstr();
    size_t from = 0;
    // Using <= lets the piece after the last newline be read, even when it is empty.
    while (from <= all.size()) {
        size_t to = all.find('\n', from);
        if (to == std::string::npos) to = all.size();
        const ustring line(all.substr(from, to - from));
        if (!isspaces(line)) list.push_back(decode_path(line));
        from = to + 1;
    }
    return true;
}

// A null element gives false and leaves list untouched; otherwise its decoded text is split as
// above.
bool workorder::convert_value(xml_messagep m, stringlist& list, const ustring& dbmsg) {
    if (m.isnull()) {
        debug::msg("workorder::convert_value null message in workorder::convert_value '%s'", dbmsg.tostr());
        return false;
    }
    fileref text;
    text.initmem(element_text(m));
    return convert_value(text, list, dbmsg);
}

// Only the space character counts as blank, and an empty string counts as blank.
bool workorder::isspaces(ustring x) {
    const char* s = x.tostr();
    for (int i = 0; i < x.bytelength(); ++i)
        if (s[i] != ' ') return false;
    return true;
}

// ---- flags ---------------------------------------------------------------------

bool workorder::addflag(const section_type& secttype, const ustring& flagname, const ustring& flagvalue, int pidnum,
                        const ustring& flagtype) {
    // Creates the section when absent and appends a new flag without removing an existing one.
    // Because find_flag keeps the last match, the newest flag of a name wins. The type defaults to
    // "string", and pidnum is written only when positive.
    if (!secttype.isvalid()) {
        debug::msg("workorder::addflag(%d) Unknown section type specified", static_cast<int>(secttype));
        return false;
    }
    xml_messagep& section = sections[secttype];
    if (section.isnull()) section = new xml_message(section_type_image(secttype));
    xml_messagep flag(new xml_message(ustring("flag")));
    flag->enter(name_attr, flagname);
    flag->enter(value_attr, flagvalue);
    flag->enter(type_attr, flagtype.isempty() ? ustring("string") : flagtype);
    if (pidnum > 0) flag->enter(pidnum_attr, pidnum);
    section->children.push_back(flag);
    return true;
}

bool workorder::addflag(const ustring& flagname, const ustring& flagvalue, int pidnum, const ustring& flagtype) {
    return addflag(agent_directives, flagname, flagvalue, pidnum, flagtype);
}

bool workorder::addproxydirective(const ustring& flagname, const ustring& flagvalue, int pidnum,
                                  const ustring& flagtype) {
    return addflag(proxydirectives, flagname, flagvalue, pidnum, flagtype);
}

// Typed as a password, so traces of getflag print the mask instead of the token.
bool workorder::addvsrauthtokenflag(const ustring& flagvalue) {
    return addflag(directives, ustring("vsr-auth-token-key"), flagvalue, 0, password_type);
}

// Removes every flag of that name from all seven flags sections. True when at least one was
// removed.
bool workorder::removeflag(const ustring& flagname) {
    if (flagname.isempty()) {
        debug::msg("workorder::removeflag empty flagname given");
        return false;
    }
    std::vector<const flags_section*> all;
    get_flags_sections(all);
    bool removed = false;
    for (const flags_section* s : all) {
        const xml_messagep& section = sections[*s];
        if (section.isnull()) continue;
        xml_messagev& items = section->children;
        const size_t before = items.size();
        items.erase(std::remove_if(items.begin(), items.end(),
                                   [&](const xml_messagep& e) {
                                       return !e.isnull() && e->defined(name_attr) && decoded(e, name_attr) == flagname;
                                   }),
                    items.end());
        if (items.size() != before) removed = true;
    }
    return removed;
}

// Only elements named "flag" count. none is rejected because it names no section.
bool workorder::has_flag(const flags_section& secttype, const ustring& flagname) {
    if (secttype == none) {
        debug::msg("workorder::has_flag secttype is none but must be a specific value");
        return false;
    }
    const xml_messagep section = get_section(secttype);
    if (section.isnull()) return false;
    for (const xml_messagep& e : section->children)
        if (!e.isnull() && isElement(ustring("flag"))(e) && decoded(e, name_attr) == flagname) return true;
    return false;
}

ustring workorder::getflag(const ustring& flagname, int pidnum, const flags_section& secttype,
                           uapp::toolnames tool) const {
    if (flagname.isempty()) return ustring("");
    bool found = false;
    // With no section named, agent_directives, free-form, catalog and directives are tried in that
    // order. The first section holding the flag wins, even with an empty value. If the flag is in
    // both catalog and directives, the catalog value is returned.
    if (secttype == none) {
        for (const section_type* s : {&static_cast<const section_type&>(agent_directives),
                                      &static_cast<const section_type&>(freeform),
                                      &static_cast<const section_type&>(catalog),
                                      &static_cast<const section_type&>(directives)}) {
            const ustring value = find_flag(sections[*s], flagname, pidnum, tool, found);
            if (found) return value;
        }
        return ustring();
    }
    debug::msg("workorder::getflag from section %s", section_type_image(secttype).tostr());
    return find_flag(get_section(secttype), flagname, pidnum, tool, found);
}

// The same search over any section element the caller holds, for example one taken out of another
// work order.
ustring workorder::getflag(xml_messagep xml_section, const ustring& flagname, int pidnum, uapp::toolnames tool) {
    bool found = false;
    return find_flag(xml_section, flagname, pidnum, tool, found);
}

// ---- session ticket ------------------------------------------------------------

ustring workorder::get_sessionticket() const { return mess.isnull() ? ustring("") : mess->get_ticket(); }

namespace {

// The tag is compared from the ticket's second byte on. The ticket must be longer than the tag, so
// a ticket equal to the tag alone is not secure.
bool is_secure_ticket(const ustring& ticket) {
    static const ustring tag("secure_st_connection");
    return ticket.bytelength() > tag.bytelength() && ticket.substr(1, tag.bytelength()).equal(tag);
}

}  // namespace

// -1 when there is no ticket or the secure ticket's XML is invalid, 1 for a plain ticket, and
// otherwise the secure ticket's own version.
int workorder::get_session_ticket_version() const {
    const ustring ticket = get_sessionticket();
    if (ticket.isempty()) return -1;
    if (!is_secure_ticket(ticket)) return 1;
    const securesessionticket secure(ticket);
    if (!secure.isxmlvalid()) {
        debug::msg("workorder::get_session_ticket_version invalid XML session ticket");
        return -1;
    }
    return static_cast<int>(secure.getversion());
}

// A secure ticket answers only the id attribute, printed in decimal. Any other attribute, or
// invalid XML, gives "". A plain ticket is parsed as XML and the attribute is looked up by its
// image.
ustring workorder::get_sessionticket_attr(ctl_message::attr attr) const {
    const ustring ticket = get_sessionticket();
    if (ticket.isempty()) return ustring("");
    if (is_secure_ticket(ticket)) {
        if (attr != ctl_message::attr::id) {
            debug::msg("workorder::get_sessionticket_attr unable to find '%s' in the secure session ticket",
                       attr.image().tostr());
            return ustring("");
        }
        const securesessionticket secure(ticket);
        if (!secure.isxmlvalid()) {
            debug::msg("workorder::get_sessionticket_attr invalid XML session ticket");
            return ustring("");
        }
        return ustring::sprintf("%llu", static_cast<unsigned long long>(secure.getsessionid()));
    }
    const xml_message plain(ticket, true, true, true, false);
    const ustring name = attr.image();
    if (!plain.valid() || !plain.defined(name)) return ustring("");
    return plain.getstring(name);
}

// ---- applying to the options -------------------------------------------------------

bool workorder::parsexmlflags(xml_messagep m, int thispidnum, const ustring& dbmsg, client_config_flags& flags) {
    if (m.isnull()) {
        debug::msg("workorder::parsexmlflags null message for '%s'", dbmsg.tostr());
        return false;
    }
    debug::msg("workorder::parsexmlflags '%s'", dbmsg.tostr());
    return flags.parsexml(m->children, thispidnum, dbmsg);
}

// A section is ignored when its canonical name appears exactly in ignore_workorder_section. An
// info message is written once and true is returned.
bool workorder::check_ignore_section(const client_config_flags& flags, const section_type& secttype) const {
    const ustring name = section_type_image(secttype);
    for (int i = 0; i < flags.ignore_workorder_section.size(); ++i) {
        if (!(flags.ignore_workorder_section[static_cast<size_t>(i)] == name)) continue;
        if (Out != nullptr) Out->msg(SEV_INFO, "<7263>Ignoring section '%s' in workorder", name.tostr());
        return true;
    }
    return false;
}

// An absent section still goes through parsexmlflags, which only traces on null. refused is
// therefore set only when a present section had a flag the options refused.
void workorder::apply_section(const flags_section& secttype, int thispidnum, const char* label,
                              const char* absent_trace, client_config_flags& flags, bool& refused) const {
    const xml_messagep section = sections[secttype];
    if (section.isnull()) {
        parsexmlflags(section, thispidnum, ustring(label), flags);
        debug::msg("%s", absent_trace);
        return;
    }
    if (!parsexmlflags(section, thispidnum, ustring(label), flags)) {
        debug::msg("workorder::parse(): a flag of <%s> was refused", section_type_image(secttype).tostr());
        refused = true;
    }
}

// Sections are applied in this order: directives, proxy directives, the browse catalog, catalog,
// free-form, cmd, agent directives. Any refusal outside the two catalogs makes the result
// parse_refused. Refusals inside them only set tolerated.
int workorder::parserest(int thispidnum, client_config_flags& flags) const {
    if (iserror) {
        debug::msg("workorder::parse unable to parse workorder");
        return parse_unreadable;
    }
    bool refused = false;
    // A catalog setting the options refuse does not fail the job.
    bool tolerated = false;
    if (!check_ignore_section(flags, directives))
        apply_section(directives, thispidnum, "workorder directives", "workorder::parse(): Unable to parse <directives>",
                      flags, refused);
    if (!check_ignore_section(flags, proxydirectives)) {
        const int kind = pidtype(thispidnum).kind();
        // Proxy directives are applied only for these plug-in kinds; for every other kind they are
        // skipped without a trace.
        if (kind == 16 || kind == 19 || kind == 35 || kind == 39 || kind == 42)
            apply_section(proxydirectives, thispidnum, "workorder proxydirectives",
                          "workorder::parse(): Unable to parse <proxyDirectives>", flags, refused);
    }
    // exit_on_error is switched off while the catalogs and cmd are parsed, and restored after each
    // of them. This keeps a bad value there from ending the process.
    const bool keep_exit = flags.exit_on_error;
    // The browse catalog is read only when this debug bit is set.
    if ((debug::xflag[20] & 0x40000) != 0 && !check_ignore_section(flags, browse_from_catalog)) {
        flags.exit_on_error = false;
        apply_section(browse_from_catalog, thispidnum, "workorder browse catalog",
                      "workorder::parse(): Unable to parse <browse-from-catalog>", flags, tolerated);
        flags.exit_on_error = keep_exit;
    }
    if (!check_ignore_section(flags, catalog)) {
        flags.exit_on_error = false;
        apply_section(catalog, thispidnum, "workorder catalog", "workorder::parse(): Unable to parse <catalog>", flags,
                      tolerated);
        flags.exit_on_error = keep_exit;
    }
    if (!check_ignore_section(flags, freeform))
        apply_section(freeform, thispidnum, "workorder free-form", "workorder::parse(): Unable to parse <free-form>",
                      flags, refused);
    if (!check_ignore_section(flags, cmd) && !sections[cmd].isnull()) {
        // The cmd text is decoded, trailing newlines are removed, and it is parsed as option words
        // split at blanks.
        std::string words = element_text(sections[cmd]).tostdstr();
        while (!words.empty() && words.back() == '\n') words.pop_back();
        // Option words from a peer fail the job, never the process.
        flags.exit_on_error = false;
        // parsestring gives no result here, so a refusal is found by a change in errorcount.
        const int before = flags.errorcount;
        flags.parsestring(ustring(words), ' ');
        if (flags.errorcount != before) {
            debug::msg("workorder::parse(): a flag of <cmd> was refused");
            refused = true;
        }
        flags.exit_on_error = keep_exit;
    }
    // An absent agent_directives section is skipped without a trace, unlike the sections handled
    // by apply_section.
    if (!check_ignore_section(flags, agent_directives) && !sections[agent_directives].isnull() &&
        !parsexmlflags(sections[agent_directives], thispidnum, ustring("workorder agent directives"), flags)) {
        debug::msg("workorder::parse(): a flag of <agent_directives> was refused");
        refused = true;
    }
    // The message's session id, when present, is copied into worktickethash.
    if (!mess.isnull() && mess->defined(ctl_message::attr::sessionid))
        flags.worktickethash = mess->getstring(ctl_message::attr::sessionid);
    return refused ? parse_refused : 0;
}

// The lists are read before the options, and targetlist also fills srcdstlist. The items are
// appended to the caller's lists after parserest, whatever its result, so an unreadable or refused
// work order still returns them.
int workorder::parse(int thispidnum, stringlist& targets, stringlist& excludes, stringlist& includes,
                     client_config_flags& flags) const {
    ortle::vector<ustring> t, e, i;
    if (!check_ignore_section(flags, targetlist) && !sections[targetlist].isnull())
        get_list<ustring>(targetlist, t, &flags.srcdstlist);
    if (!check_ignore_section(flags, excludelist) && !sections[excludelist].isnull())
        get_list<ustring>(excludelist, e, nullptr);
    if (!check_ignore_section(flags, includelist) && !sections[includelist].isnull())
        get_list<ustring>(includelist, i, nullptr);
    const int result = parserest(thispidnum, flags);
    for (const ustring& s : t) targets.push_back(s);
    for (const ustring& s : e) excludes.push_back(s);
    for (const ustring& s : i) includes.push_back(s);
    return result;
}

// Starts from "pntar" and ordinal 1. These stay unless a valid description gives a non-empty plain
// program name.
void workorder::get_storageplugin_info(ustring& exename, int& ordinal) const {
    exename = ustring("pntar");
    ordinal = 1;
    const xml_messagep section = sections[storage_plugin];
    if (section.isnull()) return;
    // The description is the section's first child, or the section itself
    // carrying the description's attributes.
    xml_messagep described;
    if (!section->children.empty() && !section->children.front().isnull() &&
        section->children.front()->getcommand() == ustring("plugin-description"))
        described = section->children.front();
    else
        described = section->clone(xml_messagep(new xml_message(ustring("plugin-description"))), false);
    const pinpid_xml description(described);
    if (!description.valid(pinpid_xml::elem::plugin_description)) return;
    const ustring exe = description.get_exename();
    if (exe.isempty()) return;
    // The engine is started from the install tree by name: a path would let
    // a work order start any program.
    if (exe.has_dirseps() || exe.is_dot_or_dot_dot()) {
        if (Out != nullptr)
            Out->msg(SEV_WARN, "Ignoring storage plug-in program '%s' of the workorder: not a program name",
                     exe.tostr());
        return;
    }
    exename = exe;
    // The ordinal is taken only together with an accepted program name.
    ordinal = description.get_plugin_ordinal();
}
