// Name resolution on this host: numeric texts, the hosts file, protocol
// names, the echo test on the loopback address and reverse lookups. Nothing
// here asks a name server.
#include "common/net/netsys.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/os/uwrapper.h"

TEST(Netsys, AddressTexts) {
    EXPECT_EQ(netsys::getaddr(ustring("10.1.2.3")), htonl(0x0a010203));
    EXPECT_EQ(netsys::getaddr(ustring("localhost")), 0u);  // a name, not an address
    EXPECT_STREQ(netsys::getaddrimage(htonl(0x0a010203)).tostr(), "10.1.2.3");

    in6_addr a;
    inet_pton(AF_INET6, "::ffff:10.1.2.3", &a);
    // An IPv4-mapped IPv6 address prints in dotted IPv4 form, while a true IPv6 address keeps its
    // colon form.
    EXPECT_STREQ(netsys::getaddrimage(&a).tostr(), "10.1.2.3");
    inet_pton(AF_INET6, "fe80::1", &a);
    EXPECT_STREQ(netsys::getaddrimage(&a).tostr(), "fe80::1");
    EXPECT_STREQ(netsys::getaddrimage(IPADDR(tipaddr::localhost, 9)).tostr(), "127.0.0.1");
}

TEST(Netsys, Lookups) {
    netsys::addrinfo found;
    ASSERT_TRUE(netsys::getaddrinfo("127.0.0.1", netsys::addrinfohints(), found));
    ASSERT_FALSE(found.addresses.empty());
    // Every address returned for the literal must be the loopback one.
    for (const IPADDR& a : found.addresses) EXPECT_EQ(a.getaddr(), tipaddr::localhost);

    netsys::addrinfohints v6only;
    v6only.setinet6();
    netsys::addrinfo none;
    // With the hints restricted to IPv6, an IPv4 literal has no answer, so the call reports
    // failure.
    EXPECT_FALSE(netsys::getaddrinfo("127.0.0.1", v6only, none));

    netsys::hostent he;
    ASSERT_TRUE(netsys::gethostbyname("localhost", he));  // the hosts file
    EXPECT_EQ(he.addresses[0].getaddr(), tipaddr::localhost);
    netsys4::hostent he4;
    ASSERT_TRUE(netsys4::gethostbyname("localhost", he4));
    // Unlike getaddr above, the netsys4 entry holds the address in host order: 0x7f000001 for
    // 127.0.0.1.
    EXPECT_EQ(he4.addresses[0].addr, 0x7f000001u);

    netsys::protoent tcp;
    ASSERT_TRUE(netsys::getprotobyname("tcp", tcp));
    EXPECT_EQ(tcp.number, 6);
    netsys::protoent nothing;
    EXPECT_FALSE(netsys::getprotobyname("no-such-protocol", nothing));

    const ustring host = netsys::getcurrhostname();
    EXPECT_FALSE(host.isempty());
    // The host name is reported in lower case.
    EXPECT_TRUE(host.equal(host.lower()));
}

TEST(Netsys, SequenceNumbersCount) {
    const unsigned short first = netsys::getseqno();
    // Each call hands out the next number; the cast to unsigned short keeps the check true across
    // the wrap from 65535 to 0.
    EXPECT_EQ(netsys::getseqno(), static_cast<unsigned short>(first + 1));
}

TEST(Netsys, Echo) {
    // These two addresses give -1 before any raw socket is needed, so this check runs even without
    // privilege.
    for (const char* skipped : {"10.0.0.255", "10.0.0.0"}) EXPECT_EQ(netsys::pinghost(skipped, 1), -1) << skipped;

    // The raw ICMP socket only probes whether this process may send echo requests at all.
    const int raw = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (raw < 0) {
        EXPECT_EQ(netsys::pinghost("127.0.0.1", 1), -1);  // no privilege for a raw socket
        return;
    }
    close(raw);
    EXPECT_EQ(netsys::pinghost("127.0.0.1", 2), 1);
    EXPECT_EQ(netsys4::pinghost(ustring("127.0.0.1"), 2), 1);
}

TEST(Uwrapper, ReverseLookup) {
    const stringlist one = uwrapper::gethostbyaddr(IPADDR(tipaddr::localhost, 0), 1);
    // A limit of 1 keeps only the first name found for 127.0.0.1.
    ASSERT_EQ(one.size(), 1);
    EXPECT_STREQ(one[0].tostr(), "localhost");
}
