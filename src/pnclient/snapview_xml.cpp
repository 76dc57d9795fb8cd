/*
 * Holds a "view" XML element whose children are "file" or "dir" entries, built from view
 * attributes or parsed from a string or a file. Each entry carries an account, a label number and
 * a full name, and may carry a hextime, an internal flag and a saveas name, which may not contain
 * directory separators; that rule is checked both when adding and when reading. Readers give -1,
 * null or false unless the element is valid and its command is "view". Helpers at the end escape
 * NDMP volume names so that "/" and "_" become "_2F" and "_5F", and undo that.
 */
#include "pnclient/snapview_xml.h"

#include "common/files/upath.h"
#include "common/log/debug.h"
#include "common/log/output.h"
#include "pnclient/ctl_message.h"

namespace {

// The view's trace lines share the control messages' switch.
bool tracing() { return ctl_message_trace(); }

const char* const bad_saveas = "<10990>Invalid value for saveas '%s', it may not contain dirseps";

// Reports the offending name through Out, and prints nothing when there is no Out.
void report_bad_saveas(const ustring& saveas) {
    if (Out != nullptr) Out->msg(SEV_ERR, bad_saveas, saveas.tostr());
}

// The decoded text of an attribute; false (text untouched) when absent.
bool decoded(const xml_messagep& x, const char* name, ustring& text) {
    const ustring key(name);
    if (!x->defined(key)) return false;
    // The raw attribute text is decoded from its XML form.
    text = xml_message::convert_xmlstring(x->getrawstring(key));
    return true;
}

}  // namespace

// ---- construction -------------------------------------------------------------

snapview_xml::snapview_xml(const ustring& saveacnt, int expires, const ustring& server, const ustring& savelabel,
                           bool allowmixedbackups)
    : xmlp(new xml_message(ustring("view"))) {
    // Each view attribute is written only when given: an empty string or a negative expiry is left
    // out, and allowmixedbackups is written as "1" only when true.
    if (!saveacnt.isempty()) xmlp->enter(ustring("saveacnt"), saveacnt);
    if (expires >= 0) xmlp->enter(ustring("expires"), expires);
    if (!server.isempty()) xmlp->enter(ustring("server"), server);
    if (!savelabel.isempty()) xmlp->enter(ustring("savelabel"), savelabel);
    if (allowmixedbackups) xmlp->enter(ustring("allowmixedbackups"), ustring("1"));
}

snapview_xml::snapview_xml(const ustring& flag_string) {
    if (tracing()) debug::msg("snapview_xml::snapview_xml('%s')\n", flag_string.tostr());
    // An empty string leaves the element null, so valid() is false and every reader refuses.
    if (flag_string.isempty()) return;
    // Text that looks like a view element is parsed in place; once that element exists, the file
    // read below is skipped even if parsing found nothing.
    if (xml_message::isxml(flag_string, ustring("view"))) {
        xmlp = new xml_message(ustring("view"));
        if (tracing()) debug::msg("snapview_xml::snapview_xml string parse\n");
        xmlp->parse(flag_string);
    }
    if (xmlp.isnull()) {
        if (tracing()) debug::msg("snapview_xml::snapview_xml file parse\n");
        // Anything else is taken as the path of a file to read.
        xmlp = xml_message::read_xmlfile(flag_string, ustring("backview xml"));
    }
    // Printed whether or not the parse produced a valid view.
    if (Out != nullptr) Out->msg(SEV_INFO, "<7251>Done PARSING xmlfile");
}

snapview_xml::~snapview_xml() {
    if (tracing()) debug::msg("snapview_xml::~snapview_xml() %d", xmlp.isnull() ? 1 : 0);
}

// ---- reading ------------------------------------------------------------------

bool snapview_xml::valid() const {
    // The command is compared in lower case, so "VIEW" is accepted too.
    return !xmlp.isnull() && xmlp->valid() && xmlp->getcommand().lower().equal(ustring("view"));
}

int snapview_xml::entry_count() const {
    if (!valid()) return -1;
    // The child count must fit the int returned.
    PN_VERIFY(xmlp->children.size() <= 2147483647);
    return static_cast<int>(xmlp->children.size());
}

xml_messagep snapview_xml::get_entry(int index) const {
    // An invalid view counts -1 entries, so every index is out of range and a null entry comes
    // back.
    if (index < 0 || index >= entry_count()) return xml_messagep();
    return xmlp->children[static_cast<size_t>(index)];
}

bool snapview_xml::get_entry(int index, bool& isfile, ustring& acnt, int& labelnum, ustring& hextime,
                             ustring& fullname, bool& internal, ustring& saveas) const {
    const xml_messagep entry = get_entry(index);
    if (entry.isnull()) return false;
    return get_values(entry, isfile, acnt, labelnum, hextime, fullname, internal, saveas);
}

bool snapview_xml::get_entry(int index, bool& isfile, ustring& acnt, int& labelnum, ustring& hextime,
                             ustring& fullname, bool& internal) const {
    // The saveas value is read and checked but not returned.
    ustring saveas;
    return get_entry(index, isfile, acnt, labelnum, hextime, fullname, internal, saveas);
}

bool snapview_xml::get_values(const xml_messagep& entry, bool& isfile, ustring& acnt, int& labelnum,
                              ustring& hextime, ustring& fullname, bool& internal, ustring& saveas) {
    if (entry.isnull() || !entry->valid()) return false;
    // Only the command "file" marks a file; any other command counts as a directory.
    isfile = entry->getcommand() == ustring("file");
    // An entry is complete only with an account, a label number and a full name; hextime and
    // saveas are optional, and an absent attribute leaves its out-argument as the caller passed
    // it.
    bool complete = decoded(entry, "acnt", acnt);
    if (entry->defined(ustring("labelnum")))
        labelnum = entry->ilookup(ustring("labelnum"));
    else
        complete = false;
    if (!decoded(entry, "fullname", fullname)) complete = false;
    decoded(entry, "hextime", hextime);
    // A missing internal flag reads as false.
    internal = entry->getbool(ustring("internal"), false);
    // A saveas with directory separators is reported and makes the entry incomplete, though it is
    // still returned in the out-argument.
    if (decoded(entry, "saveas", saveas) && !saveas.isempty() && saveas.has_dirseps()) {
        report_bad_saveas(saveas);
        complete = false;
    }
    return complete;
}

void snapview_xml::get_attrs(ustring& saveacnt, int& expires, ustring& server, ustring& savelabel,
                             bool& allowmixedbackups) const {
    // On an invalid view, and for each absent attribute, the out-arguments keep the caller's
    // values.
    if (!valid()) return;
    decoded(xmlp, "saveacnt", saveacnt);
    decoded(xmlp, "server", server);
    decoded(xmlp, "savelabel", savelabel);
    if (xmlp->defined(ustring("expires"))) expires = xmlp->ilookup(ustring("expires"));
    if (xmlp->defined(ustring("allowmixedbackups")))
        allowmixedbackups = xmlp->getbool(ustring("allowmixedbackups"), false);
}

// Null unless the view is valid.
xml_messagep snapview_xml::get_xmlp() const { return valid() ? xmlp : xml_messagep(); }

// ---- adding entries ----------------------------------------------------------

bool snapview_xml::add_entry(bool isfile, const ustring& acnt, int labelnum, const ustring& hextime,
                             const ustring& fullname, bool internal, const ustring& saveas) {
    if (!valid()) return false;
    if (!saveas.isempty() && saveas.has_dirseps()) {
        report_bad_saveas(saveas);
        return false;
    }
    // An entry the final run cannot find (no account, label or name) would
    // only fail that run later; it is refused here instead.
    if (acnt.isempty() || labelnum < 0 || fullname.isempty()) return false;
    xml_messagep entry(new xml_message(ustring(isfile ? "file" : "dir")));
    entry->enter(ustring("acnt"), acnt);
    entry->enter(ustring("labelnum"), labelnum);
    entry->enter(ustring("fullname"), fullname);
    if (!hextime.isempty()) entry->enter(ustring("hextime"), hextime);
    // The internal flag is always written, while an empty hextime or saveas is left out.
    entry->enterb(ustring("internal"), internal);
    if (!saveas.isempty()) entry->enter(ustring("saveas"), saveas);
    xmlp->children.push_back(entry);
    return true;
}

bool snapview_xml::add_entry(const ustring& xmltext) {
    // Unlike the other add_entry, this one requires only an element rather than a valid view, and
    // does not check the text for entry attributes.
    if (xmlp.isnull()) return false;
    xmlp->children.push_back(xml_messagep(new xml_message(xmltext, true, true, true, false)));
    return true;
}

// ---- images -----------------------------------------------------------------

ustring snapview_xml::simage(const ustring& sep, bool doindent) const {
    // A null element gives an empty image.
    return xmlp.isnull() ? ustring("") : xmlp->simage(sep, doindent);
}

fileref snapview_xml::fimage(const ustring& sep, bool doindent) const {
    return xmlp.isnull() ? fileref() : xmlp->fimage(sep, doindent);
}

fileref snapview_xml::image(bool showkids, const ustring& indent, const ustring& sep, bool doindent) const {
    return xmlp.isnull() ? fileref() : xmlp->image(showkids, indent, sep, doindent);
}

void snapview_xml::dump(const ustring& note) const {
    // Prints only while control-message tracing is on.
    if (!tracing()) return;
    if (xmlp.isnull())
        debug::msg("snapview_xml::dump('%s') nul xml element\n", note.tostr());
    else
        xmlp->dump(note);
}

// ---- volume names -------------------------------------------------------------

ustring ndmp_entify_volume(const ustring& raw_volume) {
    // Underscores first: the slash escapes contain underscores themselves.
    return raw_volume.strip(ustring::STRIP_TRAILING, '/')
        .replace(ustring("_"), ustring("_5F"))
        .replace(ustring("/"), ustring("_2F"));
}

// Undoes "_2F" before "_5F", the reverse of the escaping order: an original "_2F" is escaped as
// "_5F2F", which this order turns back into "_2F", while the other order would wrongly yield "/".
// Slashes are stripped from both ends, where escaping strips only trailing ones.
ustring ndmp_unentify_volume(const ustring& volume) {
    return volume.strip(ustring::STRIP_BOTH, '/')
        .replace(ustring("_2F"), ustring("/"))
        .replace(ustring("_5F"), ustring("_"));
}

void ndmp_unentify_volume_plus_path(const ustring& text, ustring& volume, ustring& path) {
    // Of the parts cut at '/', the first is unescaped as the volume and the second is kept
    // unchanged as the path.
    const stringlist parts = text.cut('/', false);
    volume = ndmp_unentify_volume(parts[0]);
    path = parts[1];
}

ustring ndmp_unentify_volume_plus_path(const ustring& text) {
    ustring volume, path;
    ndmp_unentify_volume_plus_path(text, volume, path);
    return volume + path;
}

ustring ndmp_entify_volume_plus_path(const ustring& fullpath, const ustring& volume) {
    const upath full(fullpath, upath::kind_unix);
    const upath vol(volume, upath::kind_unix);
    // A path with fewer elements than the volume is traced and returned unescaped.
    if (full.numelems() < vol.numelems()) {
        debug::msg("ndmp_session_c::entify_path() restore path is shorter than volume path (path: %s, volume %s)",
                   full.image(ustring("/")).tostr(), vol.image(ustring("/")).tostr());
        return fullpath;
    }
    ustring rest;
    // Only the volume's element count is used: that many leading path elements are dropped and the
    // rest joined with '/'; for volume /vol/a and path /vol/a/x/y this gives x/y, placed under the
    // escaped _2Fvol_2Fa.
    for (int i = vol.numelems(); i < full.numelems(); ++i) rest = i == vol.numelems() ? full.get(i) : rest / full.get(i);
    return ndmp_entify_volume(volume) / rest;
}
