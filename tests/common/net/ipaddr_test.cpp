// IP addresses, endpoints and socket kinds: texts both ways, the packed and
// socket-address forms, order and hash.
#include "common/net/ipaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "common/files/fileref.h"
#include "common/files/hashcode.h"
#include "common/log/debug.h"
#include "common/net/ipaddr4.h"
#include "common/net/socktype.h"

namespace {

// A label longer than 63 bytes cannot be put into a DNS query, so the
// resolver fails on it without sending anything.
const std::string unresolvable = std::string(64, 'x') + ".invalid";

// Parses an IPv6 text with inet_pton; a text it rejects records a test failure that names the
// text.
tipaddr v6(const char* text) {
    in6_addr a;
    EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
    return tipaddr(a);
}

// Copies the handle's bytes into a std::string by bytelength rather than up to a zero byte, since
// the packed forms begin with ten zero bytes.
std::string bytesof(const fileref& f) {
    ustring s;
    f.getdata(s);
    return std::string(s.tostr(), static_cast<size_t>(s.bytelength()));
}

}  // namespace

// Each case checks both images. With the port, an IPv6 address goes in brackets and a zero port is
// left out; without it, only the address is shown.
TEST(Ipaddr, Images) {
    const struct {
        const char* name;
        IPADDR addr;
        const char* withport;
        const char* without;
    } cases[] = {
        {"none", IPADDR(), "(none)", "(none)"},
        {"none with a port", IPADDR(tipaddr::none, 80), "[::]:80", "::"},
        {"IPv4", IPADDR(ustring("127.0.0.1"), 8080), "127.0.0.1:8080", "127.0.0.1"},
        {"IPv4 without port", IPADDR(ustring("10.1.2.3"), 0), "10.1.2.3", "10.1.2.3"},
        {"IPv6 in brackets", IPADDR(ustring("[::1]"), 5), "[::1]:5", "::1"},
        {"IPv6 loopback", IPADDR(ustring("::1"), 0), "[::1]", "::1"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.addr.image(true).tostr(), c.withport) << c.name;
        EXPECT_STREQ(c.addr.image(false).tostr(), c.without) << c.name;
    }
}

TEST(Ipaddr, ParsingAList) {
    // The last entry that resolves wins; one that fails resets nothing.
    EXPECT_EQ(tipaddr(ustring(unresolvable + ",127.0.0.1")), tipaddr::localhost);
    EXPECT_EQ(tipaddr(ustring("127.0.0.1," + unresolvable)), tipaddr::localhost);
    // Both entries resolve, so the later IPv6 loopback replaces 10.0.0.1.
    EXPECT_EQ(tipaddr(ustring("10.0.0.1,[::1]")), tipaddr::localhost6);
    EXPECT_EQ(tipaddr(ustring("")), tipaddr::none);
    // No entry resolves, so the address stays none rather than taking any part of the text.
    EXPECT_EQ(tipaddr(ustring(unresolvable)), tipaddr::none);
    EXPECT_STREQ(tipaddr(ustring("10.9.8.7")).image().tostr(), "10.9.8.7");
}

// 70000 is above 65535, so the constructor reports one error through debug::errors and keeps port
// 0. The image with port then shows only the address, as for any zero port.
TEST(Ipaddr, PortAbove16BitsIsRefused) {
    const int before = debug::errors();
    const IPADDR a(ustring("127.0.0.1"), 70000);
    EXPECT_GT(debug::errors(), before);
    EXPECT_EQ(a.getport(), 0u);
    EXPECT_STREQ(a.image(true).tostr(), "127.0.0.1");
    // 65535, the largest 16-bit port, is accepted unchanged.
    EXPECT_EQ(IPADDR(tipaddr::localhost, 65535).getport(), 65535u);
}

TEST(Ipaddr, PackedForms) {
    const IPADDR a(ustring("10.1.2.3"), 0x1234);
    fileref f;
    a.pack(f);
    const std::string want = std::string(10, '\0') + "\xff\xff\x0a\x01\x02\x03\x34\x12";
    EXPECT_EQ(bytesof(f), want);

    IPADDR back;
    ASSERT_TRUE(back.unpack(f));
    EXPECT_EQ(back, a);

    fileref shortbuf;
    // Seventeen bytes, one short of an endpoint, make unpack fail and leave the earlier value in
    // place.
    shortbuf.initmem(want.data(), 17);
    IPADDR kept(ustring("::1"), 7);
    EXPECT_FALSE(kept.unpack(shortbuf));
    EXPECT_EQ(kept, IPADDR(tipaddr::localhost6, 7));

    tipaddr t;
    fileref f16;
    a.getaddr().pack(f16);
    // The address alone packs to its 16 bytes, without the port.
    EXPECT_EQ(f16.size(), 16);
    ASSERT_TRUE(t.unpack(f16));
    EXPECT_EQ(t, a.getaddr());
    EXPECT_FALSE(t.unpack(f));  // 18 bytes are not an address

    // Starting from all-ones shows how far pack writes: byte 17 takes the port's high byte 0x12,
    // and byte 18 keeps 0xff.
    hashcode h = hashcode::ones;
    a.pack(h);
    EXPECT_EQ(h.data[17], 0x12);
    EXPECT_EQ(h.data[18], 0xff);  // beyond the 18 bytes nothing changes
    IPADDR fromhash;
    fromhash.unpack(h);
    EXPECT_EQ(fromhash, a);
}

TEST(Ipaddr, Tests) {
    const struct {
        const char* text;
        bool mapped, global, local, loopback;
    } cases[] = {
        {"::ffff:10.1.2.3", true, false, false, false},
        {"::ffff:127.1.2.3", true, false, false, true},
        {"::1", false, false, false, true},
        {"ff0e::1", false, true, false, false},
        {"ff02::1", false, false, false, false},
        {"fe80::1", false, false, true, false},
        {"fec0::1", false, false, true, false},
        {"fe00::1", false, false, false, false},
        {"::", false, false, false, false},
    };
    for (const auto& c : cases) {
        const tipaddr t = v6(c.text);
        EXPECT_EQ(t.isv4mapped(), c.mapped) << c.text;
        EXPECT_EQ(t.isv6global(), c.global) << c.text;
        EXPECT_EQ(t.isv6_link_or_site_local(), c.local) << c.text;
        EXPECT_EQ(t.isloopback(), c.loopback) << c.text;
    }
    unsigned in4 = 1;
    EXPECT_FALSE(tipaddr::localhost6.get(in4));
    EXPECT_EQ(in4, 0u);
    EXPECT_TRUE(tipaddr::localhost.get(in4));
    EXPECT_EQ(in4, htonl(0x7f000001));
}

// An IPv4 endpoint fills a sockaddr_in with port and address in network order, and building from
// that sockaddr_in gives the same endpoint back.
TEST(Ipaddr, SocketAddresses) {
    const IPADDR a(ustring("10.1.2.3"), 443);
    sockaddr_in in;
    ASSERT_NE(a.getsockaddr(in), nullptr);
    EXPECT_EQ(in.sin_family, AF_INET);
    EXPECT_EQ(ntohs(in.sin_port), 443);
    EXPECT_EQ(ntohl(in.sin_addr.s_addr), 0x0a010203u);
    EXPECT_EQ(IPADDR(in), a);

    sockaddr_in6 in6;
    ASSERT_NE(a.getsockaddr(in6), nullptr);
    EXPECT_EQ(IPADDR(in6), a);  // IPv4 stays mapped
    // An IPv6 address has no sockaddr_in form, so getsockaddr returns null.
    EXPECT_EQ(IPADDR(tipaddr::localhost6, 1).getsockaddr(in), nullptr);

    IPADDR kept = a;
    // A length one byte shorter than sockaddr_in makes set refuse the address and keep the old
    // value.
    kept.set(reinterpret_cast<const sockaddr*>(&in), sizeof in - 1);
    EXPECT_EQ(kept, a);
}

TEST(Ipaddr, OrderAndHash) {
    // Order goes by address first, then port. low and high differ only in port 80 against 81, and
    // high sorts below other despite port 81 against 1.
    const IPADDR low(ustring("10.0.0.1"), 80), high(ustring("10.0.0.1"), 81), other(ustring("10.0.0.2"), 1);
    EXPECT_TRUE(low < high);
    EXPECT_FALSE(high < low);
    EXPECT_TRUE(high < other);
    EXPECT_NE(low, high);
    // Pinned: tables keyed by address are laid out by these values.
    EXPECT_EQ(~IPADDR(tipaddr::localhost, 80), 0xf1efe3e0u);
    EXPECT_EQ(tipaddr::localhost.generatehash(-1), 0x0e30e407u);  // the right shift keeps the sign
    EXPECT_EQ(tipaddr::localhost6.generatehash(0), 1u);
}

TEST(Ipaddr, FourByteEndpoints) {
    const IPADDR a(ustring("10.1.2.3"), 80);
    const IPADDR4 a4 = a.toipaddr4();
    EXPECT_EQ(a4.addr, 0x0a010203u);
    EXPECT_EQ(a4.port, 80);
    EXPECT_EQ(IPADDR(a4), a);
    // An IPv6 address has no four-byte form, so it converts to IPADDR4::none.
    EXPECT_EQ(IPADDR(tipaddr::localhost6, 80).toipaddr4(), IPADDR4::none);
}

// Names map to kinds as the table shows: the empty text and any other unrecognised name map to
// TCP. The lower-case TLS and SSL spellings map to SSL, while "TLS", "tl" and "udp" are unknown.
TEST(Socktype, FromTexts) {
    const struct {
        const char* text;
        tsocktype::kinds kind;
    } cases[] = {
        {"", tsocktype::sock_tcp},          {"tcp", tsocktype::sock_tcp},
        {"Proprietary", tsocktype::sock_tcp}, {"TCP", tsocktype::sock_tcp},
        {"tls", tsocktype::sock_ssl},       {"tls-sa", tsocktype::sock_ssl},
        {"sslverify", tsocktype::sock_ssl}, {"ssl", tsocktype::sock_ssl},
        {"TLS", tsocktype::sock_unknown},   {"tl", tsocktype::sock_unknown},
        {"udp", tsocktype::sock_unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(tsocktype(ustring(c.text)).kind, c.kind) << c.text;

    // An unknown kind also counts exactly one error.
    const int before = debug::errors();
    tsocktype(ustring("TLS"));
    EXPECT_EQ(debug::errors(), before + 1);

    // Each kind's image is its enumerator's name.
    EXPECT_STREQ(tsocktype::udp.image().tostr(), "sock_udp");
    EXPECT_STREQ(tsocktype::tcp.image().tostr(), "sock_tcp");
    EXPECT_STREQ(tsocktype::ssl.image().tostr(), "sock_ssl");
    EXPECT_STREQ(tsocktype().image().tostr(), "sock_unknown");
}
