// The backup view: the list of saved entries that the final engine run of
// a job merges into one visible backup. Each engine run of a backup saves
// its piece as a hidden backup of its own; the view names them (account,
// label number, full name, time, whether internal, the name to save under)
// as "file" and "dir" children of one "view" element, whose attributes say
// where the merged backup goes (account, expiry, server, label).
//
// The second half names volumes inside entries: a volume path becomes one
// name by escaping its underscores and slashes ("_5F", "_2F") and comes
// back from it.
//
// snapview_xml is a value type: copies share the element. Values are stored
// escaped by the element; every reader here decodes entities itself.
//
// Threads: built and read by one thread at a time; copies share the element
// without a lock.
#pragma once

#include "common/files/fileref.h"
#include "common/strings/ustring.h"
#include "common/xml/xml_message.h"

class snapview_xml {
public:
    // ---- construction ----
    // A new "view" element carrying each attribute that is to be present:
    // the texts when not empty, expires when 0 or more, allowmixedbackups
    // only when true.
    snapview_xml(const ustring& saveacnt, int expires, const ustring& server, const ustring& savelabel,
                 bool allowmixedbackups);
    // flag_string is XML text whose first element is "view" (any case), or
    // the name of a file holding one. Empty text gives an empty view; a file
    // that cannot be read or parsed leaves the view not valid.
    explicit snapview_xml(const ustring& flag_string);
    snapview_xml(const snapview_xml&) = default;
    snapview_xml& operator=(const snapview_xml&) = default;
    ~snapview_xml();

    // ---- reading ----
    // The element exists, parsed or was built sound, and is named "view"
    // (any case).
    bool valid() const;
    // -1 when not valid, else the number of entries.
    int entry_count() const;
    // The entry element; empty when not valid or index is out of range.
    xml_messagep get_entry(int index) const;
    // One entry's values; false when not valid, out of range, or the entry
    // lacks labelnum or fullname, or has no acnt, or names a saveas with a
    // directory separator. Outputs of absent attributes keep their values.
    bool get_entry(int index, bool& isfile, ustring& acnt, int& labelnum, ustring& hextime, ustring& fullname,
                   bool& internal, ustring& saveas) const;
    bool get_entry(int index, bool& isfile, ustring& acnt, int& labelnum, ustring& hextime, ustring& fullname,
                   bool& internal) const;
    // The reader behind get_entry, over any entry element.
    static bool get_values(const xml_messagep& entry, bool& isfile, ustring& acnt, int& labelnum, ustring& hextime,
                           ustring& fullname, bool& internal, ustring& saveas);
    // The view's attributes; each output is set only when its attribute is
    // present. Nothing when not valid.
    void get_attrs(ustring& saveacnt, int& expires, ustring& server, ustring& savelabel,
                   bool& allowmixedbackups) const;
    // The element when valid, else an empty handle.
    xml_messagep get_xmlp() const;

    // ---- adding entries ----
    // Appends a "file" (isfile) or "dir" entry. True when it was appended:
    // the view is valid, acnt and fullname are not empty, labelnum is 0 or
    // more and saveas (when given) holds no directory separator. Anything
    // less appends nothing; a bad saveas is reported (10990).
    bool add_entry(bool isfile, const ustring& acnt, int labelnum, const ustring& hextime, const ustring& fullname,
                   bool internal, const ustring& saveas);
    // Parses xmltext as one element and appends it, whether or not it
    // parsed; false only when the view has no element.
    bool add_entry(const ustring& xmltext);

    // ---- images ----
    // Empty text, or an empty buffer handle, for an empty view.
    ustring simage(const ustring& sep, bool doindent) const;
    fileref fimage(const ustring& sep, bool doindent) const;
    fileref image(bool showkids, const ustring& indent, const ustring& sep, bool doindent) const;
    void dump(const ustring& note) const;

    // The "view" element, or empty.
    xml_messagep xmlp;
};

// ---- volume names ------------------------------------------------------------------
// Trailing slashes dropped, then "_" -> "_5F", then "/" -> "_2F".
ustring ndmp_entify_volume(const ustring& raw_volume);
// Leading and trailing slashes dropped, then "_2F" -> "/", then "_5F" -> "_".
ustring ndmp_unentify_volume(const ustring& volume);
// The text cut at its first "/" after the first byte: the escaped volume
// before it (unentified into volume), the path from it on (kept). A text
// without such a "/" has no path part: path becomes "".
void ndmp_unentify_volume_plus_path(const ustring& text, ustring& volume, ustring& path);
// The unentified volume followed directly by the path part.
ustring ndmp_unentify_volume_plus_path(const ustring& text);
// fullpath with the part that volume covers (by element count only)
// replaced by the escaped volume; fullpath unchanged when it is shorter.
ustring ndmp_entify_volume_plus_path(const ustring& fullpath, const ustring& volume);
