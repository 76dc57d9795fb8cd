/*
 * Exercises upath in its unix and storage-server kinds, where a path is a list of elements plus
 * flags for a leading and a trailing separator, and checks what image() prints back. Two helpers
 * at the top build unix paths from text and print them with "/", so most checks compare plain
 * strings. Many tests capture standard error around one call to check the log or trace line it
 * writes. Some tests read debug::errors() before and after a call to count verification failures.
 * Process-wide switches and the upath trace bit are set for one test and set back before it ends
 * or at scope exit.
 */
#include "common/files/upath.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include "common/log/debug.h"

namespace {

// Parses text as a unix-kind path without the root-as-element mode, so the root is not counted:
// numelems of "/a/b" is 2.
upath up(const char* text) { return upath(ustring(text), upath::kind_unix); }
// The second argument is false, so no prefix is asked for and the expected strings can be written
// as plain text.
std::string img(const upath& p) { return p.image(ustring("/"), false).tostdstr(); }

}  // namespace

TEST(Upath, ParseAndImage) {
    // One row per input: its expected image, element count, the two separator flags, the absolute,
    // root and empty tests, and the last element that stripdir() returns.
    struct Case {
        const char* text;
        const char* image;
        int elems;
        bool lead, trail, absolute, root, empty;
        const char* last;
    } cases[] = {
        {"", "", 0, false, false, false, false, true, ""},
        {"/", "/", 0, true, true, true, true, false, ""},
        {"a/b", "a/b", 2, false, false, false, false, false, "b"},
        {"/a/b", "/a/b", 2, true, false, true, false, false, "b"},
        {"/a/", "/a/", 1, true, true, true, false, false, "a"},
        {"//a//b//", "/a/b/", 2, true, true, true, false, false, "b"},
        {"/usr/lib/x.so", "/usr/lib/x.so", 3, true, false, true, false, false, "x.so"},
        {"dir/", "dir/", 1, false, true, false, false, false, "dir"},
        // Plain parsing keeps dot elements as they stand.
        {"a/./../b", "a/./../b", 4, false, false, false, false, false, "b"},
    };
    // Each row is checked against every accessor, so a parse change shows which property moved.
    // For example, "//a//b//" collapses the repeated separators into two elements, keeps both
    // flags and prints as "/a/b/".
    for (const Case& c : cases) {
        const upath p = up(c.text);
        EXPECT_EQ(img(p), c.image) << c.text;
        EXPECT_EQ(p.numelems(), c.elems) << c.text;
        EXPECT_EQ(p.has_begin_dirsep(), c.lead) << c.text;
        EXPECT_EQ(p.has_end_dirsep(), c.trail) << c.text;
        EXPECT_EQ(p.is_absolute(), c.absolute) << c.text;
        EXPECT_EQ(p.isroot(), c.root) << c.text;
        EXPECT_EQ(p.isempty(), c.empty) << c.text;
        EXPECT_EQ(p.stripdir().tostdstr(), c.last) << c.text;
        EXPECT_EQ(p.kind(), upath::kind_unix);
        // No row holds a character that needs an entity, so imagexml matches image, and
        // lengthOfEquivStr must equal that image's byte length, e.g. 13 for "/usr/lib/x.so".
        EXPECT_EQ(p.imagexml().tostdstr(), c.image) << c.text;
        EXPECT_EQ(p.lengthOfEquivStr(), static_cast<int>(strlen(c.image))) << c.text;
    }
    // The separator argument changes only what is printed between and around the elements, so
    // "/a/b/" becomes "\a\b\".
    EXPECT_EQ(up("/a/b/").image(ustring("\\")).tostdstr(), "\\a\\b\\");
    EXPECT_EQ(upath::std_elemsep().tostdstr(), "/");
    EXPECT_EQ(upath::root_element().tostdstr(), "/");
}

// The storage-server kind parses like unix but prints with "/" even when "\" is passed, as the
// image check below shows.
TEST(Upath, StorageServerPathsPrintWithSlash) {
    const upath d(ustring("//srv//a/b/"), upath::kind_dorn);
    EXPECT_EQ(d.kind(), upath::kind_dorn);
    EXPECT_EQ(d.numelems(), 3);
    EXPECT_EQ(d.image(ustring("\\")).tostdstr(), "/srv/a/b/");
    // Copies and slices keep the dorn kind; the joins further down do not.
    const upath copy(d);
    EXPECT_EQ(copy.kind(), upath::kind_dorn);
    EXPECT_EQ(d.slice(1, 1, false).kind(), upath::kind_dorn);
    // A join is always a unix path.
    EXPECT_EQ((d / up("c")).kind(), upath::kind_unix);
    EXPECT_EQ(img(d / up("c")), "/srv/a/b/c");
}

TEST(Upath, RootAsElement) {
    // The third constructor argument counts the root as element 0, so "/a/b" has three elements,
    // and index 3 past the end yields an empty string rather than a failure.
    const upath p(ustring("/a/b"), upath::kind_unix, true);
    EXPECT_EQ(p.numelems(), 3);
    EXPECT_EQ(p.get(0).tostdstr(), "/");
    EXPECT_EQ(p.get(2).tostdstr(), "b");
    EXPECT_EQ(p.get(3).tostdstr(), "");
    EXPECT_EQ(p.stripdir().tostdstr(), "b");
    // In this mode stripdir on the bare root returns the root itself instead of an empty text.
    EXPECT_EQ(upath(ustring("/"), upath::kind_unix, true).stripdir().tostdstr(), "/");
}

TEST(Upath, PopBack) {
    struct Case {
        const char* text;
        bool addsep;
        const char* want;
    } cases[] = {
        {"/a/b", false, "/a"},
        {"/a/b", true, "/a/"},
        {"/a/", false, "/"},
        {"a", false, ""},
        {"", false, ""},
    };
    // pop_back drops the last element, and with addsep true it leaves a trailing separator.
    // Popping "/a/" leaves the root, popping a single relative element leaves "", and popping an
    // empty path changes nothing.
    for (const Case& c : cases) {
        upath p = up(c.text);
        p.pop_back(c.addsep);
        EXPECT_EQ(img(p), c.want) << c.text;
    }
}

TEST(Upath, Join) {
    struct Case {
        const char* left;
        const char* right;
        const char* want;
    } cases[] = {
        {"/x", "y/z", "/x/y/z"},
        {"/x/", "y/", "/x/y/"},
        {"/", "a", "/a"},
        {"", "b", "b"},
        {"a", "", "a"},
        {"/x", ".", "/x"},
        {"/x", "/y", "/x/y"},  // logged, then joined as relative
    };
    // operator/ appends the right path's elements, and the result ends with a separator when the
    // right side does, as in "/x/" / "y/" giving "/x/y/". A "." on the right adds nothing. The log
    // line that an absolute right side triggers is captured here only to keep it out of the
    // output.
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        const upath j = up(c.left) / up(c.right);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(img(j), c.want) << c.left << " / " << c.right;
        EXPECT_EQ(j.kind(), upath::kind_unix);
    }
    // This second run keeps the captured text so the exact warning, naming both operands, can be
    // checked.
    testing::internal::CaptureStderr();
    up("/x") / up("/y");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("upath_base::operator/() '/x' / '/y' - path to append is not relative"), std::string::npos)
        << err;
    // A ustring on the right is appended as a single name.
    EXPECT_EQ(img(up("/x") / ustring("f")), "/x/f");
}

TEST(Upath, ToAbsolute) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    const std::string here(cwd);
    EXPECT_EQ(img(up("/a/b").to_absolute()), "/a/b");
    // to_absolute puts the working directory in front of a relative path; when that directory is
    // "/", it is dropped from the expectation so the result is "/a/b" and not "//a/b".
    EXPECT_EQ(img(up("a/b").to_absolute()), (here == "/" ? "" : here) + "/a/b");
    EXPECT_TRUE(up("a").to_absolute().is_absolute());
}

TEST(Upath, PushBackRules) {
    upath p = up("");
    // On an empty path, pushing "/" produces the root.
    EXPECT_TRUE(p.push_back(ustring("/"), upath::elem_entry));
    EXPECT_TRUE(p.isroot());
    EXPECT_TRUE(p.push_back(ustring("a"), upath::elem_entry));
    EXPECT_EQ(img(p), "/a");
    testing::internal::CaptureStderr();
    // Once the path has an element, pushing "/" is logged and returns true but leaves the path
    // unchanged, while an empty name returns false; the image check below shows both left "/a" as
    // it was.
    EXPECT_TRUE(p.push_back(ustring("/"), upath::elem_entry));
    EXPECT_FALSE(p.push_back(ustring(""), upath::elem_entry));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Attempt to added root element to non-empty path"), std::string::npos) << err;
    EXPECT_EQ(img(p), "/a");
}

TEST(Upath, CopiesAreIndependent) {
    // Copy construction and assignment give each object its own elements: popping from a or b
    // leaves the others as they were.
    upath a = up("/a/b");
    upath b(a);
    b.pop_back(false);
    upath c;
    c = a;
    a.pop_back(false);
    a.pop_back(false);
    EXPECT_EQ(img(a), "/");
    EXPECT_EQ(img(b), "/a");
    EXPECT_EQ(img(c), "/a/b");
    // Self-assignment must keep the value, not clear it.
    c = c;
    EXPECT_EQ(img(c), "/a/b");
}

TEST(Upath, UnbuiltKindFailsVerificationButStaysUsable) {
    const int before = debug::errors();
    testing::internal::CaptureStderr();
    // Building a kind that is not built fails verification and raises debug::errors(). The result
    // is an empty path whose image is "", and further calls on it still work.
    upath w(ustring("C:\\x"), upath::kind_mapi);
    const std::string img1 = w.image(ustring("/")).tostdstr();
    testing::internal::GetCapturedStderr();
    EXPECT_GT(debug::errors(), before);
    EXPECT_EQ(img1, "");
    EXPECT_TRUE(w.isempty());
}

namespace {

// Captures the trace lines written while `f` runs (the trace log writes to
// standard error while it does not exist).
template <class F>
std::string traced(F f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// A path as the control channel hands it over: split at "/", entities
// decoded.
bool parsewire(upath& p, const char* text) {
    // parse takes the pieces from rawsplit and, with the unentify flag, decodes entity references
    // in each piece before checking the decoded name.
    return p.parse(ustring(text).rawsplit(ustring("/")), upath::parse__xml_unentify_elements);
}

// Switches the upath trace bit on for one scope.
struct PathTrace {
    // Only this one bit is set and later cleared, so the other bits in the same flag word keep
    // their values.
    PathTrace() { debug::xflag[30] |= 0x4; }
    ~PathTrace() { debug::xflag[30] &= ~0x4; }
};

}  // namespace

TEST(Upath, RootElementMode) {
    const upath p(ustring("/a/b"), upath::kind_unix, true);
    ustring e;
    upath::elemcat cat = upath::elem_none;
    // get with an out category returns false past the end. It reports the root as elem_root, which
    // is why get_start(elem_entry) is 1 here.
    ASSERT_TRUE(p.get(0, e, cat));
    EXPECT_EQ(e.tostdstr(), "/");
    EXPECT_EQ(cat, upath::elem_root);
    ASSERT_TRUE(p.get(2, e, cat));
    EXPECT_EQ(e.tostdstr(), "b");
    EXPECT_EQ(cat, upath::elem_entry);
    EXPECT_FALSE(p.get(3, e, cat));
    EXPECT_EQ(p.get_start(upath::elem_entry), 1);
    // Slice indices count the root in this mode: (0,0) is "/" alone, (0,1) is "/a", and (1,2)
    // spans a and b while still printing the leading separator.
    EXPECT_TRUE(p.slice(0, 0, false).isroot());
    EXPECT_EQ(img(p.slice(0, 1, false)), "/a");
    EXPECT_EQ(img(p.slice(1, 2, false)), "/a/b");
    // A relative path has no root to count.
    const upath r(ustring("a/b"), upath::kind_unix, true);
    EXPECT_EQ(r.numelems(), 2);
    EXPECT_EQ(r.get(0).tostdstr(), "a");
    // A copy keeps the mode.
    EXPECT_EQ(upath(p).numelems(), 3);
}

TEST(Upath, Slices) {
    struct Case {
        const char* text;
        int start, end;
        const char* want;
    } cases[] = {
        {"/a/b/c", 1, 1, "/b"},  // the leading separator is kept
        {"/a/b/c", 5, 9, "/"},   // nothing in range: the root
        {"/a/b/c", -3, 1, "/a/b"},
        {"a/b/c/", 0, 0, "a/"},  // all flags copied
        {"a/b", 1, 0, ""},
    };
    // Bounds are inclusive element indices. A negative start acts as 0, so -3..1 keeps a and b. A
    // range past the end keeps only the flags, which for an absolute path is the root. A start
    // after the end on a relative path gives an empty path.
    for (const Case& c : cases) {
        EXPECT_EQ(img(up(c.text).slice(c.start, c.end, false)), c.want) << c.text << " " << c.start << ".." << c.end;
    }
    EXPECT_TRUE(up("/a/b/c").slice(5, 9, false).isroot());

    // By category: unix elements are all entries.
    EXPECT_EQ(img(up("/a/b").slice(upath::elem_entry, true, false, false)), "/");
    // In these four category slices of "/a/b", only the third argument changes the result: false
    // gives the bare root and true gives the entries, whatever the second argument is.
    EXPECT_EQ(img(up("/a/b").slice(upath::elem_entry, true, true, false)), "/a/b");
    EXPECT_EQ(img(up("/a/b").slice(upath::elem_entry, false, true, false)), "/a/b");
    EXPECT_EQ(img(up("/a/b").slice(upath::elem_entry, false, false, false)), "/");
    // A category that no element has gives an empty path, and that path keeps the source's kind.
    const upath none = up("/a/b").slice(upath::elem_drive, true, true, false);
    EXPECT_TRUE(none.isempty());
    EXPECT_EQ(none.kind(), upath::kind_unix);
}

TEST(Upath, ParentAndRelatives) {
    struct Case {
        const char* text;
        const char* parent;
        const char* relative;
    } cases[] = {
        {"/a/b/", "/a", "a/b/"},
        {"/a", "/", "a"},
        {"a", "", "a"},
        {"/", "/", ""},
        {"", "", ""},
    };
    // parentdir drops the last element together with the trailing separator, so "/a/b/" gives
    // "/a", and the root is its own parent. to_relative clears only the leading flag, so "/"
    // becomes "" while "/a/b/" keeps its trailing "/".
    for (const Case& c : cases) {
        EXPECT_EQ(img(up(c.text).parentdir()), c.parent) << c.text;
        EXPECT_EQ(img(up(c.text).to_relative()), c.relative) << c.text;
    }
    upath p = up("/a/b");
    // pop_front removes the first element and the leading separator with it, so what remains is
    // relative; on the bare root it changes nothing.
    p.pop_front();
    EXPECT_EQ(img(p), "b");
    EXPECT_FALSE(p.is_absolute());
    upath root = up("/");
    root.pop_front();
    EXPECT_TRUE(root.isroot());
}

TEST(Upath, CompareAndOrder) {
    EXPECT_TRUE(up("/a/b") == up("a/b"));  // separator flags do not count
    EXPECT_TRUE(up("/") == up(""));
    EXPECT_TRUE(up("a/b") != up("a/b/c"));
    // operator== compares with case. compare with compare_object_defined uses the kind's own rule,
    // which for unix also compares with case.
    EXPECT_FALSE(up("A") == up("a"));
    EXPECT_TRUE(up("A").compare(up("a"), upath::compare_case_insensitive));
    EXPECT_FALSE(up("A").compare(up("a"), upath::compare_object_defined));
    EXPECT_FALSE(up("A").compare(up("a"), upath::compare_case_sensitive));
    const upath dorn(ustring("a"), upath::kind_dorn);
    // Comparing paths of different kinds is logged, naming both kinds by number, and the elements
    // are still compared, so this call returns true.
    std::string err = traced([&] { EXPECT_TRUE(up("a").compare(dorn, upath::compare_object_defined)); });
    EXPECT_TRUE(has(err, "upath_base::compare() Different object kinds being compared! 1 and 5.")) << err;

    // Fewer elements first, then the case-sensitive byte order of the images.
    EXPECT_TRUE(up("z") < up("a/b"));
    EXPECT_FALSE(up("a/b") < up("z"));
    // "B" sorts before "a" because byte order puts uppercase letters first.
    EXPECT_TRUE(up("B/x") < up("a/x"));
    EXPECT_FALSE(up("a") < up("a"));

    // The map orders its keys with operator<, so the one-element keys A and b come before a/b.
    upath2upathmap m;
    m[up("b")] = up("/x");
    m[up("a/b")] = up("/y");
    m[up("A")] = up("/z");
    std::string order;
    for (const auto& kv : m) order += img(kv.first) + ";";
    EXPECT_EQ(order, "A;b;a/b;");
    // The keys come in the same order.
    EXPECT_EQ(m.getKeys().image().tostdstr(), "'A' 'b' 'a/b' ");
    EXPECT_EQ(upath2upathmap().getKeys().size(), 0u);
    // dump writes each pair to standard error as an indented, quoted key, then "->", then the
    // value.
    err = traced([&] { m.dump(ustring("paths")); });
    EXPECT_TRUE(has(err, "   'A' -> '/z'")) << err;
}

TEST(Upath, BuildingAtTheFront) {
    upath p = up("a/b/");
    // push_front inserts before the first element and keeps the trailing flag. A text holding "/"
    // is split into pieces, so "x/y" in front of "a" makes three elements.
    p.push_front(ustring("x"), upath::elem_entry);
    EXPECT_EQ(img(p), "x/a/b/");
    upath q = up("a");
    q.push_front(ustring("x/y"), upath::elem_entry);
    EXPECT_EQ(q.numelems(), 3);
    upath abs = up("/a");
    // On an absolute path push_front is logged and refused, and the path is left as it was.
    const std::string err = traced([&] { abs.push_front(ustring("x"), upath::elem_entry); });
    EXPECT_EQ(img(abs), "/a");
    EXPECT_TRUE(has(err, "upath::push_front() Attempt to a push a path segment in front of an absolute path!"))
        << err;

    upath s = up("/a");
    // += and + append like operator/ and keep the right side's trailing separator.
    s += up("b/c");
    EXPECT_EQ(img(s), "/a/b/c");
    EXPECT_EQ(img(up("/x") + up("y/")), "/x/y/");
}

TEST(Upath, ElementHoldingSlashIsRefused) {
    upath p = up("/a");
    const int before = debug::errors();
    testing::internal::CaptureStderr();
    // A name holding "/" fails verification, and each failure adds one to debug::errors(). The
    // path stays "/a" with one element.
    EXPECT_FALSE(p.push_back(ustring("b/../../etc"), upath::elem_entry));
    EXPECT_FALSE(p.push_back(ustring("/etc"), upath::elem_entry));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(debug::errors(), before + 2);  // each verification is logged
    EXPECT_EQ(img(p), "/a");
    EXPECT_EQ(p.numelems(), 1);
    // Joining with a ustring goes through the same check, so "b/c" is dropped and the result is
    // "/a".
    EXPECT_EQ(img(p / ustring("b/c")), "/a");
}

TEST(Upath, EntityDecodedPieces) {
    struct Case {
        const char* wire;
        bool ok;
        const char* image;
        int elems;
    } cases[] = {
        {"a&#47;b", false, "", 0},
        {"x/&#x2f;etc", false, "", 0},
        {"x/&#46;&#46;/y", false, "", 0},
        {"x/&#46;/y", false, "", 0},
        {"x/.&#46;/y", false, "", 0},
        // The same names without references parse as plain text does.
        {"x/../y", true, "x/../y", 3},
        {"x/./y", true, "x/./y", 3},
        {"/a/b/", true, "/a/b/", 2},
        // Ordinary references decode; a dot name that is more than a dot is
        // just a name.
        {"/d/a&amp;b&lt;&#x41;", true, "/d/a&b<A", 2},
        {"&#46;profile", true, ".profile", 1},
        {"a&b", true, "a&b", 1},          // no ';': kept as it is
        {"a&bogus;c", true, "a?c", 1},    // unknown entity: '?'
    };
    // Each row starts from "/previous". A refused parse returns false and leaves an empty path
    // with no elements, not the earlier value. A piece is refused when a reference decodes to "/"
    // inside a name, or when a piece that becomes "." or ".." was written with a reference, even
    // partly, as in ".&#46;".
    for (const Case& c : cases) {
        upath p = up("/previous");
        testing::internal::CaptureStderr();
        const bool ok = parsewire(p, c.wire);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.ok) << c.wire;
        EXPECT_EQ(img(p), c.image) << c.wire;
        EXPECT_EQ(p.numelems(), c.elems) << c.wire;
    }
    // The refusal logs the element as it arrived, before any decoding.
    const std::string err = traced([] {
        upath p;
        parsewire(p, "a&#47;b");
    });
    EXPECT_TRUE(has(err, "upath::parse() refusing path: element 'a&#47;b'")) << err;

    // Without the decoding flag the references stay text.
    upath raw;
    EXPECT_TRUE(raw.parse(ustring("x/&#46;&#46;").rawsplit(ustring("/")), upath::parse__nul));
    EXPECT_EQ(img(raw), "x/&#46;&#46;");
}

TEST(Upath, Canonical) {
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {"/a/./b/../c", "/a/c"},
        {"/a/./b/../c/", "/a/c"},  // the trailing separator is dropped
        {"a/../..", ""},
        {"../a", "../a"},
        {"./a", "./a"},
        {"/", "/"},
        {"", ""},
        {"/a/b/../../../etc", "/etc"},
    };
    for (const Case& c : cases) {
        // ".." removes the entry before it, "." disappears, and the trailing separator is dropped.
        // A leading ".." or "." on a relative path is kept, a ".." with nothing left before it is
        // dropped ("a/../.." gives ""), and on an absolute path climbing stops at the root
        // ("/a/b/../../../etc" gives "/etc").
        EXPECT_EQ(img(up(c.text).to_canonical()), c.want) << c.text;
    }
}

TEST(Upath, Descent) {
    struct Case {
        const char* path;
        const char* ref;
        bool want;
    } cases[] = {
        {"/a/b/c", "/a/b", true},
        {"/a/b/./c/d", "/a/b", true},
        {"/a/b", "/a/b", false},
        {"/a/bc", "/a/b", false},
        {"/a", "/a/b", false},
        {"/a/b/../../etc", "/a/b", false},
        {"/a/b/../c", "/a/b", false},
        {"/a/b/c", "/a/x/../b", true},
        // Paths that still climb descend from nothing.
        {"../a/b", "../a", false},
        {"x/y/../../../x/z", "x", false},
        {"./a/../../x/y", "x", false},
        {"/../a/b", "/a", false},
        {"/a/b/c", "/a/B", false},  // case counts
    };
    for (const Case& c : cases) {
        // Dots are resolved in the reference too, so "/a/x/../b" acts as "/a/b". An equal path, a
        // sibling that shares a prefix such as "/a/bc", a path that leaves through "..", and a
        // reference differing only in case all give false.
        EXPECT_EQ(up(c.path).isDescendentOf(up(c.ref)), c.want) << c.path << " of " << c.ref;
    }
}

TEST(Upath, MountPathAndReparsePoints) {
    // For unix paths getMountPath returns "/" for every input here, relative ones included.
    EXPECT_EQ(img(up("/usr/lib/x").getMountPath()), "/");
    EXPECT_EQ(img(up("rel/x").getMountPath()), "/");
    EXPECT_EQ(img(up("/").getMountPath()), "/");
    int rp = 42;
    testing::internal::CaptureStderr();
    // On an absolute path hasReparsePoint returns false, leaves its out value at 42 and writes
    // nothing while the trace bit is off.
    EXPECT_FALSE(up("/a/b").hasReparsePoint(rp));
    const std::string quiet = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rp, 42);
    EXPECT_EQ(quiet, "");
    // A relative path gets a warning that names the path without its last element.
    std::string err = traced([&] { EXPECT_FALSE(up("a/*").hasReparsePoint(rp)); });
    EXPECT_TRUE(has(err, "upath::hasReparsePoint() called on a relative path 'a'. You may not get the expected result."))
        << err;
    // The trace bit stays set until the test ends, so the calls below write trace lines.
    PathTrace trace;
    err = traced([&] { up("/a/*").hasReparsePoint(rp); });
    EXPECT_TRUE(has(err, "upath::hasReparsePoint called for /a")) << err;
    err = traced([&] { up("/w/x").getMountPath(); });
    EXPECT_TRUE(has(err, "upath::getMountPath(/w/x) returning '/'")) << err;
    err = traced([&] { EXPECT_TRUE(up("/a").isResolvablePath()); });
    EXPECT_TRUE(has(err, "upath::isResolvablePath() '/a' IS A resolvable path")) << err;
}

TEST(Upath, UnixPathsHaveNoWindowsCategories) {
    for (const char* t : {"/a/b", "a", "", "/"}) {
        // None of the windows-only categories apply to unix paths, and each of these texts, the
        // empty one included, counts as resolvable and creatable for restore.
        const upath p = up(t);
        EXPECT_FALSE(p.isUncPath() || p.hasWackWackPrefix() || p.isVolumeGuid() || p.isGlobalRootPath() ||
                     p.isWinDrive())
            << t;
        EXPECT_TRUE(p.isResolvablePath()) << t;
        EXPECT_TRUE(p.isCreatableForRestore()) << t;
    }
}

TEST(Upath, Switches) {
    // Each setter writes its new value as T or F and sets a public static. The static is
    // process-wide, so both switches are set back at the end of the test.
    std::string err = traced([] { upath::setReparseCacheEnabled(true); });
    EXPECT_TRUE(upath::reparseCacheEnabled);
    EXPECT_TRUE(has(err, "upath::setReparseCacheEnabled(T)")) << err;
    err = traced([] { upath::SetNeedToCheckForCrossVolReparsePoints(false); });
    EXPECT_FALSE(upath::needToCheckForCrossVolReparsePoints);
    EXPECT_TRUE(has(err, "upath::SetNeedToCheckForCrossVolReparsePoints(F)")) << err;
    upath::setReparseCacheEnabled(false);
    upath::SetNeedToCheckForCrossVolReparsePoints(true);
}

TEST(Upath, ReparseCache) {
    HRPCache cache;
    int rp = -1;
    // A three-element directory is not entered, while a four-element one is, and its key loses the
    // trailing separator.
    EXPECT_FALSE(cache.enter(up("/a/b/c"), HRPCache::dir, 1));
    EXPECT_FALSE(cache.contains(up("/a/b/c"), rp));
    EXPECT_TRUE(cache.enter(up("/a/b/c/d/"), HRPCache::dir, 2));
    EXPECT_TRUE(cache.contains(up("/A/B/C/D"), rp));  // keys ignore case
    EXPECT_EQ(rp, 2);
    // A file enters its directory.
    EXPECT_TRUE(cache.enter(up("/p/q/r/s/file"), HRPCache::file, 3));
    EXPECT_TRUE(cache.contains(up("/p/q/r/s"), rp));
    EXPECT_EQ(rp, 3);
    EXPECT_TRUE(cache.enter(up("/p/q/r/s"), HRPCache::dir, 4));  // overwrites
    EXPECT_TRUE(cache.contains(up("/p/q/r/s"), rp));
    EXPECT_EQ(rp, 4);
    // The last argument to dump limits the output to one entry, so /a/b/c/d prints before the
    // "...more..." marker and /p/q/r/s does not print.
    const std::string err = traced([&] { cache.dump(ustring("hrp"), 1); });
    EXPECT_TRUE(has(err, "hrp, size=2")) << err;
    EXPECT_TRUE(has(err, "  /a/b/c/d -> 2")) << err;
    EXPECT_TRUE(has(err, "  ...more...")) << err;
    EXPECT_FALSE(has(err, "/p/q/r/s ->")) << err;

    // The cache grows to at most 1001 entries.
    HRPCache full;
    for (int i = 0; i < 1001; ++i) {
        ASSERT_TRUE(full.enter(up(("/x/y/z/" + std::to_string(i)).c_str()), HRPCache::dir, i));
    }
    // Once the cache is full, enter returns false and the new path is not stored.
    EXPECT_FALSE(full.enter(up("/x/y/z/new"), HRPCache::dir, 0));
    EXPECT_FALSE(full.contains(up("/x/y/z/new"), rp));
    // instance() returns the same object on each call.
    EXPECT_EQ(&HRPCache::instance(), &HRPCache::instance());
}

TEST(Upath, Lists) {
    upathlist l;
    stringlist texts;
    texts.push_back(ustring("/a"));
    texts.push_back(ustring("b"));
    // append adds each text as a path and returns the count; image quotes each path and puts a
    // space after it; the list converts to a vector of the images.
    EXPECT_EQ(l.append(texts), 2);
    EXPECT_EQ(l.image().tostdstr(), "'/a' 'b' ");
    const ortle::vector<ustring> images = l;
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[1].tostdstr(), "b");
    const std::string err = traced([&] { l.dump(ustring("list")); });
    EXPECT_TRUE(has(err, "list")) << err;
    EXPECT_TRUE(has(err, "   /a")) << err;

    upath2upathlistmap m;
    // A path-to-list map dumps each key quoted, with the paths of its list indented beneath it.
    m[up("/k")] = l;
    const std::string err2 = traced([&] { m.dump(ustring("lists")); });
    EXPECT_TRUE(has(err2, "   '/k'")) << err2;
    EXPECT_TRUE(has(err2, "        b")) << err2;
}
