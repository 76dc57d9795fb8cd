// Reparse points: the options and type groups, the element's record (current
// and older kind), the walk's traversal decision, restore handling with the
// restore root that bounds where a file link's contents may go, and the
// fixed answers of this platform.
#include <gtest/gtest.h>

#include <string>

#include "common/records/direlem.h"
#include "common/records/dirrec_pack.h"
#include "common/records/reparse_points.h"
#include "support/outcapture.h"
#include "support/tracecapture.h"

namespace {

using RP = ReparsePoints;

// Paths in these tests are Unix-style and printed with "/" separators.
upath up(const char* s) { return upath(ustring(s), upath::kind_unix); }
std::string text(const upath& p) { return p.image(ustring("/")).tostr(); }

// Puts the process-wide options back after each test.
class ReparsePointsTest : public ::testing::Test {
protected:
    // The options and restore root are static and shared by all tests, so each test starts and
    // ends from the same values. From the checks below, the arguments are restore option, limit,
    // dereference, single device, an unnamed flag and backup mode.
    void SetUp() override { RP::SetReparseOptions(0, 1, false, false, false, false); }
    void TearDown() override {
        RP::SetReparseOptions(0, 1, false, false, false, false);
        RP::SetRestoreRoot(upath());
    }
};

// An element of the older release: the kind-18 record, type then path.
void add_sd_record(DIRELEM& e, _Reparse_Type t, const std::string& path) {
    // A 4-byte header holding the type in its first byte, then the path with no NUL, stored as a
    // kind-18 record.
    std::string data(4, '\0');
    data[0] = static_cast<char>(t);
    data += path;
    fileref f;
    f.initmem(data.data(), static_cast<int>(data.size()));
    dirrec_packbase(&e, 18).set_data(f);
}

DIRELEM& link(DIRELEM& e, const char* path, _Reparse_Type t, const char* target) {
    // Gives the element a content hash, a name taken from the path's last part and a full path,
    // then marks it a reparse point with attributes 0x20.
    e.initialize(hashcode("data", 4), 0, 0, 1000, 4, 0, up(path).stripdir());
    e.set_fullpath(up(path));
    e.set_reparsePoint(true);
    RP::SaveReparsePointDataToDirelem(e, up(target), t, 0x20);
    return e;
}

// Runs the restore with one fixed set of flags, so only the element and the shared options vary.
bool restore(DIRELEM& e) { return RP::HandleReparsePointForRestore(e, false, true, false, 0, false, false, false); }

TEST_F(ReparsePointsTest, RestoreOptionsAndTypeGroups) {
    RP::SetReparseOptions(2, 1, false, false, false, false);
    RP::SetReparseOptions(3, 4, true, true, false, true);
    // The call with option 3 still takes its limit and flags, but the restore option stays 2.
    EXPECT_EQ(2, RP::reparseRestoreOption);  // 3 is no option: the old one stays
    EXPECT_EQ(4, RP::reparseLimit);
    EXPECT_TRUE(RP::dereferenceSymlinks && RP::singleDevice && RP::doingBackup);
    // Under option 2, no type from 0 to 13 is created, and each one has its contents restored.
    for (int t = 0; t <= 13; ++t) {
        const auto rt = static_cast<_Reparse_Type>(t);
        EXPECT_FALSE(RP::ShouldCreateReparsePoint(rt)) << t;
        EXPECT_TRUE(RP::ShouldRestoreContentsOfReparsePoint(up("/l"), up("/t"), rt)) << t;
    }
    // Under option 1, file symlinks are created but dedup points are not; directory symlinks lose
    // their contents, while REPARSE_NONE keeps them.
    RP::SetReparseOptions(1, 1, false, false, false, false);
    EXPECT_TRUE(RP::ShouldCreateReparsePoint(REPARSE_USER_SYMLINK_FILE));
    EXPECT_FALSE(RP::ShouldCreateReparsePoint(REPARSE_DEDUP));
    EXPECT_FALSE(RP::ShouldRestoreContentsOfReparsePoint(up("/l"), up("/t"), REPARSE_USER_SYMLINK_DIR));
    EXPECT_TRUE(RP::ShouldRestoreContentsOfReparsePoint(up("/l"), up("/t"), REPARSE_NONE));
    {
        // The flag is set only for this block and is read when the options are set.
        xflagscope hard(18, 0x100000);
        RP::SetReparseOptions(0, 1, false, false, false, false);
        EXPECT_TRUE(RP::preserveHardLinks);
    }

    // The directory types are the target types without 5; the loop also checks that -1 and 14
    // belong to neither.
    const int target[] = {0, 1, 2, 4, 5, 6, 10};
    const int directory[] = {0, 1, 2, 4, 6, 10};
    for (int t = -1; t <= 14; ++t) {
        const auto rt = static_cast<_Reparse_Type>(t);
        EXPECT_EQ(std::find(std::begin(target), std::end(target), t) != std::end(target),
                  RP::IsReparsePointTargetType(rt)) << t;
        EXPECT_EQ(std::find(std::begin(directory), std::end(directory), t) != std::end(directory),
                  RP::IsReparsePointDirectoryType(rt)) << t;
    }
    EXPECT_STREQ("REPARSE_USER_SYMLINK_FILE", RP::CStringForType(REPARSE_USER_SYMLINK_FILE));
    EXPECT_STREQ("REPARSE_NON_MSFT", RP::CStringForType(REPARSE_NON_MSFT));
    EXPECT_STREQ("REPARSE_UNKNOWN", RP::CStringForType(static_cast<_Reparse_Type>(99)));
}

TEST_F(ReparsePointsTest, Traversal) {
    outcapture out;
    // With the limit at 1, a junction at level 1 is not traversed and a message is printed; dedup
    // and SIS points are traversed even at level 9.
    EXPECT_FALSE(RP::ShouldTraverseReparsePoint(up("/a/j"), REPARSE_USER_DIR_JUNCTION, up("/b"), 1));
    EXPECT_TRUE(out.has("Reparse Point Traversal limit reached -- not traversing '/a/j'"));
    EXPECT_TRUE(RP::ShouldTraverseReparsePoint(up("/a/d"), REPARSE_DEDUP, up("/b"), 9));
    EXPECT_TRUE(RP::ShouldTraverseReparsePoint(up("/a/s"), REPARSE_SIS, up("/b"), 9));

    // With limit 5, junctions are traversed, but directory symlinks only once dereference is on.
    RP::SetReparseOptions(0, 5, false, false, false, false);
    EXPECT_TRUE(RP::ShouldTraverseReparsePoint(up("/a/j"), REPARSE_USER_DIR_JUNCTION, up("/b"), 1));
    EXPECT_FALSE(RP::ShouldTraverseReparsePoint(up("/a/l"), REPARSE_USER_SYMLINK_DIR, up("/b"), 1));
    RP::SetReparseOptions(0, 5, true, false, false, false);
    EXPECT_TRUE(RP::ShouldTraverseReparsePoint(up("/a/l"), REPARSE_USER_SYMLINK_DIR, up("/b"), 1));

    out.clear();
    // Single device turns directory symlink traversal off again and says why.
    RP::SetReparseOptions(0, 5, true, true, false, false);
    EXPECT_FALSE(RP::ShouldTraverseReparsePoint(up("/a/l"), REPARSE_USER_SYMLINK_DIR, up("/b"), 1));
    EXPECT_TRUE(out.has("Not traversing '/a/l' due to 'one-file-system' flag"));

    out.clear();
    // A non-Microsoft point is skipped silently, and a DFS point with a message.
    EXPECT_FALSE(RP::ShouldTraverseReparsePoint(up("/a/n"), REPARSE_NON_MSFT, up("/b"), 1));
    EXPECT_EQ("", out.text());
    EXPECT_FALSE(RP::ShouldTraverseReparsePoint(up("/a/f"), REPARSE_DFS, up("/b"), 1));
    EXPECT_TRUE(out.has("Not traversing '/a/f' since it's of type 'REPARSE_DFS'"));
}

TEST_F(ReparsePointsTest, RecordsCurrentAndOlder) {
    DIRELEM e;
    e.set_fullpath(up("/a/l"));
    upath target;
    _Reparse_Type t = REPARSE_DEDUP;
    uint32_t attrs = 7;
    tracecapture tc;
    // Without a record the read fails, traces, and resets the type to NONE and attributes to 0.
    EXPECT_FALSE(RP::GetReparsePointDataFromDirelem(e, target, t, &attrs));
    EXPECT_EQ(REPARSE_NONE, t);
    EXPECT_EQ(0u, attrs);
    EXPECT_TRUE(tc.has("ReparsePoints::GetReparsePointDataFromDirelem(/a/l) is a reparse point but didn't have a "
                       "matching DIRREC"));

    add_sd_record(e, REPARSE_USER_DIR_JUNCTION, "/old/t");
    attrs = 7;
    // The older record carries no attributes, so they read as 0.
    ASSERT_TRUE(RP::GetReparsePointDataFromDirelem(e, target, t, &attrs));
    EXPECT_EQ(REPARSE_USER_DIR_JUNCTION, t);
    EXPECT_EQ("/old/t", text(target));
    EXPECT_EQ(0u, attrs);

    // Once saved, the current record takes precedence over the older one.
    EXPECT_TRUE(RP::SaveReparsePointDataToDirelem(e, up("../new"), REPARSE_USER_SYMLINK_FILE, 0x80));
    ASSERT_TRUE(RP::GetReparsePointDataFromDirelem(e, target, t, &attrs));
    EXPECT_EQ(REPARSE_USER_SYMLINK_FILE, t);
    EXPECT_EQ("../new", text(target));
    EXPECT_EQ(0x80u, attrs);

    // Deleting the current record, kind 46, makes the read fall back to the older record, whose
    // type is a junction.
    RP::DelReparsePointDataFromDirelem(e);
    EXPECT_FALSE(e.is_dirrec_present(46));
    ASSERT_TRUE(RP::GetReparsePointDataFromDirelem(e, target, t));
    EXPECT_EQ(REPARSE_USER_DIR_JUNCTION, t);
}

TEST_F(ReparsePointsTest, FileLinkMovesOnlyInsideTheRestoreRoot) {
    outcapture out;
    struct {
        // The target is resolved from the link's directory /x/y: "../b" becomes /x/b. The element
        // moves there only when the result lies inside the restore root. Otherwise it keeps its
        // path and reparse mark, and a message says so; an empty root never allows a move.
        const char* root;
        const char* target;
        const char* endsat;
    } cases[] = {
        {"/x", "../b", "/x/b"},
        {"/x", "/x/y/../c", "/x/c"},
        {"/x/y", "../b", "/x/y/l"},
        {"/x", "/etc/passwd", "/x/y/l"},
        {"/x", "../../../etc/passwd", "/x/y/l"},
        {"", "../b", "/x/y/l"},
    };
    for (const auto& c : cases) {
        RP::SetRestoreRoot(up(c.root));
        out.clear();
        DIRELEM e;
        link(e, "/x/y/l", REPARSE_USER_SYMLINK_FILE, c.target);
        EXPECT_TRUE(restore(e)) << c.target;
        EXPECT_EQ(c.endsat, text(e.fullpath())) << c.root << " " << c.target;
        const bool moved = std::string(c.endsat) != "/x/y/l";
        EXPECT_EQ(!moved, e.is_reparsePoint()) << c.target;
        EXPECT_EQ(!moved, out.has("Restoring the contents of symbolic link /x/y/l at its own path")) << c.target;
    }
}

TEST_F(ReparsePointsTest, RestoreOtherCases) {
    outcapture out;
    RP::SetRestoreRoot(up("/x"));
    {
        DIRELEM e;
        // A DFS point restores without output.
        link(e, "/x/y/d", REPARSE_DFS, "/z");
        EXPECT_TRUE(restore(e));
        EXPECT_EQ("", out.text());
    }
    {
        // Not backed up through the link: no data to put anywhere.
        DIRELEM e;
        link(e, "/x/y/l", REPARSE_USER_SYMLINK_FILE, "../b");
        // A zero hash means no data; the message shows the target resolved against the link, /x/b.
        e.set_hash(hashcode::zero, false);
        EXPECT_FALSE(restore(e));
        EXPECT_TRUE(out.has("Unable to restore SymLink's target because during backup either (a) the --dereference "
                            "flag wasn't specified or (b) the reparse-limit was reached. SymLink=/x/y/l, target=/x/b"));
    }
    {
        DIRELEM e;
        // A missing target directory is reported, yet the restore still returns true.
        link(e, "/x/y/j", REPARSE_USER_DIR_JUNCTION, "/pn-no-such-dir/t");
        out.clear();
        EXPECT_TRUE(restore(e));
        EXPECT_TRUE(out.has("Unable to create target directory (/pn-no-such-dir/t) of a reparse point directory "
                            "(/x/y/j)."));
    }
    {
        // Under option 1, a file link's restore returns false and the element keeps its path.
        RP::SetReparseOptions(1, 1, false, false, false, false);
        DIRELEM e;
        link(e, "/x/y/l", REPARSE_USER_SYMLINK_FILE, "../b");
        EXPECT_FALSE(restore(e));
        EXPECT_EQ("/x/y/l", text(e.fullpath()));
    }
}

TEST_F(ReparsePointsTest, CreationGivesTheFixedAnswers) {
    const fileref none;
    // Creation by type gives fixed results: dedup succeeds, a mount point fails, and REPARSE_NONE
    // is an unknown type.
    EXPECT_EQ(RP::CRP_CREATED_OK_NO_CONFLICT, RP::CreateReparsePoint(REPARSE_DEDUP, up("/a"), up("/b"), none, 0, true));
    EXPECT_EQ(RP::CRP_CREATE_FAILED,
              RP::CreateReparsePoint(REPARSE_USER_MOUNT_POINT, up("/a"), up("/b"), none, 0, true));
    EXPECT_EQ(RP::CRP_UNKNOWN_REPARSE_POINT_TYPE,
              RP::CreateReparsePoint(REPARSE_NONE, up("/a"), up("/b"), none, 0, true));

    DIRELEM e;
    bool removed = true, open = true, pre = true;
    upath target;
    // An empty element fails and clears all three output flags; a dedup element succeeds and
    // returns its target, and a mount point fails.
    EXPECT_FALSE(RP::CreateReparsePoint(e, true, removed, open, pre, target));
    EXPECT_FALSE(removed || open || pre);
    link(e, "/a/d", REPARSE_DEDUP, "/b");
    EXPECT_TRUE(RP::CreateReparsePoint(e, true, removed, open, pre, target));
    EXPECT_EQ("/b", text(target));
    link(e, "/a/m", REPARSE_USER_MOUNT_POINT, "/b");
    EXPECT_FALSE(RP::CreateReparsePoint(e, true, removed, open, pre, target));

    outcapture out;
    bool unsupported = false;
    // Enumeration finds nothing and reports zero counts, the tag maps to unknown, and the volume
    // list is empty.
    EXPECT_TRUE(RP::EnumReparsePointsIndexFile(up("/v"), unsupported, ReparseTypeVector()).empty());
    EXPECT_TRUE(out.has("Processed 0 Reparse Points on /v (0 were non-msft, 0 were WinDedup or WinSIS)"));
    EXPECT_EQ(REPARSE_UNKNOWN, RP::MapWinTagToRepType(0xA000000C));
    EXPECT_EQ(0, GetLocalVolumesList().size());
}

TEST_F(ReparsePointsTest, ValuesAndRecycleBin) {
    ReparseInfoEx ex(REPARSE_USER_SYMLINK_DIR, up("../t"), up("/a/t"), 0x10);
    upath spec, abs;
    uint32_t attrs = 0;
    // GetInfo returns the type and fills the path as given, the attributes and the absolute path.
    EXPECT_EQ(REPARSE_USER_SYMLINK_DIR, ex.GetInfo(spec, &attrs, &abs));
    EXPECT_EQ("../t", text(spec));
    EXPECT_EQ("/a/t", text(abs));
    EXPECT_EQ(0x10u, attrs);
    ReparseTypeVector types;
    types.push_back(REPARSE_DEDUP);
    EXPECT_TRUE(types.contains(REPARSE_DEDUP));
    EXPECT_FALSE(types.contains(REPARSE_SIS));

    // Only a path below "$recycle.bin" counts; the "$RECYCLE.BIN" path itself does not, and
    // neither does a plain "recycle" folder.
    EXPECT_FALSE(InRecycleBin(up("C/$RECYCLE.BIN")));
    EXPECT_TRUE(InRecycleBin(up("C/$recycle.bin/f")));
    EXPECT_FALSE(InRecycleBin(up("C/recycle/f")));
}

}  // namespace
