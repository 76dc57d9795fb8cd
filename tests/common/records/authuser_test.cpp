// Tests of the storage server's user records and privilege rights.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/records/authuser.h"
#include "support/ustring_text.h"

namespace {

// The record is a fixed 40-byte image: a 32-byte name field whose byte 31 stays zero, then the
// domain id and the privilege at four bytes each. The tail is compared here in little-endian
// order.
TEST(AuthUser, RecordLayout) {
    authuser u(ustring("joe"), 7, privilege(0x11F9));
    unsigned char raw[sizeof(authuser)];
    std::memcpy(raw, &u, sizeof raw);
    EXPECT_EQ(sizeof raw, 40u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(raw), 4), std::string("joe\0", 4));
    EXPECT_EQ(raw[31], 0);
    const unsigned char tail[8] = {7, 0, 0, 0, 0xF9, 0x11, 0, 0};
    EXPECT_EQ(std::memcmp(raw + 32, tail, 8), 0);

    // clr empties the name, the domain and the privilege alike.
    u.clr();
    EXPECT_TRUE(u.getUser().isempty());
    EXPECT_EQ(u.getDomain(), 0u);
    EXPECT_TRUE(u.getPrivilege().isempty());
}

TEST(AuthUser, Texts) {
    // A domain id of 0xFFFFFFFF shows as -1. image spells the rights out by name, while print
    // gives the raw level in hex.
    authuser u(ustring("joe"), 0xFFFFFFFFu, privilege(PRIV_LEVEL_READONLY));
    EXPECT_EQ(str(u.image()), "username: joe,  domainid: -1,  privilege: enabled,read,noticketrequired");
    char buf[256] = {};
    FILE* f = fmemopen(buf, sizeof buf, "w");
    ASSERT_NE(f, nullptr);
    u.print(f);
    // Closing the stream flushes its text into buf before the compare.
    fclose(f);
    EXPECT_STREQ(buf, "username: joe,  domainid: -1,  privlevel: 0x1011\n");
}

TEST(AuthUser, NamesAreCutAndRead) {
    authuser u;
    const std::string longname(40, 'a');
    // A 40-byte name is refused, but its first 31 bytes are kept, leaving byte 31 for the
    // terminating zero.
    EXPECT_FALSE(u.setUser(ustring(longname.c_str())));
    EXPECT_EQ(str(u.getUser()), longname.substr(0, 31));
    // A record from outside may fill the field to its end.
    std::memset(u.username.txt, 'b', sizeof u.username.txt);
    // With no zero byte in the field, getUser stops at its 32nd byte.
    EXPECT_EQ(str(u.getUser()), std::string(32, 'b'));
    EXPECT_EQ(u.getDomain(), 0u);
}

TEST(AuthUser, LegalNames) {
    const struct {
        const char* name;
        bool legal;
    } cases[] = {
        {"joe.smith-2_x", true}, {"Jo\xC3\xA9", true}, {"", true},   {"a b", false},   {"a,b", false},
        {"a/b", false},          {"a:b", false},       {"a@b", false}, {"a[b", false},  {"a^b", false},
        {"a`b", false},          {"a{b", false},       {"a~b", false}, {"a\x7f", false}, {"Jo\xE9", false},
    };
    for (const auto& c : cases) {
        authuser u(ustring(c.name), 1, privilege());
        EXPECT_EQ(u.username.isLegal(), c.legal) << c.name;
        // isValid also needs a non-empty name, so the empty name is legal yet not valid.
        EXPECT_EQ(u.isValid(), c.legal && *c.name != 0) << c.name;
    }
}

// The admin level holds the eight rights of the first check and none of those in the second. The
// super user level adds parent, directory reading and ignoring ACLs.
TEST(Privilege, SingleRights) {
    const privilege admin(PRIV_LEVEL_ADMIN);
    EXPECT_TRUE(admin.isEnabled() && admin.canCreate() && admin.canRead() && admin.canBackup() &&
                admin.canChgAccess() && admin.canMove() && admin.canDelete() && admin.noTicketRequired());
    EXPECT_FALSE(admin.isParent() || admin.isSuperUser() || admin.isMaintRead() || admin.isMaintManage() ||
                 admin.isMaintSuperUser() || admin.ignoreACLS() || admin.canReadDir());
    const privilege all(PRIV_LEVEL_SUPER_USER);
    EXPECT_TRUE(all.isSuperUser() && all.isParent() && all.canReadDir() && all.ignoreACLS());
    EXPECT_EQ(sizeof(privilege), 4u);
}

}  // namespace
