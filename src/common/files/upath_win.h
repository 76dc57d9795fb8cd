// Windows path forms: drive paths (C:/dir), UNC paths (//server/share/dir),
// paths behind the prefix that turns off the system's parsing (//?/ or
// //./), volume-GUID paths (//?/Volume{...}/dir) and GLOBALROOT device
// paths (//?/GLOBALROOT/Device/Disk1/dir). Backslash and "/" both separate
// on input; any separator prints.
//
// Each element has a category (upath::elemcat). A category's start is the
// element count when its first element was appended, so in a well-formed
// path the categories follow each other: prefix, UNC server, UNC share,
// volume or drive, GLOBALROOT parts, entries.
//
// Paths also translate through a table that maps mount paths (the drive,
// share or volume part, "C:/") to frozen (snapshot) paths. The process-wide
// table is built on first use and filled only by the static mapping
// operations; it has no lock: fill it before paths are translated and do
// not change it while other threads translate.
//
// Reached through upath with kind_win; this platform builds no such path
// by itself.
#pragma once

#include <cstdint>

#include "common/files/upath.h"
#include "common/memory/ortle.h"
#include "common/memory/safepool.h"
#include "common/strings/stringlist.h"
#include "common/strings/ustring.h"

// Mount paths and the frozen paths they stand for.
class PathTranslation {
public:
    // Inserts the pair, or replaces the frozen path of a present mount.
    void addEntry(const upath& mtPath, const upath& frozen);
    // The frozen path of the mount equivalent to mtPath under
    // upath::operator<; otherwise an empty unix path and false.
    bool getTranslatedPath(const upath& mtPath, upath& frozenPath) const;
    void clear();
    bool empty() const { return map.empty(); }
    // The title, then "    'mount' -> 'frozen'" per entry in mount order.
    void dump(const ustring& title) const;

    upath2upathmap map;

    PN_HEAP_ALLOC_TAG(PathTranslation, "PathTranslation")
};

class upath_win : public upath_base {
public:
    // ---- construction ----
    upath_win();
    // Cut at every byte of seps (empty pieces kept) and parsed.
    upath_win(const ustring& text, const ustring& seps);
    upath_win(const upath_win& src) = default;

    // ---- upath_base ----
    upath_base* clone() const override;
    int kind() const override;
    // Without elements, unless it ends with a separator; a leading
    // separator alone does not count.
    bool isempty() const override;
    // Appends e (an empty one too) under cat, 0 to 8; another cat is
    // logged and refused. A prefix, UNC server or drive makes the path
    // absolute.
    bool push_back(const ustring& e, upath::elemcat cat) override;
    void pop_back() override;
    bool is_absolute() const override;
    upath to_absolute() const override;
    // The unix path of this path's image with "/".
    upath to_relative() const override;
    // Elements start..end, clamped, with their categories or as entries;
    // flags copied, but an entry slice not from 0 is relative.
    upath slice(int start, int end, bool make_entry) const override;
    // With add_disable_parsing_prefix an absolute path without a prefix
    // element gets //? (and a UNC path //?/UNC) in front; so does a UNC
    // server named "?" or ".", which would read back as a prefix.
    ustring image(const ustring& sep, bool add_disable_parsing_prefix) const override;
    void dump(const ustring& title) const override;
    void clearstate() override;
    void parse(const stringlist& pieces, unsigned long flags) override;
    bool get(int index, ustring& element, upath::elemcat& cat) const override;
    int get_start(upath::elemcat cat) const override;
    // The last element of the run of cat that begins at its start.
    int get_end(upath::elemcat cat) const override;

    // ---- categories ----
    // elem_none outside the elements.
    upath::elemcat get_elemcat(int i) const;
    bool is_UNC() const;
    // The index of the volume (else the drive) element, which goes to
    // designator; -1 and "" when there is neither.
    int volume_or_drive_designator(ustring& designator) const;

    // ---- translation ----
    // This path with its mount part replaced by the frozen path mapped to
    // it (translated true), or a copy of it.
    upath translate_path(bool& translated) const;
    void DoTransPathPrepWork(upath&, upath&) const {}

    // ---- process-wide table and switch ----
    static PathTranslation& pathTranslation();
    // Ignored when either path has no elements.
    static void add_volume_mapping(const upath& mtPath, const upath& frozenVol);
    static void set_path_mappings(const upath2upathmap& map);
    // "mount=frozen" strings (unix texts); others are skipped.
    static void set_volume_mappings(const stringlist& pathmap);
    static void clear_volume_mappings();
    static void dump_volume_mappings(const ustring& title);
    // Nothing reads it; logged as 'T' or 'F'.
    static bool needToCheckForReparsePoints;
    static void SetNeedToCheckForReparsePoints(bool v);

private:
    static constexpr int ncats = 9;

    // A translation table of this path alone; null unless set.
    ortle::shared_ptr<PathTranslation> pathTranslationInternal;
    int32_t elemcat_start_offsets[ncats];
    bool allow_translate_path;  // kept and copied; nothing reads it

    PN_HEAP_ALLOC_TAG(upath_win, "upath_win")
};
