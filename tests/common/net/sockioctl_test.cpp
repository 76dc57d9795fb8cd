// Interface queries against this host: the loopback interface, and a name
// that is no interface.
#include "common/net/sockioctl.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include "common/log/uexception.h"
#include "common/records/tmacaddr.h"

namespace {
const ustring nosuch("pnnoif0");
}

TEST(Sockioctl, Loopback) {
    EXPECT_TRUE(sockioctl::getifnames().contains(ustring("lo")));
    const sockioctl lo(ustring("lo"));
    EXPECT_NE(lo.flags() & IFF_LOOPBACK, 0);
    tmacaddr mac(ustring("01:02:03:04:05:06"));
    lo.hwaddr(mac);
    EXPECT_TRUE(mac.isempty());  // loopback has no hardware address

    ortle::vector<IPADDR> addrs;
    sockioctl::ipaddr(addrs, ustring("LO"));  // the name in any case
    bool found = false;
    for (const IPADDR& a : addrs) found = found || a.addr == tipaddr::localhost;
    EXPECT_TRUE(found);
}

TEST(Sockioctl, ANameThatIsNoInterface) {
    EXPECT_FALSE(sockioctl::getifnames().contains(nosuch));
    const sockioctl none(nosuch);
    EXPECT_THROW(none.flags(), unix_exception);
    tmacaddr mac;
    EXPECT_THROW(none.hwaddr(mac), unix_exception);
    EXPECT_THROW(none.physicalhwaddr(mac), unix_exception);
    ortle::vector<IPADDR> addrs;
    addrs.push_back(IPADDR::localhost);
    sockioctl::ipaddr(addrs, nosuch);
    EXPECT_TRUE(addrs.empty());
    // The interface constructors of a MAC address pass the error on.
    EXPECT_THROW(tmacaddr(987654u), unix_exception);
    EXPECT_THROW(tmacaddr(987654u, true), unix_exception);
}
