/*
 * Maps the element and attribute enumerations to and from their XML names through two fixed
 * tables. It also wraps a shared XML element with typed getters and setters that address
 * attributes by enumeration value. Names go from enum to text by indexing the tables, and back
 * through maps built on the first value() call. Each constructor ends in checkelement, so the
 * element handle is non-null after construction. get_id and get_pluginname read through
 * describedelement, which looks past a plugin-description wrapper to its first child.
 */
#include "pnclient/pinpid_xml.h"

#include <mutex>

#include "common/log/debug.h"
#include "common/records/direlem.h"
#include "common/strings/stringlist.h"

namespace {

// Indexed by elem::name, so the order must follow the enumeration; the static_asserts below check
// only the count.
const char* const elem_images[] = {"none", "error", "plugin-description", "plugin", "end_of_elem_enum"};

// Indexed by attr::name in enumeration order; entry 2, "interface", is the image of interfaceattr.
const char* const attr_images[] = {
    "none",          "error",       "interface",        "exe",          "usepathexe",
    "scriptexe",     "scriptsubdir", "varsubdir",       "use-clientlogsdir", "desc",
    "version",       "pid",         "pid-ordinal",      "testmode",     "redirect-stdio",
    "opens-controlport", "opens-pluginport", "useuncpath", "rvst",       "localonly",
    "pluginname",    "id",          "enabled",          "flags",        "flagfile",
    "browsedir",     "pid-number",  "pidnum",           "processortype", "osname",
    "osversion",     "appname",     "logbrowse",        "fail-if-nowrapup", "end_of_attr_enum",
};

constexpr int num_elems = sizeof elem_images / sizeof elem_images[0];
constexpr int num_attrs = sizeof attr_images / sizeof attr_images[0];
static_assert(num_elems == pinpid_xml::elem::end_of_elem_enum + 1, "one image per element kind");
static_assert(num_attrs == pinpid_xml::attr::end_of_attr_enum + 1, "one image per attribute");

// One flag per table, so each mapping is built once even when threads race on their first lookup.
std::once_flag elem_mapping_once;
std::once_flag attr_mapping_once;

// Every image of the table with its value, end markers included.
tassoc<ustring, int>* newmapping(const char* const* images, int count) {
    tassoc<ustring, int>* m = new tassoc<ustring, int>(32, true);
    // Values run from 0 to count-1, so "none", "error" and the end markers are entered too;
    // looking up "error" gives error, the same as a miss.
    for (int v = 0; v < count; ++v) m->enter(ustring(images[v]), v);
    return m;
}

int lookupvalue(const tassoc<ustring, int>* m, const ustring& image, int notfound) {
    int v = notfound;
    // On a miss the caller's notfound comes back; on a hit v holds the stored value.
    if (!m->lookup(image, v)) return notfound;
    return v;
}

// A relative path of plain names: nothing that climbs out of the directory
// it is joined to.
bool staysbelow(const ustring& sub) {
    // Called only with a non-empty text, so index 0 is a real character; an absolute path such as
    // "/etc" is refused.
    if (sub.tostr()[0] == '/') return false;
    const stringlist parts = sub.split('/', true);
    for (int i = 0; i < parts.size(); ++i) {
        // A single "." or ".." element refuses the whole path: "logs/../x" fails, while "logs/x"
        // passes.
        if (parts[static_cast<size_t>(i)].is_dot_or_dot_dot()) return false;
    }
    return true;
}

}  // namespace

// ---- names --------------------------------------------------------------------

tassoc<ustring, int>* pinpid_xml::elem::image_mapping = nullptr;
bool pinpid_xml::elem::image_mapping_initialized = false;
tassoc<ustring, int>* pinpid_xml::attr::image_mapping = nullptr;
bool pinpid_xml::attr::image_mapping_initialized = false;

ustring pinpid_xml::elem::image() const {
    const int v = static_cast<int>(elemname);
    // Guards the table index against a value cast in from outside the enumeration.
    if (v < 0 || v >= num_elems) {
        debug::verify(false, "\"pinpid_xml::elem::image() value out of range\" == 0", __FILE__, __LINE__);
        return ustring("unassigned");
    }
    return ustring(elem_images[v]);
}

pinpid_xml::elem::name pinpid_xml::elem::value(const ustring& image) {
    // Two threads asking first must not both fill the map.
    std::call_once(elem_mapping_once, [] {
        image_mapping = newmapping(elem_images, num_elems);
        image_mapping_initialized = true;
    });
    return static_cast<name>(lookupvalue(image_mapping, image, error));
}

ustring pinpid_xml::attr::image() const {
    const int v = static_cast<int>(at);
    if (v < 0 || v >= num_attrs) {
        debug::verify(false, "\"pinpid_xml::attr::image() value out of range\" == 0", __FILE__, __LINE__);
        return ustring("unassigned");
    }
    return ustring(attr_images[v]);
}

pinpid_xml::attr::name pinpid_xml::attr::value(const ustring& image) {
    // The same once-only filling as elem::value, here for the attribute table.
    std::call_once(attr_mapping_once, [] {
        image_mapping = newmapping(attr_images, num_attrs);
        image_mapping_initialized = true;
    });
    return static_cast<name>(lookupvalue(image_mapping, image, error));
}

ustring pinpid_xml::attr2ustr(attr::name a) { return attr(a).image(); }

// ---- construction -------------------------------------------------------------

pinpid_xml::pinpid_xml(const xml_messagep& messp) : xmlp(messp) { checkelement(); }

pinpid_xml::pinpid_xml(const upath& path, const ustring& ext)
    : xmlp(xml_message::read_xmlfile(path.image("/"), ext)) {
    checkelement();
}

pinpid_xml::pinpid_xml(elem e) : xmlp(new xml_message(e.image())) { checkelement(); }

pinpid_xml::pinpid_xml(const fileref& data) : xmlp(new xml_message(data, true, true, true, true)) { checkelement(); }

pinpid_xml::~pinpid_xml() = default;

void pinpid_xml::checkelement() {
    debug::verify(!xmlp.isnull(), "!xmlp.isnull()", __FILE__, __LINE__);
    // Keeps the never-null rule that every getter depends on, since they dereference xmlp without
    // checking.
    if (xmlp.isnull()) xmlp = xml_messagep(new xml_message());
}

// ---- reading ------------------------------------------------------------------

bool pinpid_xml::valid(const elem& name) const {
    if (xmlp.isnull() || !xmlp->valid()) return false;
    // Kind none accepts any sound element, whatever its name.
    if (name.elemname == elem::none) return true;
    // An unknown element name maps to error, so it matches only a request for error.
    return elem::value(xmlp->getcommand()) == name.elemname;
}

bool pinpid_xml::defined(const attr& a) const { return xmlp->defined(a.image()); }

ustring pinpid_xml::getrawstring(const attr& a) const { return xmlp->getrawstring(a.image()); }

ustring pinpid_xml::getstring(const attr& a) const { return xml_message::convert_xmlstring(getrawstring(a)); }

int pinpid_xml::getint(const attr& a) const { return xmlp->getint(a.image()); }

bool pinpid_xml::getbool(const attr& a, bool default_value) const { return xmlp->getbool(a.image(), default_value); }

ustring pinpid_xml::get_exename() const { return getstring(attr::exe); }

ustring pinpid_xml::get_plugin_version() const { return getstring(attr::version); }

ustring pinpid_xml::get_pidstring() const { return getstring(attr::pid); }

ustring pinpid_xml::get_flags() const { return getstring(attr::flags); }

ustring pinpid_xml::get_processortype() const { return getstring(attr::processortype); }

ustring pinpid_xml::get_osname() const { return getstring(attr::osname); }

int pinpid_xml::get_plugin_ordinal() const { return getint(attr::pid_ordinal); }

bool pinpid_xml::get_rvst(bool default_value) const { return getbool(attr::rvst, default_value); }

xml_messagep pinpid_xml::describedelement() const {
    // An element without a name stands for one that could not be read.
    if (xmlp.isnull() || xmlp->getcommand().isempty()) return xml_messagep();
    // An element not named plugin-description describes itself.
    if (xmlp->getcommand() != elem(elem::plugin_description).image()) return xmlp;
    if (xmlp->children.empty()) return xml_messagep();
    // The first child is taken whatever it is called.
    return xmlp->children[0];
}

int pinpid_xml::get_id() const {
    const xml_messagep e = describedelement();
    // -1 tells "no element" apart from a missing id, which getint reads as 0.
    if (e.isnull()) return -1;
    return e->getint(attr(attr::id).image());
}

ustring pinpid_xml::get_pluginname() const {
    const xml_messagep e = describedelement();
    if (e.isnull()) return ustring();
    return xml_message::convert_xmlstring(e->getrawstring(attr(attr::pluginname).image()));
}

ustring pinpid_xml::get_plugin_varsubdir(const ustring& vardir) const {
    // Starts from vardir itself, which is the answer whenever varsubdir is absent, refused, or not
    // an existing directory.
    upath chosen(vardir, upath::kind_unix);
    const ustring sub = getstring(attr::varsubdir);
    if (!sub.isempty()) {
        if (!staysbelow(sub)) {
            debug::msg("pinpid_xml::get_plugin_varsubdir ignores varsubdir '%s': not a directory below '%s'",
                       sub.tostr(), vardir.tostr());
        } else {
            const upath below(vardir / sub, upath::kind_unix);
            // Example: vardir "/var/pn" with varsubdir "cache" gives "/var/pn/cache" only if that
            // directory exists, else "/var/pn".
            if (DIRELEM::querydirectoryexists(below, true)) chosen = below;
        }
    }
    return chosen.image("/");
}

ustring pinpid_xml::simage(const ustring& sep, bool doindent) const { return xmlp->simage(sep, doindent); }

// ---- writing ------------------------------------------------------------------

void pinpid_xml::enter(const attr& a, const ustring& value) { xmlp->enter(a.image(), value); }

// Example: 7 is stored as "7", which getint reads back as 7.
void pinpid_xml::enter(const attr& a, int value) { enter(a, ustring::sprintf("%d", value)); }

// Stored as "1" or "0", which getbool reads back as true or false under either default.
void pinpid_xml::enterb(const attr& a, bool value) { enter(a, ustring(value ? "1" : "0")); }
