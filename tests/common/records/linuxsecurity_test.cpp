// The Linux security blob: its byte layout, the walk over damaged blobs,
// and capture and application of extended attributes and ACLs on files in
// the build tree.
#include "common/records/linuxsecurity.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>

#include "support/buildscratch.h"
#include "support/tracecapture.h"

namespace {

// Copies the whole contents of a fileref into a string, slicing only when there is something to
// slice.
std::string bytes(const fileref& f) {
    std::string s(static_cast<size_t>(f.size()), '\0');
    if (f.size() > 0) f.getslice(0, f.size(), &s[0]);
    return s;
}

// Builds a memory fileref from the bytes of s, zero bytes included, because the length is passed
// explicitly.
fileref blobof(const std::string& s) {
    fileref f;
    f.initmem(s.data(), s.size());
    return f;
}

fileref textval(const char* s) { return blobof(std::string(s)); }

// A blob of the given entries, written by the cursor.
fileref blob(std::initializer_list<std::pair<const char*, const char*>> xattrs) {
    // Each pair becomes one entry tagged with the xattr magic, appended in the order given.
    fileref b;
    b.initlist(256, true);
    seclist sec(b);
    for (const auto& e : xattrs) sec.add_entry(linuxsecurity::LINUX_SEC_MAGIC_XATTR, ustring(e.first), textval(e.second));
    return b;
}

// Creates the file if it is absent, with the given mode subject to umask, and closes it at once. A
// failed ASSERT here ends only this helper, not the calling test.
void touch(const std::string& path, mode_t mode = 0644) {
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY, mode);
    ASSERT_GE(fd, 0) << path;
    close(fd);
}

std::string xattr(const std::string& path, const char* name) {
    char buf[256];
    const ssize_t n = lgetxattr(path.c_str(), name, buf, sizeof buf);
    return n < 0 ? std::string("<none>") : std::string(buf, static_cast<size_t>(n));
}

std::string acltext(const std::string& path, acl_type_t type) {
    acl_t acl = acl_get_file(path.c_str(), type);
    if (acl == nullptr) return "<none>";
    char* t = acl_to_any_text(acl, nullptr, ',', 0);
    std::string s = t != nullptr ? t : "<none>";
    acl_free(t);
    acl_free(acl);
    return s;
}

// Sets an ACL from its text form, stopping the helper with the text and path in the message if
// parsing or setting fails.
void setacl(const std::string& path, acl_type_t type, const char* text) {
    acl_t acl = acl_from_text(text);
    ASSERT_NE(acl, nullptr) << text;
    ASSERT_EQ(acl_set_file(path.c_str(), type, acl), 0) << path << " " << text;
    acl_free(acl);
}

// The two entries take 4 + 4 + 6 + 4 + 3 = 21 and 4 + 4 + 1 + 4 + 0 = 13 bytes: magic, name
// length, name, value length, value. Lengths are 4-byte words, and names carry no terminator.
TEST(SecList, EntriesAreMagicLengthNameLengthValue) {
    const fileref b = blob({{"user.a", "xyz"}, {"u", ""}});
    const std::string want = std::string("\xf2\xdd\xee\xff\x06\0\0\0user.a\x03\0\0\0xyz", 21) +
                             std::string("\xf2\xdd\xee\xff\x01\0\0\0u\0\0\0\0", 13);
    EXPECT_EQ(bytes(b), want);

    fileref walk = b;
    seclist sec(walk);
    EXPECT_EQ(sec.get_magic(), 0xffeeddf2u);
    ustring name;
    fileref value;
    uint32_t magic = 0;
    // next_entry yields entries in order and returns false at the end. An empty value comes back
    // with size 0, and a clean end leaves has_error false.
    ASSERT_TRUE(sec.next_entry(name, value, magic));
    EXPECT_STREQ(name.tostr(), "user.a");
    EXPECT_EQ(bytes(value), "xyz");
    ASSERT_TRUE(sec.next_entry(name, value, magic));
    EXPECT_EQ(value.size(), 0);
    EXPECT_FALSE(sec.next_entry(name, value, magic));
    EXPECT_FALSE(sec.has_error());
}

// Each damaged blob ends the walk early with the error set. complete counts the entries read
// before the damage, so a good first entry is still returned, while a huge length in the first
// entry yields none.
TEST(SecList, DamagedBlobsEndTheWalkWithTheErrorSet) {
    const std::string good = bytes(blob({{"user.a", "xyz"}}));
    struct row {
        const char* name;
        std::string data;
        int complete;  // entries read before the walk stops
    };
    // The value-length row keeps the first 14 bytes of a good entry (magic, name length and the
    // six-byte name) and then puts a huge value length where the real one stood.
    const row rows[] = {
        {"cut value", good + good.substr(0, good.size() - 1), 1},
        {"cut name length", good + good.substr(0, 6), 1},
        {"unknown magic", good + std::string("\x01\x02\x03\x04\0\0\0\0\0\0\0\0", 12), 1},
        {"name length near 4 GiB", std::string("\xf2\xdd\xee\xff\xfc\xff\xff\xff", 8) + good, 0},
        {"value length near 4 GiB", good.substr(0, 14) + std::string("\xfd\xff\xff\xff", 4) + good, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fileref b = blobof(r.data);
        seclist sec(b);
        ustring name;
        fileref value;
        uint32_t magic = 0;
        int n = 0;
        while (sec.next_entry(name, value, magic)) ++n;
        // The loop stops at the damage, so n counts only the whole entries before it.
        EXPECT_EQ(n, r.complete);
        EXPECT_TRUE(sec.has_error());
    }
}

TEST(SecList, MagicOfShortBlobsAndTheSizeLimit) {
    // Fewer than four bytes, or an empty fileref, make get_magic return 0xffffffff, and the
    // three-byte blob is not taken as a security blob.
    fileref three = blobof(std::string("\xf2\xdd\xee", 3));
    EXPECT_EQ(seclist(three).get_magic(), 0xffffffffu);
    EXPECT_FALSE(linuxsecurity::is_linuxsecurity(three));
    fileref none;
    EXPECT_EQ(seclist(none).get_magic(), 0xffffffffu);

    // Two 30000-byte values together pass a size limit. The error appears only after the second
    // add, yet the blob still ends up over 60000 bytes.
    fileref big;
    big.initlist(4096, true);
    seclist sec(big);
    const fileref value = blobof(std::string(30000, 'v'));
    sec.add_entry(linuxsecurity::LINUX_SEC_MAGIC_XATTR, ustring("user.one"), value);
    EXPECT_FALSE(sec.has_error());
    sec.add_entry(linuxsecurity::LINUX_SEC_MAGIC_XATTR, ustring("user.two"), value);
    EXPECT_TRUE(sec.has_error());  // appended in full all the same
    EXPECT_GT(big.size(), 60000);
}

TEST(LinuxSecurity, LookUpsInABlob) {
    // getxattr finds a value by its exact name, so 'user.A' and 'user.a' are distinct. listxattr
    // returns each name followed by a zero byte, the way the listxattr system call does.
    const fileref b = blob({{"user.A", "upper"}, {"user.a", "lower"}});
    fileref v;
    ASSERT_TRUE(linuxsecurity::getxattr(b, "user.a", v));
    EXPECT_EQ(bytes(v), "lower");  // names are matched exactly
    EXPECT_FALSE(linuxsecurity::getxattr(b, "user.b", v));

    fileref list;
    ASSERT_TRUE(linuxsecurity::listxattr(b, list));
    EXPECT_EQ(bytes(list), std::string("user.A\0user.a\0", 14));

    // A cut last entry: the complete ones are listed.
    const std::string cut = bytes(b).substr(0, static_cast<size_t>(b.size() - 2));
    // Cutting two bytes damages only the last entry, so the call still succeeds and lists just
    // 'user.A'. A string that is not a blob at all makes it fail.
    ASSERT_TRUE(linuxsecurity::listxattr(blobof(cut), list));
    EXPECT_EQ(bytes(list), std::string("user.A\0", 7));
    EXPECT_FALSE(linuxsecurity::listxattr(blobof("not a blob"), list));
}

class SecurityFiles : public ::testing::Test {
protected:
    buildscratch s;
};

// A file with no extended attributes, and no ACL beyond its mode, gives a null blob while init
// still returns true.
TEST_F(SecurityFiles, NoAttributesGiveNoBlob) {
    touch(s.path("plain"));
    linuxsecurity sec;
    EXPECT_TRUE(sec.init(ustring(s.path("plain")), false));
    EXPECT_TRUE(sec.getsecurity().isnull());
}

// Two user attributes, one of them empty, and an access ACL with a named user are captured from
// one file and reset onto another. Afterwards the values and the ACL text match the source.
TEST_F(SecurityFiles, AttributesAndAnAccessAclRoundTrip) {
    const std::string from = s.path("from"), to = s.path("to");
    touch(from);
    touch(to);
    ASSERT_EQ(lsetxattr(from.c_str(), "user.one", "1", 1, 0), 0);
    ASSERT_EQ(lsetxattr(from.c_str(), "user.two", "", 0, 0), 0);
    setacl(from, ACL_TYPE_ACCESS, "u::rw-,u:1234:r--,g::r--,m::r--,o::---");

    linuxsecurity sec;
    ASSERT_TRUE(sec.init(ustring(from), false));
    const fileref b = sec.getsecurity();
    EXPECT_TRUE(linuxsecurity::is_linuxsecurity(b));
    EXPECT_TRUE(linuxsecurity::reset(ustring(to), false, b));
    EXPECT_EQ(xattr(to, "user.one"), "1");
    EXPECT_EQ(xattr(to, "user.two"), "");
    EXPECT_EQ(acltext(to, ACL_TYPE_ACCESS), acltext(from, ACL_TYPE_ACCESS));

    // The ACL-only capture gives the same ACL through its own entries.
    xflagscope aclsonly(13, 0x2);
    linuxsecurity acls;
    ASSERT_TRUE(acls.init(ustring(from), false));
    const std::string to2 = s.path("to2");
    touch(to2);
    EXPECT_TRUE(linuxsecurity::reset(ustring(to2), false, acls.getsecurity()));
    EXPECT_EQ(acltext(to2, ACL_TYPE_ACCESS), acltext(from, ACL_TYPE_ACCESS));
    EXPECT_EQ(xattr(to2, "user.one"), "<none>");
}

// A directory with only a default ACL gives exactly one entry, tagged with the ACL magic and named
// acl_default. The second argument is true for every directory in these tests.
TEST_F(SecurityFiles, DefaultAclIsKeptWithoutAnAccessAcl) {
    const std::string d = s.path("d");
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    setacl(d, ACL_TYPE_DEFAULT, "u::rwx,g::r-x,o::---");
    xflagscope aclsonly(13, 0x2);
    linuxsecurity sec;
    ASSERT_TRUE(sec.init(ustring(d), true));
    fileref b = sec.getsecurity();
    seclist walk(b);
    ustring name;
    fileref value;
    uint32_t magic = 0;
    ASSERT_TRUE(walk.next_entry(name, value, magic));
    EXPECT_EQ(magic, linuxsecurity::LINUX_SEC_MAGIC_ACL);
    EXPECT_STREQ(name.tostr(), "acl_default");
    EXPECT_FALSE(walk.next_entry(name, value, magic));

    // A plain file: its access ACL only repeats the mode.
    touch(s.path("f"));
    // Under the same flag, a plain file has nothing beyond its mode to capture, and init returns
    // false.
    linuxsecurity none;
    EXPECT_FALSE(none.init(ustring(s.path("f")), false));
}

// reset applies entries in order up to the damage: user.a is set, the cut user.b is not, and the
// call returns false.
TEST_F(SecurityFiles, CutBlobAppliesWhatIsWholeAndFails) {
    const std::string f = s.path("f");
    touch(f);
    const std::string whole = bytes(blob({{"user.a", "1"}, {"user.b", "2"}}));
    const fileref cut = blobof(whole.substr(0, whole.size() - 1));
    EXPECT_FALSE(linuxsecurity::reset(ustring(f), false, cut));
    EXPECT_EQ(xattr(f, "user.a"), "1");
    EXPECT_EQ(xattr(f, "user.b"), "<none>");
}

// The value is libacl's external form, stored under the upper-case name 'ACL_DEFAULT', and reset
// still applies it as the default ACL.
TEST_F(SecurityFiles, AclNamesIgnoreCase) {
    const std::string src = s.path("src"), d = s.path("d");
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    setacl(src, ACL_TYPE_DEFAULT, "u::rwx,u:4321:r-x,g::r-x,m::r-x,o::---");
    acl_t acl = acl_get_file(src.c_str(), ACL_TYPE_DEFAULT);
    ASSERT_NE(acl, nullptr);
    fileref ext;
    // The buffer is sized with acl_size so that acl_copy_ext fills it exactly.
    ext.initmem(static_cast<size_t>(acl_size(acl)));
    ASSERT_GE(acl_copy_ext(ext.start(), acl, ext.size()), 0);
    acl_free(acl);

    fileref b;
    b.initlist(256, true);
    seclist(b).add_entry(linuxsecurity::LINUX_SEC_MAGIC_ACL, ustring("ACL_DEFAULT"), ext);
    EXPECT_TRUE(linuxsecurity::reset(ustring(d), true, b));
    EXPECT_EQ(acltext(d, ACL_TYPE_DEFAULT), acltext(src, ACL_TYPE_DEFAULT));

    // An external form whose own size word lies is refused, not read.
    fileref bad;
    bad.initlist(256, true);
    fileref lying = blobof(std::string("\xff\xff\0\0\0\0\0\0", 8) + std::string(40, '\0'));
    seclist(bad).add_entry(linuxsecurity::LINUX_SEC_MAGIC_ACL, ustring("acl_access"), lying);
    tracecapture trace;
    EXPECT_TRUE(linuxsecurity::reset(ustring(d), true, bad));
    EXPECT_TRUE(trace.has("acl_set_file(acl_access) failed"));
}

// With this flag scoped on, reset applies nothing yet returns true, and is_linuxsecurity rejects a
// valid blob. init also captures nothing from a file that carries user.x.
TEST_F(SecurityFiles, SwitchedOffMeansNothing) {
    const std::string f = s.path("f");
    touch(f);
    ASSERT_EQ(lsetxattr(f.c_str(), "user.x", "1", 1, 0), 0);
    const fileref b = blob({{"user.y", "2"}});
    xflagscope off(13, 0x1);
    EXPECT_TRUE(linuxsecurity::reset(ustring(f), false, b));
    EXPECT_EQ(xattr(f, "user.y"), "<none>");
    EXPECT_FALSE(linuxsecurity::is_linuxsecurity(b));
    linuxsecurity sec;
    EXPECT_FALSE(sec.init(ustring(f), false));
    EXPECT_TRUE(sec.getsecurity().isnull());
}

TEST_F(SecurityFiles, RefusedNamesAreTracedAndTheRestApplied) {
    const std::string f = s.path("f");
    touch(f);
    ASSERT_EQ(chown(f.c_str(), nobody_uid, nobody_gid), 0);
    // The scratch directory is opened to others so that the file can be reached while running as
    // nobody.
    ASSERT_EQ(chmod(s.dir.c_str(), 0755), 0);
    const fileref b = blob({{"trusted.secret", "t"}, {"user.ok", "u"}});
    // As nobody, setting the trusted attribute fails with errno 1, which is EPERM, while user.ok
    // still applies and reset returns false. The lambda reports through bits of its result: 1 if
    // reset succeeded, 2 if the trace line is missing, so 0 means both expectations held.
    const int rc = run_as_nobody([&] {
        tracecapture trace;
        const bool ok = linuxsecurity::reset(ustring(f), false, b);
        int r = 0;
        if (!ok) r |= 1;
        if (!trace.has("lsetxattr(trusted.secret) failed with -1, errno=1")) r |= 2;
        return r;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(xattr(f, "user.ok"), "u");
    EXPECT_EQ(xattr(f, "trusted.secret"), "<none>");
}

}  // namespace
