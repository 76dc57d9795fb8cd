// Include sets: the source paths one backup or restore covers, taken from a
// command line or a work order, and the tests a tree walk asks of them:
// is a path exactly one of them, at or below one of them, or on the way to
// one of them.
//
// The argument texts come from outside: inspect_args normalises them
// lexically (trailing "/", "." and ".." resolved), init checks that they
// exist and refuses mixtures of absolute and relative paths. Absolute paths
// may be grouped by their first element (the volume) so a walk of one
// volume only looks at that volume's paths.
//
// Letter case: exact and leq ignore it (ustring's operator==), while the
// text tests pathequal, filematch and dirmatch (and so match and
// pathmatch) and the duplicate check of inspect_args compare bytes.
//
// A set is built by one init call and only read afterwards; it belongs to
// one thread while it is built.
#pragma once

#include <cstdint>
#include <vector>

#include "common/files/upath.h"
#include "common/strings/stringlist.h"
#include "common/strings/ustring.h"

class include {
public:
    // One volume: the first element of its paths, and where its paths lie
    // in the include list.
    struct volgrp {
        upath vol_name;
        int incs_offset = 0;
        int num_paths = 0;
        stringlist volpaths;
    };

    // grouptype_arg 2 groups absolute paths by volume; any other value
    // keeps one flat list.
    explicit include(int grouptype_arg);

    // Builds the set; the new validity. pathmap and warn_on_missing_target
    // are only traced.
    bool init(const stringlist& args, bool validateList, const stringlist* pathmap, bool warn_on_missing_target,
              bool isbackup);
    // For a restore to a new target: every argument is joined to target.
    bool init(const stringlist& args, bool validateList, const ustring& target, bool lastone);

    // Normalises the arguments in place; false (args untouched) when none
    // is left.
    static bool inspect_args(stringlist& args, bool& valid_dedup_arg, bool win_opt_backup);

    // path is one of the include paths.
    bool exact(const upath& path, bool isdir);
    // path is at or above one of the include paths.
    bool leq(const upath& path);
    // path lies inside the set; deltlen is the difference in text length
    // to the matching include path (-99999 when none was measured).
    bool match(const upath& path, bool isdir, int& deltlen, bool frcmatch);
    // The same with the difference in elements.
    bool pathmatch(const upath& path, bool isdir, int& deltsteps, bool frcmatch);

    // The volume group of an absolute path: true when it has one; isparent
    // when the path lies above a volume (the range is then that group's).
    bool volumematch(const upath& buTarget, int& incs_offset, int& group_size, bool& isparent, ustring& mtPathStr);
    bool volumematch(const upath& buTarget);
    bool volumematch(const upath& buTarget, ustring& mtPathStr);
    bool volumematch(const upath& buTarget, int& incs_offset, int& group_size, bool& isparent);

    // Byte-wise text tests.
    static bool pathequal(const ustring& a, const ustring& b);
    // file is inc, or lies below the directory inc (ending in "/").
    static bool filematch(const ustring& file, const ustring& inc);
    // dir is inc, lies above it, or lies below the directory inc.
    static bool dirmatch(const ustring& dir, const ustring& inc);

    void add_to_incs(const upath& path);
    void addvolume(const upath& buTarget);
    void savetoincs();
    void doSpecialPathCount(const upath& path);
    bool validateSisPath(const upath& /*path*/) { return true; }
    // The whole set to the trace log.
    void dump();

    // ---- accessors ----
    const stringlist& includelist() const { return incs; }
    int includelistsize() const { return incs.size(); }
    int incs_num_volumes() const { return static_cast<int>(volume_list.size()); }
    uint32_t getNumUncPaths() const { return numUncPaths; }
    uint32_t getNumGlobalRoots() const { return numGlobalRoots; }
    uint32_t getNumVolGuids() const { return numVolGuids; }
    uint32_t getNumRemoteDrives() const { return numRemoteDrives; }
    uint32_t getNumFilesys() const { return numFilesys; }
    void clearstats() { numUncPaths = numGlobalRoots = numVolGuids = numRemoteDrives = numFilesys = 0; }

    bool valid = true;
    ustring root;
    ustring errmsg;
    std::vector<volgrp> volume_list;
    const int grouptype;
    stringlist incs;
    bool need_to_check = false;
    bool only_warn_of_missing_file = false;
    uint32_t numUncPaths = 0;
    uint32_t numGlobalRoots = 0;
    uint32_t numVolGuids = 0;
    uint32_t numRemoteDrives = 0;
    uint32_t numFilesys = 0;

private:
    // The range of the include list a path is matched against; false when
    // grouping rules the path out.
    bool range(const upath& path, int& from, int& count);
    bool shortcut(const upath& path) const;
};

// Whether the path exists; a missing one is reported (a warning with
// only_warn_of_missing_file or debug word 18 bit 0x100, else an error).
bool validate_path(const upath& path, bool only_warn_of_missing_file);
