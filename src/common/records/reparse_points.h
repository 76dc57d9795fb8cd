// Reparse points: file-system objects that redirect to another path
// (symbolic links, directory junctions, mount points, deduplication and
// single-instance stubs). The Linux file system reports none; elements
// carry them from the platforms that have them. An element marks itself
// as a reparse point and keeps the type, target and target attributes in
// an extension record (kind 46; older releases wrote kind 18).
//
// ReparsePoints gathers static operations around that record: writing,
// reading and removing it, naming the types, deciding whether a tree walk
// follows a reparse point, and handling one when an element is restored.
// What would query the disk for reparse points or make one on disk gives
// fixed answers here.
//
// Targets come from stored records, that is from outside: a restore moves
// a file link's contents to its target only inside the restore root.
//
// Threads: the options are plain statics, set before a walk or restore
// starts and only read while it runs.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "common/files/fileref.h"
#include "common/files/upath.h"
#include "common/strings/stringlist.h"
#include "common/strings/ustring.h"

class DIRELEM;

// The reparse-point types as the backup format stores them. Values 0 to 10
// other than 3, 7, 8 and 9 point at another path. A fixed underlying
// type: stored records carry any number.
enum _Reparse_Type : int {
    REPARSE_USER_SYMLINK_DIR = 0,
    REPARSE_USER_DIR_JUNCTION = 1,
    REPARSE_SYSTEM_DIR_JUNCTION = 2,
    REPARSE_NONE = 3,
    REPARSE_USER_MOUNT_POINT = 4,
    REPARSE_USER_SYMLINK_FILE = 5,
    REPARSE_SYSTEM_SYMLINK_DIR = 6,
    REPARSE_DEDUP = 7,
    REPARSE_DFS = 8,
    REPARSE_SIS = 9,
    REPARSE_CLUSTERSHAREDVOL = 10,
    REPARSE_UNKNOWN_MSFT = 11,
    REPARSE_NON_MSFT = 12,
    REPARSE_UNKNOWN = 13,
};

// ---- values ---------------------------------------------------------------------
// A reparse point's type and absolute target.
class ReparseInfo {
public:
    ReparseInfo() = default;
    // The target must be absolute (a failed verification otherwise).
    ReparseInfo(_Reparse_Type type, const upath& inAbsTarget);

    _Reparse_Type rt = REPARSE_NONE;
    upath absTarget;

protected:
    struct unchecked {};
    ReparseInfo(_Reparse_Type type, const upath& inAbsTarget, unchecked) : rt(type), absTarget(inAbsTarget) {}
};

// Also the target as the reparse point names it and the target's
// attribute bits.
class ReparseInfoEx : public ReparseInfo {
public:
    ReparseInfoEx() = default;
    // With an empty inAbsTarget the specified target must be absolute,
    // otherwise inAbsTarget must be.
    ReparseInfoEx(_Reparse_Type type, const upath& inSpecTarget, const upath& inAbsTarget, uint32_t targAttrs);

    _Reparse_Type GetInfo(upath& specTargetOut, uint32_t* targAttrsOut, upath* absTargetOut) const;

    upath specTarget;
    uint32_t targAttrs = 0;
};

class upathToReparseInfoMap : public upathmap<ReparseInfo> {
public:
    // The title, then "  path [type] -> target" per entry; "  ...more..."
    // after maxCount entries when more remain.
    void dump(const ustring& title, int maxCount) const;
};

class upathToReparseInfoExMap : public upathmap<ReparseInfoEx> {
public:
    void dump(const ustring& title, int maxCount) const;
};

class ReparseTypeVector : public std::vector<_Reparse_Type> {
public:
    bool contains(_Reparse_Type type) const;
};

// ---- ReparsePoints ----------------------------------------------------------------
class ReparsePoints {
public:
    // Results of making a reparse point on disk.
    enum {
        CRP_CREATED_OK_NO_CONFLICT = 0,
        CRP_CREATED_OK_CONFLICT_REMOVED = 1,
        CRP_CREATE_FAIL_CONFLICT = 2,
        CRP_CREATE_FAILED = 3,
        CRP_NOT_A_REPARSE_POINT = 4,
        CRP_TARGET_NOT_SUPT_REPARSE_POINTS = 5,
        CRP_UNKNOWN_REPARSE_POINT_TYPE = 6,
    };

    // ---- options (process-wide) ----
    // 0: make reparse points on restore and restore contents and targets;
    // 1: make them only; 2: restore contents and targets only. Any other
    // value keeps the option as it was.
    static void SetReparseOptions(int _reparseRestoreOption, int _reparseLimit, bool _dereferenceSymlinks,
                                  bool _singleDevice, bool _preserveHardLinks, bool _doingBackup);
    // Where a restore may put the contents of a file link at its target:
    // only strictly inside this directory. Empty (the default): never; the
    // contents stay at the link's path.
    static void SetRestoreRoot(const upath& root);

    static int reparseRestoreOption;
    static int reparseLimit;  // a walk follows reparse points while below this depth
    static bool dereferenceSymlinks;
    static bool singleDevice;
    static bool preserveHardLinks;
    static bool doingBackup;
    static upath restoreRoot;
    static upath2upathmap csvs;  // cluster shared volumes; none here

    // ---- types ----
    static const char* CStringForType(_Reparse_Type repType);
    static bool IsReparsePointTargetType(_Reparse_Type repType);
    static bool IsReparsePointDirectoryType(_Reparse_Type repType);
    static bool ShouldCreateReparsePoint(_Reparse_Type repType);
    static bool ShouldRestoreContentsOfReparsePoint(const upath& reparsePoint, const upath& target,
                                                    _Reparse_Type repType);

    // ---- element records ----
    // Writes (or replaces) the element's record. True.
    static bool SaveReparsePointDataToDirelem(DIRELEM& direlem, const upath& tgtpath, _Reparse_Type repType,
                                              uint32_t targAttrs);
    // From the current record, else the older one (attributes 0 then);
    // false, reported on the trace log, when neither can be read.
    static bool GetReparsePointDataFromDirelem(const DIRELEM& direlem, upath& tgtpath, _Reparse_Type& repType,
                                               uint32_t* targAttrs = nullptr);
    // Removes the current record; an older one stays.
    static void DelReparsePointDataFromDirelem(DIRELEM& direlem);

    // ---- walk and restore ----
    static bool ShouldTraverseReparsePoint(const upath& fullpath, _Reparse_Type repType, const upath& target,
                                           int curReparseDepth);
    // True when the caller is to restore the element's contents as usual
    // (for a file link, perhaps at its target: the element moves there).
    static bool HandleReparsePointForRestore(DIRELEM& direlem, bool permissions, bool to_stdout, bool validate,
                                             int existingfileoverwriteoption, bool restoreshortnames,
                                             bool existingdiraclrestore, bool interceptorCheck);
    // Makes the element's reparse point on disk; true when it was made.
    static bool CreateReparsePoint(DIRELEM& direlem, bool okToOverwriteExisting, bool& bSecurityRemoved,
                                   bool& bFileWasOpen, bool& bPreExisting, upath& target);
    // One of the CRP_ results.
    static int CreateReparsePoint(_Reparse_Type repType, const upath& reparsePoint, const upath& tgtPath,
                                  const fileref& security, uint32_t repAttrs, bool okToOverwriteExisting);

    // ---- what the disk would tell (fixed answers here) ----
    static _Reparse_Type GetReparsePointInfo(const upath& reparsePoint, upath& target, uint32_t& targAttrs,
                                             upath& absTargetOfRelativeSymlink, void* reparsePointFileHandle,
                                             uint64_t& reparsePtSize);
    static _Reparse_Type GetReparseDataAndSetToDirelem(const upath& reparsePoint, DIRELEM& direlem);
    static uint64_t GetReparseTargetFileSize(const upath& reparsePoint);
    static _Reparse_Type MapWinTagToRepType(uint32_t winTag);
    static bool GetReparsePointsUnderTarget(const upath& buTarget, const ReparseTypeVector& types, int maxDepth,
                                            bool& notSupported, upathToReparseInfoMap& remoteRPs,
                                            upathToReparseInfoMap& localRPs);
    static upathToReparseInfoMap EnumReparsePointsIndexFile(const upath& volume, bool& notSupportedOnVol,
                                                            const ReparseTypeVector& types);
    static bool OnSameVolumes(const upath& reparsePoint, const upath& target);
    static bool backup_sislink(DIRELEM& direlem);
    static bool restore_sislink(DIRELEM& direlem, bool overwriteexistingSISlink);

private:
    // A relative target joined to the link's directory; canonical.
    static upath absolute_target(const upath& reparsePoint, const upath& target);
};

// The local volumes; none here.
stringlist GetLocalVolumesList();
// The path's second element is "$RECYCLE.BIN" (any case) and more follow.
bool InRecycleBin(const upath& filePath);
