/*
 * Decides how reparse points (symbolic links, junctions, mount points and related kinds) are
 * stored in directory element records, whether a backup walk follows them, and how a restore
 * recreates them or places their contents. The options are static fields set by SetReparseOptions
 * and SetRestoreRoot and read by every later decision, so they must be set before a walk or
 * restore starts. Element data is written into one record kind and read back from it first, with a
 * second record kind as the fallback. HandleReparsePointForRestore chains these steps: it reads
 * the element's data, may create the element, consults the restore option and may move a symbolic
 * link's contents to its target. Queries of the live file system give fixed answers here: no
 * reparse point, no size, no shared volume.
 */
#include "common/records/reparse_points.h"

#include <cstdarg>

#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/records/direlem.h"
#include "common/records/dirrec_pack.h"
#include "common/records/file_system_info.h"

// 0 both creates the point and restores its contents, 1 only creates it, 2 only restores contents,
// as ShouldCreateReparsePoint and ShouldRestoreContentsOfReparsePoint read it.
int ReparsePoints::reparseRestoreOption = 0;
// Depth at which traversal stops: with 1, a point at depth 0 may be followed and one at depth 1
// may not, dedup and SIS kinds aside.
int ReparsePoints::reparseLimit = 1;
bool ReparsePoints::dereferenceSymlinks = false;
bool ReparsePoints::singleDevice = false;
bool ReparsePoints::preserveHardLinks = false;
bool ReparsePoints::doingBackup = false;
// Canonical form or empty; empty keeps every symbolic link's contents at the link's own path.
upath ReparsePoints::restoreRoot;
upath2upathmap ReparsePoints::csvs;

namespace {

// One bit of a debug flag word gates the trace lines of this file; the missing-record message in
// GetReparsePointDataFromDirelem is printed without it.
bool traced() { return (debug::xflag[30] & 0x8) != 0; }

void say(output::severitycode sev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void say(output::severitycode sev, const char* fmt, ...) {
    // With no output sink the message is dropped before any formatting.
    if (Out == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    const ustring text = ustring::sprintfva(fmt, ap);
    va_end(ap);
    Out->msg(sev, "%s", text.tostr());
}

ustring text(const upath& p) { return p.image(ustring("/")); }

// When this debug bit is set, the constructors skip their absolute-path checks.
bool checks_skipped() { return (debug::xflag[31] & 0x08000000) != 0; }

// Target types: 0-2, 4-6, 10; directory types: 0-2, 4, 6, 10.
bool inmask(_Reparse_Type t, unsigned mask) {
    // The range check comes before the shift, so negative or large values never shift by an
    // out-of-range count; e.g. value 3 with mask 0x477 gives 0x477 >> 3 = 0x8E, low bit 0, so
    // false.
    const int v = static_cast<int>(t);
    return v >= 0 && v <= 10 && ((mask >> v) & 1u) != 0;
}

}  // namespace

// ---- values ----------------------------------------------------------------------

ReparseInfo::ReparseInfo(_Reparse_Type type, const upath& inAbsTarget) : rt(type), absTarget(inAbsTarget) {
    if (!checks_skipped()) PN_VERIFY(inAbsTarget.is_absolute());
}

// The base is built unchecked so that an empty absolute target passes; the check then falls on the
// specified target instead.
ReparseInfoEx::ReparseInfoEx(_Reparse_Type type, const upath& inSpecTarget, const upath& inAbsTarget,
                             uint32_t attrs)
    : ReparseInfo(type, inAbsTarget, unchecked{}), specTarget(inSpecTarget), targAttrs(attrs) {
    if (checks_skipped()) return;
    if (inAbsTarget.isempty())
        PN_VERIFY(inSpecTarget.is_absolute());
    else
        PN_VERIFY(inAbsTarget.is_absolute());
}

// The specified target is always written; the other two outputs are skipped when their pointers
// are null.
_Reparse_Type ReparseInfoEx::GetInfo(upath& specTargetOut, uint32_t* targAttrsOut, upath* absTargetOut) const {
    specTargetOut = specTarget;
    if (targAttrsOut != nullptr) *targAttrsOut = targAttrs;
    if (absTargetOut != nullptr) *absTargetOut = absTarget;
    return rt;
}

void upathToReparseInfoMap::dump(const ustring& title, int maxCount) const {
    debug::msg("%s", title.tostr());
    int n = 0;
    for (const auto& e : *this) {
        // Stops after maxCount entries; with maxCount 0 a non-empty map prints just the title and
        // "...more...".
        if (n++ >= maxCount) {
            debug::msg("  ...more...");
            return;
        }
        debug::msg("  %s [%s] -> %s", text(e.first).tostr(), ReparsePoints::CStringForType(e.second.rt),
                   text(e.second.absTarget).tostr());
    }
}

void upathToReparseInfoExMap::dump(const ustring& title, int maxCount) const {
    debug::msg("%s", title.tostr());
    int n = 0;
    for (const auto& e : *this) {
        if (n++ >= maxCount) {
            debug::msg("  ...more...");
            return;
        }
        debug::msg("  %s [%s] targ='%s', targAttrs='%s'", text(e.first).tostr(),
                   ReparsePoints::CStringForType(e.second.rt), text(e.second.absTarget).tostr(),
                   file_system_info::StringForFileAttrs(e.second.targAttrs).tostr());
    }
}

bool ReparseTypeVector::contains(_Reparse_Type type) const {
    for (_Reparse_Type t : *this)
        if (t == type) return true;
    return false;
}

// ---- options and types -----------------------------------------------------------

void ReparsePoints::SetReparseOptions(int _reparseRestoreOption, int _reparseLimit, bool _dereferenceSymlinks,
                                      bool _singleDevice, bool _preserveHardLinks, bool _doingBackup) {
    if (traced())
        debug::msg("ReparsePoints::SetRestoreOptions() to %d, %d, %d %d", _reparseRestoreOption, _reparseLimit,
                   _dereferenceSymlinks, _singleDevice);
    // An option outside 0 to 2 is ignored and the previous one kept; the other settings are taken
    // as given.
    if (_reparseRestoreOption >= 0 && _reparseRestoreOption <= 2) reparseRestoreOption = _reparseRestoreOption;
    reparseLimit = _reparseLimit;
    dereferenceSymlinks = _dereferenceSymlinks;
    singleDevice = _singleDevice;
    // A debug flag bit turns hard-link preservation on whatever the caller passed.
    preserveHardLinks = _preserveHardLinks || (debug::xflag[18] & 0x100000) != 0;
    doingBackup = _doingBackup;
}

// The canonical form lets isDescendentOf compare it with canonical targets; empty stays empty,
// which turns off redirection of link contents.
void ReparsePoints::SetRestoreRoot(const upath& root) { restoreRoot = root.isempty() ? upath() : root.to_canonical(); }

const char* ReparsePoints::CStringForType(_Reparse_Type repType) {
    switch (repType) {
        case REPARSE_USER_SYMLINK_DIR: return "REPARSE_USER_SYMLINK_DIR";
        case REPARSE_USER_DIR_JUNCTION: return "REPARSE_USER_DIR_JUNCTION";
        case REPARSE_SYSTEM_DIR_JUNCTION: return "REPARSE_SYSTEM_DIR_JUNCTION";
        case REPARSE_NONE: return "REPARSE_NONE";
        case REPARSE_USER_MOUNT_POINT: return "REPARSE_USER_MOUNT_POINT";
        case REPARSE_USER_SYMLINK_FILE: return "REPARSE_USER_SYMLINK_FILE";
        case REPARSE_SYSTEM_SYMLINK_DIR: return "REPARSE_SYSTEM_SYMLINK_DIR";
        case REPARSE_DEDUP: return "REPARSE_DEDUP";
        case REPARSE_DFS: return "REPARSE_DFS";
        case REPARSE_SIS: return "REPARSE_SIS";
        case REPARSE_CLUSTERSHAREDVOL: return "REPARSE_CLUSTERSHAREDVOL";
        case REPARSE_UNKNOWN_MSFT: return "REPARSE_UNKNOWN_MSFT";
        case REPARSE_NON_MSFT: return "REPARSE_NON_MSFT";
        default: return "REPARSE_UNKNOWN";
    }
}

// 0x477 and 0x457 differ only in bit 5, so that one type counts as a target type but not as a
// directory type.
bool ReparsePoints::IsReparsePointTargetType(_Reparse_Type repType) { return inmask(repType, 0x477); }

bool ReparsePoints::IsReparsePointDirectoryType(_Reparse_Type repType) { return inmask(repType, 0x457); }

bool ReparsePoints::ShouldCreateReparsePoint(_Reparse_Type repType) {
    return IsReparsePointTargetType(repType) && (reparseRestoreOption == 0 || reparseRestoreOption == 1);
}

bool ReparsePoints::ShouldRestoreContentsOfReparsePoint(const upath& reparsePoint, const upath& /*target*/,
                                                        _Reparse_Type repType) {
    // A plain entry restores its contents under every option.
    if (repType == REPARSE_NONE) return true;
    const bool res = reparseRestoreOption == 0 || reparseRestoreOption == 2;
    if (traced())
        debug::msg("ShouldRestoreContentsOfReparsePoint(%s): Returning '%c'", text(reparsePoint).tostr(),
                   res ? 'T' : 'F');
    return res;
}

// ---- element records -------------------------------------------------------------

bool ReparsePoints::SaveReparsePointDataToDirelem(DIRELEM& direlem, const upath& tgtpath, _Reparse_Type repType,
                                                  uint32_t targAttrs) {
    if (traced())
        debug::msg("ReparsePoints::SaveReparsePointDataToDirelem(%s) target='%s', type=%s, targAttrs='%s'",
                   text(direlem.fullpath()).tostr(), text(tgtpath).tostr(), CStringForType(repType),
                   file_system_info::StringForFileAttrs(targAttrs).tostr());
    // The data goes into the primary record kind; the result is true in every case.
    dirrec_pack::reparse_point_PL(&direlem).set_rp_data(repType, tgtpath, targAttrs);
    return true;
}

bool ReparsePoints::GetReparsePointDataFromDirelem(const DIRELEM& direlem, upath& tgtpath, _Reparse_Type& repType,
                                                   uint32_t* targAttrs) {
    const ustring path = text(direlem.fullpath());
    // Outputs are reset first, so a failure leaves REPARSE_NONE and attributes 0.
    repType = REPARSE_NONE;
    if (targAttrs != nullptr) *targAttrs = 0;
    unsigned attrs = 0;
    if (dirrec_pack::reparse_point_PL(&direlem).get_rp_data(tgtpath, repType, attrs)) {
        if (targAttrs != nullptr) *targAttrs = attrs;
    } else {
        attrs = 0;
        if (traced())
            debug::msg("ReparsePoints::GetReparsePointDataFromDirelem(%s) no Pelloran reparse point information in "
                       "direlem, trying SD version",
                       path.tostr());
        // The fallback record carries no attributes, so attrs stays 0 on this path.
        if (!dirrec_pack::reparse_point_SD(&direlem).get_rp_data(tgtpath, repType)) {
            repType = REPARSE_NONE;
            debug::msg("|ReparsePoints::GetReparsePointDataFromDirelem(%s) is a reparse point but didn't have a "
                       "matching DIRREC",
                       path.tostr());
            return false;
        }
    }
    if (traced())
        debug::msg("ReparsePoints::GetReparsePointDataFromDirelem(%s) returning target='%s', type=%s, targAttrs='%s'",
                   path.tostr(), text(tgtpath).tostr(), CStringForType(repType),
                   file_system_info::StringForFileAttrs(attrs).tostr());
    return true;
}

void ReparsePoints::DelReparsePointDataFromDirelem(DIRELEM& direlem) {
    if (traced())
        debug::msg("ReparsePoints::DelReparsePointDataFromDirelem(%s)", text(direlem.fullpath()).tostr());
    // Only the primary record kind is removed; a fallback record stays on the element.
    direlem.del_dirrec(dirrec_pack::reparse_point_PL::reckind);
}

// ---- walk ------------------------------------------------------------------------

bool ReparsePoints::ShouldTraverseReparsePoint(const upath& fullpath, _Reparse_Type repType, const upath& target,
                                               int curReparseDepth) {
    const ustring path = text(fullpath);
    // Dedup and SIS are checked before the depth limit, so they are followed at any depth.
    if (repType == REPARSE_DEDUP || repType == REPARSE_SIS) return true;
    if (curReparseDepth >= reparseLimit) {
        say(SEV_INFO, "Reparse Point Traversal limit reached -- not traversing '%s'", path.tostr());
        return false;
    }
    switch (repType) {
        case REPARSE_USER_SYMLINK_DIR:
        case REPARSE_USER_SYMLINK_FILE:
            if (!dereferenceSymlinks) {
                if (traced())
                    debug::msg("ShouldTraverseReparsePoint(), Not traversing='%s' since it's a='%s' and 'dereference' "
                               "flag not specified",
                               path.tostr(), CStringForType(repType));
                return false;
            }
            // Symbolic links allowed by the dereference option fall through to the same device
            // test as junctions and mount points.
            [[fallthrough]];
        case REPARSE_USER_DIR_JUNCTION:
        case REPARSE_USER_MOUNT_POINT: {
            if (!singleDevice) {
                if (traced())
                    debug::msg("ShouldTraverseReparsePoint(%s): Traversing ('--one-file-system' not specified)",
                               path.tostr());
                return true;
            }
            // A directory type is compared from its parent directory, since the point itself is
            // the directory being crossed.
            const upath reference = IsReparsePointDirectoryType(repType) ? fullpath.parentdir() : fullpath;
            if (traced()) {
                debug::msg("PathsOnSameVolume(%s, %s) called", text(reference).tostr(), text(target).tostr());
                // Two paths never count as on one volume here.
                debug::msg("PathsOnSameVolume() Paths %s on same volume", "ARE NOT");
            }
            say(SEV_INFO, "Not traversing '%s' due to 'one-file-system' flag", path.tostr());
            return false;
        }
        // This type is refused without a user message.
        case REPARSE_NON_MSFT:
            return false;
        // Every other type, system junctions included, is refused with an info message.
        default:
            say(SEV_INFO, "Not traversing '%s' since it's of type '%s'", path.tostr(), CStringForType(repType));
            return false;
    }
}

// ---- restore ---------------------------------------------------------------------

upath ReparsePoints::absolute_target(const upath& reparsePoint, const upath& target) {
    // A relative target is resolved against the link's directory: link /a/b/ln with target ../c
    // gives /a/c.
    if (target.is_absolute()) return target.to_canonical();
    return (reparsePoint.parentdir() / target).to_canonical();
}

bool ReparsePoints::HandleReparsePointForRestore(DIRELEM& direlem, bool permissions, bool to_stdout, bool validate,
                                                 int existingfileoverwriteoption, bool restoreshortnames,
                                                 bool existingdiraclrestore, bool interceptorCheck) {
    const upath linkpath = direlem.fullpath();
    const ustring link = text(linkpath);
    // This value is replaced by the type read from the element's record below.
    _Reparse_Type repType = direlem.get_reparseType();
    upath target(ustring(), upath::kind_unix);
    uint32_t attrs = 0;
    if (traced())
        debug::msg("restbase::HandleReparsePoint reparse point: %s, repType=%s", link.tostr(), CStringForType(repType));

    // No record, or a type outside the target set, gives true with nothing created.
    if (!GetReparsePointDataFromDirelem(direlem, target, repType, &attrs) || !IsReparsePointTargetType(repType))
        return true;

    const bool dirtype = IsReparsePointDirectoryType(repType);
    const bool creating = reparseRestoreOption == 0 || reparseRestoreOption == 1;
    // Directory types are created under every option; a file symbolic link only under options 0
    // and 1.
    if (dirtype || (repType == REPARSE_USER_SYMLINK_FILE && creating)) {
        bool securityRemoved = false, fileWasOpen = false, preExisting = false;
        direlem.createforrestore(permissions, to_stdout || validate, false, restoreshortnames, securityRemoved,
                                 fileWasOpen, preExisting, existingdiraclrestore, interceptorCheck ? 1 : 0,
                                 existingfileoverwriteoption == 1);
    }

    // Under option 1 the element has been created and the contents are not restored, so false.
    if (!ShouldRestoreContentsOfReparsePoint(linkpath, target, repType)) {
        if (traced())
            debug::msg("restbase::HandleReparsePoint Not restoring contents/target of reparse point '%s'", link.tostr());
        return false;
    }

    if (creating) {
        if (dirtype) {
            // An empty hash marks a target folder the backup did not traverse.
            if (direlem.file_hash() == hashcode::empty) {
                if (traced())
                    debug::msg("restdirpart::HandleReparsePoint not creating target folder '%s' because it wasn't "
                               "traversed during backup",
                               text(target).tostr());
            } else {
                const upath abs = absolute_target(linkpath, target);
                // An existing target is left alone; the other outcomes only produce a message, and
                // no directory is created here.
                if (DIRELEM::querydirectoryexists(abs, false)) {
                    if (traced())
                        debug::msg("restbase::HandleReparsePoint '%s' already exists - skipping creation",
                                   text(abs).tostr());
                } else if (abs.isCreatableForRestore()) {
                    say(SEV_ERR, "Unable to create target directory (%s) of a reparse point directory (%s).",
                        text(abs).tostr(), link.tostr());
                } else if (traced()) {
                    debug::msg("restbase::HandleReparsePoint '%s' is not createble - skipping creation",
                               text(abs).tostr());
                }
            }
        } else if (repType == REPARSE_USER_SYMLINK_FILE) {
            // The target comes from the backup: the contents go there only
            // when it lies inside the restore root, else they stay at the
            // link's own path.
            const upath abs = absolute_target(linkpath, target);
            // The element then describes a plain file at the target: its path, attributes and
            // reparse flag change, and target follows.
            if (!restoreRoot.isempty() && abs.isDescendentOf(restoreRoot)) {
                direlem.set_fullpath(abs);
                direlem.set_attr(attrs);
                direlem.set_reparsePoint(false);
                target = abs;
            } else {
                say(SEV_WARN,
                    "Restoring the contents of symbolic link %s at its own path: its target %s lies outside the "
                    "restore root",
                    link.tostr(), text(abs).tostr());
            }
        }
    }

    // A non-zero hash means the element has contents to restore.
    if (direlem.file_hash() != hashcode::zero) return true;
    const baselocation::media::type media = direlem.get_location().getMedia();
    // With a zero hash, an unknown or dorn location means the target's data was not captured at
    // backup.
    if (media == baselocation::media::unknown || media == baselocation::media::dorn) {
        say(SEV_WARN,
            "Unable to restore SymLink's target because during backup either (a) the --dereference flag wasn't "
            "specified or (b) the reparse-limit was reached. SymLink=%s, target=%s",
            link.tostr(), text(target).tostr());
        return false;
    }
    return true;
}

bool ReparsePoints::CreateReparsePoint(DIRELEM& direlem, bool okToOverwriteExisting, bool& bSecurityRemoved,
                                       bool& bFileWasOpen, bool& bPreExisting, upath& target) {
    // All three flags are cleared first; only a conflict sets bPreExisting.
    bSecurityRemoved = bFileWasOpen = bPreExisting = false;
    if (!direlem.is_reparsePoint()) return false;
    if (traced())
        debug::msg("ReparsePoints::CreateReparsePoint() called for reparse point (%s).",
                   text(direlem.fullpath()).tostr());
    _Reparse_Type repType = REPARSE_NONE;
    // target is filled from the element's record here and also returned to the caller.
    if (!GetReparsePointDataFromDirelem(direlem, target, repType)) return false;
    fileref security;
    direlem.get_security(security);
    // Both successful outcomes give true; a conflict reports a pre-existing entry; every other
    // code gives false.
    switch (CreateReparsePoint(repType, direlem.fullpath(), target, security, direlem.platform_specific_attrs(),
                               okToOverwriteExisting)) {
        case CRP_CREATED_OK_NO_CONFLICT:
        case CRP_CREATED_OK_CONFLICT_REMOVED:
            return true;
        case CRP_CREATE_FAIL_CONFLICT:
            bPreExisting = true;
            return false;
        default:
            return false;
    }
}

int ReparsePoints::CreateReparsePoint(_Reparse_Type repType, const upath& reparsePoint, const upath& tgtPath,
                                      const fileref& /*security*/, uint32_t repAttrs, bool /*okToOverwriteExisting*/) {
    if (traced())
        debug::msg("ReparsePoints::CreateReparsePoint(), repType='%s' link='%s' tgtpath='%s' rpAttrs=%s",
                   CStringForType(repType), text(reparsePoint).tostr(), text(tgtPath).tostr(),
                   file_system_info::StringForFileAttrs(repAttrs).tostr());
    switch (repType) {
        case REPARSE_DEDUP:
            // Dedup points count as created without anything being done.
            return CRP_CREATED_OK_NO_CONFLICT;
        case REPARSE_USER_SYMLINK_DIR:
        case REPARSE_USER_DIR_JUNCTION:
        case REPARSE_SYSTEM_DIR_JUNCTION:
        case REPARSE_USER_SYMLINK_FILE:
        case REPARSE_SYSTEM_SYMLINK_DIR:
            // Links and junctions are made by the platforms that have them.
            debug::verify(false, "false", __FILE__, __LINE__);
            return CRP_CREATE_FAILED;
        // Mount points fail without the verification call.
        case REPARSE_USER_MOUNT_POINT:
            return CRP_CREATE_FAILED;
        default:
            return CRP_UNKNOWN_REPARSE_POINT_TYPE;
    }
}

// ---- fixed answers ---------------------------------------------------------------

_Reparse_Type ReparsePoints::GetReparsePointInfo(const upath& /*reparsePoint*/, upath& /*target*/,
                                                 uint32_t& /*targAttrs*/, upath& /*absTargetOfRelativeSymlink*/,
                                                 void* /*reparsePointFileHandle*/, uint64_t& /*reparsePtSize*/) {
    // Every path is reported as no reparse point.
    return REPARSE_NONE;
}

_Reparse_Type ReparsePoints::GetReparseDataAndSetToDirelem(const upath& /*reparsePoint*/, DIRELEM& /*direlem*/) {
    return REPARSE_NONE;
}

uint64_t ReparsePoints::GetReparseTargetFileSize(const upath& /*reparsePoint*/) { return 0; }

_Reparse_Type ReparsePoints::MapWinTagToRepType(uint32_t /*winTag*/) { return REPARSE_UNKNOWN; }

bool ReparsePoints::GetReparsePointsUnderTarget(const upath& /*buTarget*/, const ReparseTypeVector& /*types*/,
                                                int /*maxDepth*/, bool& /*notSupported*/,
                                                upathToReparseInfoMap& /*remoteRPs*/,
                                                upathToReparseInfoMap& /*localRPs*/) {
    return true;
}

upathToReparseInfoMap ReparsePoints::EnumReparsePointsIndexFile(const upath& volume, bool& /*notSupportedOnVol*/,
                                                                const ReparseTypeVector& /*types*/) {
    // The summary reports zero counts and the map returned is empty.
    say(SEV_INFO, "Processed %d Reparse Points on %s (%d were non-msft, %d were WinDedup or WinSIS)", 0,
        text(volume).tostr(), 0, 0);
    return upathToReparseInfoMap();
}

// No two paths are reported as sharing a volume.
bool ReparsePoints::OnSameVolumes(const upath& /*reparsePoint*/, const upath& /*target*/) { return false; }

bool ReparsePoints::backup_sislink(DIRELEM& /*direlem*/) { return false; }

bool ReparsePoints::restore_sislink(DIRELEM& direlem, bool /*overwriteexistingSISlink*/) {
    if (traced()) debug::msg("ReparsePoints::restore_sislink (%s)", text(direlem.fullpath()).tostr());
    return false;
}

stringlist GetLocalVolumesList() { return stringlist(); }

bool InRecycleBin(const upath& filePath) {
    // The path needs at least three elements, and the one at index 1 must equal "$RECYCLE.BIN".
    return filePath.numelems() > 2 && filePath.get(1) == ustring("$RECYCLE.BIN");
}
