/*
 * Checks the windows kind of upath: how drive, UNC, device-prefix, volume and GLOBALROOT forms
 * parse into categorised elements, how they print with and without the "//?/" prefix, and that
 * printed text parses back to the same elements. The elems helper lists each element as its
 * category number and text. impl reaches the upath_win behind a path for members that upath does
 * not expose. The translation test fills the static volume and path mappings that translate_path
 * reads, so it clears them at its start and again at its end.
 */
#include "common/files/upath_win.h"

#include <gtest/gtest.h>

#include <string>

#include "common/log/debug.h"

namespace {

// Parses as windows kind, where both "/" and "\" separate elements.
upath win(const char* text) { return upath(ustring(text), upath::kind_win); }
// With prefix true, image prints the form listed as prefixed in the table below, e.g.
// "//?/C:/dir/f".
std::string img(const upath& p, bool prefix = false) { return p.image(ustring("/"), prefix).tostdstr(); }

// The elements as "category:text" joined by blanks.
std::string elems(const upath& p) {
    std::string res;
    for (int i = 0; i < p.numelems(); ++i) {
        ustring e;
        upath::elemcat cat = upath::elem_none;
        // get fills in the text and category for each index, and the category is printed as the
        // number from the list above ParseAndImage.
        p.get(i, e, cat);
        if (!res.empty()) res += " ";
        res += std::to_string(static_cast<int>(cat)) + ":" + e.tostdstr();
    }
    return res;
}

// Valid only for windows-kind paths, whose implementation object is a upath_win; basep() is cast
// without any check.
const upath_win& impl(const upath& p) { return *static_cast<const upath_win*>(p.basep()); }

template <class F>
std::string traced(F f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

}  // namespace

// Categories: 1 prefix, 2 UNC server, 3 UNC share, 4 volume, 5 drive,
// 6 GLOBALROOT part, 7 entry.
TEST(UpathWin, ParseAndImage) {
    struct Case {
        const char* text;
        const char* elems;
        bool absolute;
        const char* image;            // with "/"
        const char* prefixed;         // with the parsing-off prefix
    } cases[] = {
        {"C:/dir/f", "5:C: 7:dir 7:f", true, "C:/dir/f", "//?/C:/dir/f"},
        {"C:\\dir\\f", "5:C: 7:dir 7:f", true, "C:/dir/f", "//?/C:/dir/f"},
        {"C:", "5:C:", true, "C:", "//?/C:"},
        {"C:/", "5:C:", true, "C:/", "//?/C:/"},
        {"/dir", "7:dir", true, "/dir", "//?/dir"},
        {"dir/f", "7:dir 7:f", false, "dir/f", "dir/f"},
        {"dir/", "7:dir", false, "dir/", "dir/"},
        {"//server/share/dir", "2:server 3:share 7:dir", true, "//server/share/dir", "//?/UNC/server/share/dir"},
        {"\\\\server\\share", "2:server 3:share", true, "//server/share", "//?/UNC/server/share"},
        {"//?/UNC/server/share/dir", "2:server 3:share 7:dir", true, "//server/share/dir",
         "//?/UNC/server/share/dir"},
        {"//?/unc/server/share/dir", "2:server 3:share 7:dir", true, "//server/share/dir",
         "//?/UNC/server/share/dir"},
        {"//?/C:/dir", "1:? 5:C: 7:dir", true, "//?/C:/dir", "//?/C:/dir"},
        {"//./C:/dir", "1:. 5:C: 7:dir", true, "//./C:/dir", "//./C:/dir"},
        {"//?/Volume{g}/dir", "1:? 4:Volume{g} 7:dir", true, "//?/Volume{g}/dir", "//?/Volume{g}/dir"},
        {"//?/GLOBALROOT/Device/Disk1/dir", "1:? 6:GLOBALROOT 6:Device 6:Disk1 7:dir", true,
         "//?/GLOBALROOT/Device/Disk1/dir", "//?/GLOBALROOT/Device/Disk1/dir"},
        {"//?/UNC", "1:?", true, "//?", "//?"},
        {"//?/UNC/server", "1:? 7:server", true, "//?/server", "//?/server"},
        // A server named like a prefix keeps //?/UNC, or it would read back
        // as the prefix.
        {"//?/UNC/?/share/dir", "2:? 3:share 7:dir", true, "//?/UNC/?/share/dir", "//?/UNC/?/share/dir"},
        {"//?/UNC/./share", "2:. 3:share", true, "//?/UNC/./share", "//?/UNC/./share"},
        {"/", "", true, "/", "/"},
        {"", "", false, "", ""},
    };
    // The rows cover mixed separators and a lowercase "unc" after the prefix. They also cover
    // short forms: "//?/UNC" alone keeps only the prefix element, and a server with no share
    // becomes an entry.
    for (const Case& c : cases) {
        const upath p = win(c.text);
        EXPECT_EQ(p.kind(), upath::kind_win) << c.text;
        EXPECT_EQ(elems(p), c.elems) << c.text;
        EXPECT_EQ(p.is_absolute(), c.absolute) << c.text;
        EXPECT_EQ(img(p), c.image) << c.text;
        EXPECT_EQ(img(p, true), c.prefixed) << c.text;
        // What prints parses back to the same elements.
        EXPECT_EQ(elems(win(c.prefixed)), elems(win(img(win(c.prefixed)).c_str()))) << c.text;
        // Parsing the plain image again gives the same image, so printing and parsing agree.
        EXPECT_EQ(img(win(img(p).c_str())), c.image) << c.text;
        const upath copy(p);
        EXPECT_EQ(copy.kind(), upath::kind_win);
        EXPECT_EQ(elems(copy), c.elems) << c.text;
    }
    // A backslash separator replaces the slash between ordinary elements, including the one after
    // the drive.
    EXPECT_EQ(win("C:/dir/f").image(ustring("\\")).tostdstr(), "C:\\dir\\f");
    // GLOBALROOT parts always print with "/".
    EXPECT_EQ(win("//?/GLOBALROOT/Device/Disk1/dir").image(ustring("\\")).tostdstr(),
              "\\\\?/GLOBALROOT/Device/Disk1\\dir");
}

TEST(UpathWin, RootAndEmptiness) {
    const upath root = win("/");
    // The bare root has no elements but both separator flags, so it is absolute and not empty; a
    // drive alone is also not empty.
    EXPECT_EQ(root.numelems(), 0);
    EXPECT_TRUE(root.has_begin_dirsep());
    EXPECT_TRUE(root.has_end_dirsep());
    EXPECT_TRUE(root.is_absolute());
    EXPECT_FALSE(root.isempty());
    EXPECT_TRUE(win("").isempty());
    EXPECT_FALSE(win("C:").isempty());

    // A leading separator alone does not make a path non-empty.
    upath lead = win("");
    lead.set_begin_dirsep(true);
    EXPECT_TRUE(lead.isempty());
}

TEST(UpathWin, CategoryRunsAndDesignators) {
    const upath g = win("//?/GLOBALROOT/Device/Disk1/dir/f");
    // get_start and get_end give the first and last index of a category's run, or -1 when the
    // category is absent. Here the GLOBALROOT parts sit at 1..3 and the entries end at 5.
    EXPECT_EQ(g.get_start(upath::elem_globalroot_part), 1);
    EXPECT_EQ(impl(g).get_end(upath::elem_globalroot_part), 3);
    EXPECT_EQ(impl(g).get_end(upath::elem_entry), 5);
    EXPECT_EQ(impl(g).get_end(upath::elem_drive), -1);
    EXPECT_EQ(g.get_start(static_cast<upath::elemcat>(9)), -1);
    // get_elemcat outside 0..numelems-1 returns elem_none.
    EXPECT_EQ(impl(g).get_elemcat(-1), upath::elem_none);
    EXPECT_EQ(impl(g).get_elemcat(6), upath::elem_none);
    EXPECT_TRUE(g.isGlobalRootPath());
    // A GLOBALROOT path with no entry after its parts is not resolvable.
    EXPECT_FALSE(win("//?/GLOBALROOT/Device/Disk1").isResolvablePath());
    EXPECT_TRUE(g.isResolvablePath());

    struct Case {
        const char* text;
        int index;
        const char* designator;
        bool unc;
    } cases[] = {
        {"C:/a", 0, "C:", false},
        {"//?/C:/a", 1, "C:", false},
        {"//?/Volume{x}/a", 1, "Volume{x}", false},
        {"//srv/share/a", -1, "", true},
        {"a/b", -1, "", false},
    };
    for (const Case& c : cases) {
        ustring d("stale");
        // The call returns the index of the drive or volume element and writes its text. Otherwise
        // it returns -1 and empties the text, which is why the stale value must be gone.
        EXPECT_EQ(impl(win(c.text)).volume_or_drive_designator(d), c.index) << c.text;
        EXPECT_EQ(d.tostdstr(), c.designator) << c.text;
        EXPECT_EQ(impl(win(c.text)).is_UNC(), c.unc) << c.text;
    }
}

TEST(UpathWin, BuildingAndSlicing) {
    // With make_entry true, the kept elements become entries, so a result without a drive is
    // relative. The end 5 is beyond the three elements and acts as the last index.
    const upath s = win("C:/a/b").slice(1, 5, true);
    EXPECT_EQ(s.kind(), upath::kind_win);
    EXPECT_EQ(elems(s), "7:a 7:b");
    EXPECT_FALSE(s.is_absolute());
    EXPECT_EQ(img(s), "a/b");
    // Without make_entry the categories stay, and so does the mount part.
    const upath keep = win("//srv/share/a/b").slice(0, 2, false);
    EXPECT_EQ(elems(keep), "2:srv 3:share 7:a");
    EXPECT_EQ(img(keep), "//srv/share/a");

    upath p = win("dir");
    // Pushing a drive onto a relative path makes the path absolute.
    EXPECT_TRUE(p.push_back(ustring("D:"), upath::elem_drive));
    EXPECT_TRUE(p.is_absolute());
    upath q = win("C:/a");
    // pop_back removes elements of any category. With only the drive left there are no entries,
    // and the next pop leaves no elements.
    q.pop_back(false);
    EXPECT_EQ(elems(q), "5:C:");
    EXPECT_EQ(q.get_start(upath::elem_entry), -1);
    q.pop_back(false);
    EXPECT_EQ(q.get_start(upath::elem_drive), -1);
    EXPECT_EQ(q.numelems(), 0);

    // A category outside the nine is refused.
    upath r = win("x");
    bool pushed = true;
    // The refusal is logged, so it runs inside traced to keep the output quiet.
    traced([&] { pushed = r.push_back(ustring("y"), static_cast<upath::elemcat>(12)); });
    EXPECT_FALSE(pushed);
    EXPECT_EQ(r.numelems(), 1);

    // to_relative returns a unix-kind path, and the drive stays as a text element, so "C:/a/b"
    // prints unchanged.
    EXPECT_EQ(win("C:/a/b").to_relative().kind(), upath::kind_unix);
    EXPECT_EQ(img(win("C:/a/b").to_relative()), "C:/a/b");
    EXPECT_EQ(win("a/b").to_absolute().kind(), upath::kind_win);
    // getMountPath returns the drive, or the server and share, with a trailing separator.
    EXPECT_EQ(img(win("//srv/share/a").getMountPath()), "//srv/share/");
    EXPECT_EQ(img(win("C:/a/b").getMountPath()), "C:/");
    EXPECT_EQ(img(win("C:/a/b").parentdir()), "C:/a");

    // Equality ignores case only when the kind says so.
    EXPECT_TRUE(win("C:/Dir").compare(win("c:/dir"), upath::compare_object_defined));
    // operator== still compares with case, whatever the kind.
    EXPECT_FALSE(win("C:/Dir") == win("c:/dir"));
}

TEST(UpathWin, Translation) {
    // Cleared first so that mappings left by an earlier test cannot translate.
    upath_win::clear_volume_mappings();
    bool translated = true;
    // With no mapping, translate_path returns the path unchanged and sets translated to false.
    const upath unmapped = impl(win("C:/dir/f")).translate_path(translated);
    EXPECT_FALSE(translated);
    EXPECT_EQ(img(unmapped), "C:/dir/f");

    upath_win::add_volume_mapping(win("C:/"), upath(ustring("/snap/C"), upath::kind_unix));
    // An empty windows path is not taken as a mapping key, so only one entry remains.
    upath_win::add_volume_mapping(win(""), upath(ustring("/ignored"), upath::kind_unix));
    EXPECT_EQ(upath_win::pathTranslation().map.size(), 1u);

    struct Case {
        const char* text;
        bool translated;
        const char* image;
    } cases[] = {
        {"C:/dir/f", true, "/snap/C/dir/f"},
        {"C:\\dir\\f\\", true, "/snap/C/dir/f/"},
        {"C:/", true, "/snap/C/"},
        // Mounts are found by their images, case and all.
        {"c:/dir", false, "c:/dir"},
        {"D:/dir/f", false, "D:/dir/f"},
        {"//srv/share/x", false, "//srv/share/x"},
    };
    for (const Case& c : cases) {
        // translated starts as the opposite of the expected value, so a call that never sets it
        // fails the check. The mapped mount is replaced by its target and the rest follows,
        // including a trailing separator.
        translated = !c.translated;
        const upath t = impl(win(c.text)).translate_path(translated);
        EXPECT_EQ(translated, c.translated) << c.text;
        EXPECT_EQ(img(t), c.image) << c.text;
    }

    // Mapping texts are unix paths: "C:" with its separator names the
    // drive's mount.
    stringlist pm;
    pm.push_back(ustring("C:=/snap/C2"));
    pm.push_back(ustring("no equals sign"));
    pm.push_back(ustring("a=b=c"));
    // set_volume_mappings reads "mount=target" texts, logs the resulting mappings and leaves a
    // single mapping, for C:; the two malformed texts add none.
    const std::string lines = traced([&] { upath_win::set_volume_mappings(pm); });
    EXPECT_NE(lines.find("upath_win volume mappings after pathmap applied"), std::string::npos);
    EXPECT_EQ(upath_win::pathTranslation().map.size(), 1u);
    upath t = impl(win("C:/x")).translate_path(translated);
    EXPECT_TRUE(translated);
    EXPECT_EQ(img(t), "/snap/C2/x");

    // A share without a mapping of its own falls back to its server's.
    upath2upathmap servers;
    servers[win("//srv/")] = upath(ustring("/snap/srv"), upath::kind_unix);
    // set_path_mappings installs server mappings. A share with no entry of its own is translated
    // through its server's entry, with the share and the rest appended after the target.
    upath_win::set_path_mappings(servers);
    translated = false;
    t = impl(win("//srv/share/x")).translate_path(translated);
    EXPECT_TRUE(translated);
    EXPECT_EQ(img(t), "/snap/srv/share/x");

    // Clearing empties the whole translation, leaving nothing for later tests.
    upath_win::clear_volume_mappings();
    EXPECT_TRUE(upath_win::pathTranslation().empty());
}

TEST(UpathWin, SwitchIsTraced) {
    // The setter logs its argument as F, and the last line sets the static back to true for later
    // tests.
    const std::string lines = traced([] { upath_win::SetNeedToCheckForReparsePoints(false); });
    EXPECT_NE(lines.find("upath_win::SetNeedToCheckForReparsePoints(F)"), std::string::npos);
    EXPECT_FALSE(upath_win::needToCheckForReparsePoints);
    upath_win::SetNeedToCheckForReparsePoints(true);
}
