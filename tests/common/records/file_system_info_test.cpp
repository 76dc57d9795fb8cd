// File-system classification: the type table from the rules, the scan of a
// mount table (fixture tables naming scratch directories, and once the
// system's own), the decision for a path on a device, and the small
// utilities.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "common/log/debug.h"
#include "common/records/file_system_info.h"
#include "common/records/include.h"
#include "support/outcapture.h"
#include "support/scratchdir.h"
#include "support/tracecapture.h"

namespace {

// The scan's user messages are of level 2 and 3.
class infocapture : public outcapture {
public:
    // Turns on info output up to level 3 on the shared Out stream.
    infocapture() { Out->enable(SEV_INFO, 3); }
};

using fsi = file_system_info;

stringlist list(std::initializer_list<const char*> items) {
    stringlist l;
    for (const char* s : items) l.push_back(ustring(s));
    return l;
}

// Starts from UNKNOWN_OKAY, and fails the test, naming the type, when the table has no row for it.
fsi::mount_status row(const fsi& f, const char* type) {
    fsi::mount_status s = fsi::UNKNOWN_OKAY;
    EXPECT_TRUE(f.type_status(ustring(type), s)) << type;
    return s;
}

// The text the scan leaves in the database's mount point record.
std::string record() { return ustring(DB->mount_point_info).tostr(); }

// The device number of an existing path. A failed stat counts as a test failure.
int devof(const std::string& path) {
    struct stat st;
    EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
    return static_cast<int>(st.st_dev);
}

upath up(const std::string& s) { return upath(ustring(s), upath::kind_unix); }

// A fixture mount table in a scratch directory, read by the scan while the
// object lives.
class mounttable {
public:
    // Writes the lines to a file and points the scan at it.
    explicit mounttable(const scratchdir& d, const std::string& lines) {
        d.put("mounts", lines);
        fsi::set_mount_table_path(d.upath("mounts"));
    }
    // Resets the path to empty when the object goes out of scope.
    ~mounttable() { fsi::set_mount_table_path(ustring()); }
};

// Receives the file and byte totals that the scan adds up.
struct scan {
    univint files = 0;
    univdbl bytes = 0;
};

TEST(FileSystemInfo, RulesFollowSwitchesAndUserLists) {
    infocapture out;
    fsi f;
    // Two switches and two user lists. As the messages show, the third argument lists types to
    // traverse and the fourth lists types to ignore.
    EXPECT_TRUE(f.enter_rules(false, true, list({"tmpfs", "weird"}), list({"tmpfs"})));
    // With these switches ext4 is ignore_all_others, nfs is ignore_network and coda is
    // default_backup.
    EXPECT_EQ(fsi::IGNORE_ALL_OTHERS, row(f, "ext4"));
    EXPECT_EQ(fsi::IGNORE_NETWORK, row(f, "nfs"));
    EXPECT_EQ(fsi::DEFAULT_BACKUP, row(f, "coda"));
    EXPECT_EQ(fsi::EXPLICIT_IGNORE, row(f, "tmpfs"));  // the ignore list wins
    EXPECT_EQ(fsi::EXPLICIT_BACKUP, row(f, "weird"));
    EXPECT_TRUE(out.has("Adding \"weird\" to filesystems to explicitly traverse."));
    EXPECT_TRUE(out.has("Adding \"tmpfs\" to filesystems to explicitly ignore."));

    fsi g;
    // With the opposite switches, ext4 and cifs are backed up and tmpfs is ignored by default. A
    // type in no list has no row.
    g.enter_rules(true, false, stringlist(), stringlist());
    EXPECT_EQ(fsi::DEFAULT_BACKUP, row(g, "ext4"));
    EXPECT_EQ(fsi::DEFAULT_BACKUP, row(g, "cifs"));
    EXPECT_EQ(fsi::DEFAULT_IGNORE, row(g, "tmpfs"));
    fsi::mount_status s;
    EXPECT_FALSE(g.type_status(ustring("weird"), s));
}

TEST(FileSystemInfo, StatusTextsAndAttributeBits) {
    // Status 6 and reason 7 have names. The value 9 lies past both tables and gets the fallback
    // text.
    EXPECT_STREQ("user_directed_backup", fsi::status_to_str(6));
    EXPECT_STREQ("Unknown file system types okay", fsi::reason_str(7));
    EXPECT_STREQ("UNKNOWN_STATUS", fsi::status_to_str(9));
    EXPECT_STREQ("UNKNOWN REASON", fsi::reason_str(9));
    // Attributes print as hex without leading zeros.
    EXPECT_STREQ("20", fsi::StringForFileAttrs(0x20).tostr());
    EXPECT_STREQ("ffffffff", fsi::StringForFileAttrs(0xffffffffu).tostr());
}

TEST(FileSystemInfo, UnknownTypeIsAvoidedWithoutStat) {
    scratchdir d;
    // The mount point does not exist: a stat would record "failed_stat".
    const std::string gone = d.path("gone");
    mounttable t(d, "none " + gone + " weirdfs rw 0 0\n");
    infocapture out;
    fsi f;
    f.enter_rules(true, false, stringlist(), stringlist());
    scan s;
    // The scan is not forced, so the unknown type puts the path on the avoid list without a stat
    // of the missing mount point.
    f.load_system_mount_descriptions(false, true, s.files, s.bytes, nullptr);
    EXPECT_NE(std::string::npos,
              record().find("mount: status=\"avoid_mount\" path=\"" + gone + "\" force=0 istarget=0 do_mount=0\n"));
    EXPECT_EQ(std::string::npos, record().find("failed_stat"));
    EXPECT_TRUE(out.has("Adding " + gone + " to the avoid mount list"));
    // The path gets exactly one avoid entry.
    EXPECT_EQ(1, fsi::avoidlist[csustring(ustring(gone))]);
    // The mount point and everything below it; not its neighbours.
    EXPECT_TRUE(f.avoid_mount(up(gone)));
    // Matching is by path component: gone/x/y lies below the mount, gonex does not.
    EXPECT_TRUE(f.avoid_mount(up(gone + "/x/y")));
    EXPECT_FALSE(f.avoid_mount(up(gone + "x")));
    EXPECT_FALSE(f.avoid_mount(up(d.path("other"))));
}

TEST(FileSystemInfo, ForcedUnknownTypeDecidedByUnknownDevicesOk) {
    scratchdir d;
    mkdir(d.path("m").c_str(), 0700);
    mounttable t(d, "/dev/x " + d.path("m") + " weirdfs rw,nomand 0 0\n");
    const int dev = devof(d.path("m"));
    for (bool okay : {true, false}) {
        fsi f;
        f.enter_rules(true, false, stringlist(), stringlist());
        scan s;
        // Forced: the mount is recorded with its device and kind, whatever okay says.
        f.load_system_mount_descriptions(true, okay, s.files, s.bytes, nullptr);
        EXPECT_NE(std::string::npos, record().find("mount: status=\"default_ignore\" path=\"" + d.path("m") +
                                                   "\" hdev=\"/dev/x\" kind=\"weirdfs\" blksize="));
        fsi::mount_status st;
        ASSERT_TRUE(f.mount_point_status(d.upath("m"), st));
        EXPECT_EQ(fsi::DEFAULT_IGNORE, st);
        // A mount that is not a target adds nothing to the totals.
        EXPECT_EQ(0, static_cast<int>(s.files));
        EXPECT_STREQ("weirdfs", f.devnum_to_fs_type(dev).tostr());
        EXPECT_STREQ("weirdfs", f.path_to_fs_type(d.upath("m")).tostr());

        ustring fstype, reason;
        // The decision follows okay: true with unknown_okay, or false with unknown_ignore.
        EXPECT_EQ(okay, f.do_mount_point(dev, up(d.path("m")), fstype, reason));
        EXPECT_STREQ("weirdfs", fstype.tostr());
        EXPECT_STREQ(okay ? "Unknown file system types okay" : "Unsupported file system type", reason.tostr());
        const std::string line = std::string("mount_decision: reason=\"") + (okay ? "unknown_okay" : "unknown_ignore") +
                                 "\" fstype=\"weirdfs\" path=\"" + d.path("m") + "\"\n";
        EXPECT_NE(std::string::npos, record().find(line));
        // A mount examined below an avoided one is not avoided.
        EXPECT_FALSE(f.avoid_mount(up(d.path("m/sub"))));
    }
}

TEST(FileSystemInfo, TargetIsBackedUpAndCounted) {
    scratchdir d;
    mkdir(d.path("t").c_str(), 0700);
    mounttable t(d, "tmpfs " + d.path("t") + " tmpfs rw 0 0\n");
    include inc(0);
    // The mount point itself is the include target.
    ASSERT_TRUE(inc.init(list({d.path("t").c_str()}), false, nullptr, false, true));
    fsi f;
    // Under these switches tmpfs is ignored by default, yet being the target makes it
    // user_directed_backup.
    f.enter_rules(false, true, stringlist(), stringlist());
    scan s;
    f.load_system_mount_descriptions(false, false, s.files, s.bytes, &inc);
    EXPECT_NE(std::string::npos, record().find("mount: status=\"user_directed_backup\" path=\"" + d.path("t")));
    // The target's files and bytes are counted into the scan totals.
    EXPECT_GT(static_cast<int>(s.files), 0);
    EXPECT_GT(static_cast<double>(s.bytes), 0.0);
    fsi::mount_status st;
    ASSERT_TRUE(f.mount_point_status(d.upath("t"), st));
    EXPECT_EQ(fsi::EXPLICIT_BACKUP, st);
    ustring fstype, reason;
    EXPECT_TRUE(f.do_mount_point(devof(d.path("t")), up(d.path("t")), fstype, reason));
    EXPECT_STREQ("User specifically requested fstype traversal", reason.tostr());
    // The same type elsewhere on the device follows its row.
    EXPECT_FALSE(f.do_mount_point(devof(d.path("t")), up(d.path("t/below")), fstype, reason));
    EXPECT_STREQ("File system type ignored by default", reason.tostr());
}

TEST(FileSystemInfo, UnstattableMountIsRecordedAndScanGoesOn) {
    scratchdir d;
    mkdir(d.path("ok").c_str(), 0700);
    mounttable t(d, "a " + d.path("missing") + " ext4 rw 0 0\n"
                    "b " + d.path("ok") + " ext4 rw,mand 0 0\n");
    fsi f;
    f.enter_rules(false, false, stringlist(), stringlist());
    scan s;
    f.load_system_mount_descriptions(false, false, s.files, s.bytes, nullptr);
    EXPECT_NE(std::string::npos,
              record().find("mount: status=\"failed_stat\" path=\"" + d.path("missing") + "\" errno=2\n"));
    EXPECT_NE(std::string::npos, record().find("mount: status=\"default_backup\" path=\"" + d.path("ok")));
    // The whole mand option turns mandatory locking on for that device.
    EXPECT_TRUE(f.is_mandlock_enabled(devof(d.path("ok"))));
    // The record ends with a newline.
    EXPECT_EQ('\n', record().back());
}

TEST(FileSystemInfo, MandatoryLockingNeedsTheWholeOption) {
    scratchdir d;
    mkdir(d.path("m").c_str(), 0700);
    const int dev = devof(d.path("m"));
    // Neither nomand, mandatory nor mand2 counts as mand.
    for (const char* opts : {"rw,nomand", "rw,mandatory", "mand2"}) {
        // Each pass builds a new table, and each destructor resets the path.
        mounttable t(d, "x " + d.path("m") + " ext4 " + opts + " 0 0\n");
        fsi f;
        f.enter_rules(false, false, stringlist(), stringlist());
        scan s;
        f.load_system_mount_descriptions(false, false, s.files, s.bytes, nullptr);
        EXPECT_FALSE(f.is_mandlock_enabled(dev)) << opts;
    }
}

TEST(FileSystemInfo, UnrecordedDevice) {
    fsi f;
    ustring fstype("was"), reason;
    // Device -77 is in no table: the call refuses it, clears fstype and gives the reason.
    EXPECT_FALSE(f.do_mount_point(-77, up("/nowhere"), fstype, reason));
    EXPECT_TRUE(fstype.isempty());
    EXPECT_STREQ("Not listed in mount table", reason.tostr());
    {
        xflagscope on(15, 0x20000);
        // With this flag set, an unrecorded device is accepted.
        EXPECT_TRUE(f.do_mount_point(-77, up("/nowhere"), fstype, reason));
    }
    {
        // Every mount point backed up, nothing touched.
        xflagscope all(15, 0x10000);
        ustring untouched("keep");
        // With this flag set, the call accepts and leaves fstype as it was.
        EXPECT_TRUE(f.do_mount_point(-77, up("/nowhere"), untouched, reason));
        EXPECT_STREQ("keep", untouched.tostr());
    }
}

TEST(FileSystemInfo, MissingTableEndsTheScanCleanly) {
    scratchdir d;
    // Points the scan at a file that does not exist.
    fsi::set_mount_table_path(d.upath("absent"));
    infocapture out;
    fsi f;
    scan s;
    f.load_system_mount_descriptions(true, false, s.files, s.bytes, nullptr);
    // Reset by hand, because no mounttable object is used here.
    fsi::set_mount_table_path(ustring());
    // The record is just the newline, and the closing message still goes out.
    EXPECT_EQ("\n", record());
    EXPECT_TRUE(out.has("Done checking mount points"));
}

TEST(FileSystemInfo, ForcedScanOfTheSystemTableRecordsRoot) {
    fsi f;
    f.enter_rules(false, false, stringlist(), stringlist());
    scan s;
    // With no fixture table set, the forced scan reads the system's table, which lists root.
    f.load_system_mount_descriptions(true, false, s.files, s.bytes, nullptr);
    EXPECT_NE(std::string::npos, record().find(" path=\"/\" ")) << record();
    fsi::mount_status st;
    EXPECT_TRUE(f.mount_point_status(ustring("/"), st));
    EXPECT_FALSE(f.devnum_to_fs_type(devof("/")).isempty());
    // Total and free bytes of root. A path that does not exist gives -1 for both.
    EXPECT_GT(fsi::gettotalbytes(up("/")), 0);
    EXPECT_GE(fsi::getfreebytes(up("/")), 0);
    EXPECT_EQ(-1, fsi::getfreebytes(up("/no/such/place")));
    EXPECT_EQ(-1, fsi::gettotalbytes(up("/no/such/place")));
}

}  // namespace
