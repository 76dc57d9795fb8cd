// IPv4 endpoints: the packed 6-byte form, texts both ways, name lists
// taken without a lookup when one entry is a dotted address, order and
// hash.
#include "common/net/ipaddr4.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "common/files/fileref.h"
#include "support/filetest.h"
#include "support/ustring_text.h"

TEST(Ipaddr4, PackedFormIsTheSixBytesAsHeld) {
    const IPADDR4 a(htonl(0x0a010203u), 80);
    EXPECT_EQ(text(a.pack()), std::string("\x03\x02\x01\x0a\x50\x00", 6));
    IPADDR4 back;
    EXPECT_TRUE(back.unpack(a.pack()));
    EXPECT_EQ(back, a);
    EXPECT_EQ(str(back.image(true)), "10.1.2.3:80");

    // Another size fails its check and leaves the endpoint as it was.
    fileref five;
    five.initmem("\x01\x02\x03\x04\x05");
    EXPECT_EQ(verifyfailures([&] { EXPECT_FALSE(back.unpack(five)); }), 1);
    EXPECT_EQ(back, a);
}

TEST(Ipaddr4, Images) {
    EXPECT_EQ(str(IPADDR4::localhost.image(true)), "127.0.0.1");
    EXPECT_EQ(str(IPADDR4::none.image(true)), "(none)");
    EXPECT_EQ(str(IPADDR4(0, 80).image(true)), "(none):80");
    EXPECT_EQ(str(IPADDR4(0, 80).image(false)), "(none)");
}

TEST(Ipaddr4, FromTexts) {
    const struct {
        const char* text;
        const char* image;
    } cases[] = {
        {"x,10.0.0.7", "10.0.0.7:21"},           // the dotted entry, no lookup of "x"
        {"10.0.0.7,10.0.0.8", "10.0.0.7:21"},    // the first dotted entry
        {"", "(none):21"},
        {"127.0.0.1", "127.0.0.1:21"},
    };
    for (const auto& c : cases) EXPECT_EQ(str(IPADDR4(ustring(c.text), 21).image(true)), c.image) << c.text;
    // A port too large fails the verification.
    EXPECT_EQ(verifyfailures([] { IPADDR4(ustring("10.0.0.7"), 0x10000); }), 1);
}

TEST(Ipaddr4, ResolvedOrderAndHash) {
    EXPECT_FALSE(IPADDR4(ustring("0.0.0.0"), 0).isResolved());
    EXPECT_FALSE(IPADDR4(0xffffffffu, 0).isResolved());
    EXPECT_TRUE(IPADDR4::localhost.isResolved());

    const IPADDR4 low(htonl(0x0a000001u), 90);
    const IPADDR4 high(htonl(0x0a000002u), 10);
    EXPECT_TRUE(low < high);
    EXPECT_FALSE(high < low);
    EXPECT_TRUE(IPADDR4(htonl(0x0a000001u), 10) < low);
    // Addresses compare unsigned: 200.x is above 10.x.
    EXPECT_TRUE(low < IPADDR4(htonl(0xc8000001u), 0));
    EXPECT_EQ(~low, 0x0a000001u ^ 90u);

    sockaddr_in sa;
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(0x0a010203u);
    sa.sin_port = htons(80);
    IPADDR4 s;
    s.set(sa);
    EXPECT_EQ(s, IPADDR4(htonl(0x0a010203u), 80));
}
