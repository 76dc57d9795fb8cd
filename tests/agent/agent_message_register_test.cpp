// The client registration and the certificate and network-configuration
// requests built from the agent information, and the client's address
// toward the console server learnt from one echo probe of 127.0.0.1 (which
// needs a raw socket: root or CAP_NET_RAW; those cases skip without one).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent/agent_info.h"
#include "common/app/buildinfo.h"
#include "common/log/debug.h"
#include "pnclient/agent_message.h"
#include "support/outcapture.h"
#include "support/tracecapture.h"

namespace {

// Returns a std::string copy of the text so EXPECT_EQ compares contents and a failure prints
// readable values.
std::string str(const ustring& u) { return std::string(u.tostr()); }

// Opening an ICMP raw socket is the only way to learn whether the process may probe; the
// descriptor is closed at once. The probe tests skip when this returns false.
bool haverawsocket() {
    const int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// Installed as the canonical-name seam in SetUp so every message sees the same fully qualified
// name whatever host runs the tests.
ustring canonical() { return ustring("db1.example.com"); }

struct agentfix {
    explicit agentfix(const char* tez = "127.0.0.1", const char* netbind = "") : netbindtext(netbind) {
        info.set_primary_name(ustring(tez));
        info.set_primary_port(7937);
    }
    // Declared before info, and members are built in declaration order, so the text is set before
    // info's initializer reads it.
    const char* netbindtext;
    // Declared ahead of info, which is given this queue, so the queue exists when info is built.
    waitqueue wq{1, 0};
    agent_info info{ustring(""), 0, ustring(""), 5000, cidtype(ustring("C7")), wq, ustring("db1"), ustring("KVN9"),
                    ustring(""), ustring(netbindtext), false};
};

// Builds a stringlist from C strings in the given order.
stringlist list(const std::vector<const char*>& v) {
    stringlist l;
    for (const char* s : v) l.push_back(ustring(s));
    return l;
}

// Fixes the canonical name and host list so the fqhostname element is predictable. Debug word 31
// is global, so it is saved here and restored in TearDown; otherwise the value a case sets would
// reach later tests.
class Registration : public testing::Test {
protected:
    void SetUp() override {
        agent_message::set_canonical_name_seam(canonical);
        agent_message::set_hostnamelist(list({"db1.example.com", "fe80::1"}));
        saved31 = debug::xflag[31];
    }
    void TearDown() override {
        agent_message::set_canonical_name_seam(nullptr);
        agent_message::set_hostnamelist(stringlist());
        debug::xflag[31] = saved31;
    }
    int saved31 = 0;
};

// Port 0, and only the address is expected in the ipaddr attribute.
const IPADDR regip(ustring("10.1.2.3"), 0);

}  // namespace

// The third case joins an explicit name with bit 0x80 of debug word 31. It expects
// secure-st-version 1 and no host list, while the other two cases expect 2 and the list.
TEST_F(Registration, ClientWithOpenListenPort) {
    const struct {
        const char* name;
        bool ssl;
        bool explicitname;
        int flag31;
        const char* listenport;
        const char* securest;
    } cases[] = {
        {"plain", false, false, 0, "5000", "2"},
        {"tls", true, false, 0, "5443", "2"},
        {"explicit name, old secure-st", false, true, 0x80, "5000", "1"},
    };
    const buildinfo build(ustring("pnagent"), 2);
    for (const auto& t : cases) {
        // reg supplies the tezgroup, hostname and paging state, and global supplies the listen
        // port settings. Only the TLS case takes 5443 from global; the plain case reports 5000.
        agentfix reg;
        agentfix global;
        reg.info.setTezgroupList(ustring("g1,g2"));
        global.info.set_use_ssl(t.ssl);
        global.info.setListenport(5443, true);
        global.info.setListenPortOpen(true, t.ssl, false);
        debug::xflag[31] = t.flag31;
        agent_message m(ustring("client"));
        m.msg_client(ustring("register"), ustring("Oracle host"), ustring("dom1"), list({"acl1", "acl2"}), reg.info,
                     global.info, t.explicitname, regip, false, ustring("SN42"));
        const struct {
            const char* attr;
            std::string value;
        } expect[] = {
            {"ack", "yes"},
            {"type", "register"},
            {"version", str(build.appversion)},
            {"hostname", "db1"},
            {"ipaddr", "10.1.2.3"},
            {"listenport", t.listenport},
            {"wubport", "5000"},
            {"os_type", str(build.getosname())},
            {"isclientos", "0"},
            {"description", "Oracle host"},
            {"kvndomain", "dom1"},
            {"tezgroup", "g1,g2"},
            {"tezaddr", "127.0.0.1"},
            {"kvnacl", "acl1,acl2"},
            {"secure-st-version", t.securest},
            {"csn", "SN42"},
            {"msgver", "1"},
        };
        for (const auto& e : expect) {
            EXPECT_TRUE(m.defined(ustring(e.attr))) << t.name << ": " << e.attr;
            EXPECT_EQ(str(m.getstring(ustring(e.attr))), e.value) << t.name << ": " << e.attr;
        }
        EXPECT_FALSE(m.defined(ustring("profile"))) << t.name;
        // The host list goes unless the name was given explicitly.
        EXPECT_EQ(m.defined(ustring("fqhostname")), !t.explicitname) << t.name;
        // The one child is the host list element that goes with fqhostname.
        EXPECT_EQ(m.children.size(), t.explicitname ? 0u : 1u) << t.name;
        // The 17 attributes in expect, plus fqhostname when the name was not given explicitly,
        // makes 18.
        EXPECT_EQ(m.keys().size(), t.explicitname ? 17u : 18u) << t.name;
        // With the port open, registration leaves paging enabled on the registering agent.
        EXPECT_TRUE(reg.info.isPagingEnabled()) << t.name;
    }
}

// With the listen port closed, init false prints message 5621 and disables paging. init true
// prints nothing and enables paging. Either way the address, port and KVN attributes are left out.
TEST_F(Registration, ClientWithClosedListenPort) {
    for (const bool init : {false, true}) {
        agentfix reg;
        agentfix global;
        outcapture out;
        agent_message m(ustring("client"));
        // Built from "-" with length 0, which gives an empty but non-null text; the assertion
        // guards that premise before the test relies on it.
        const ustring emptydesc("-", 0);  // an empty text, not a null one
        ASSERT_FALSE(emptydesc.isnull());
        m.msg_client(ustring("register"), emptydesc, ustring(""), stringlist(), reg.info, global.info, true, regip,
                     init, ustring(""));
        EXPECT_EQ(out.has("<5621>: Listen port not opened, IP/Port not sent to TEZ, browsing disabled for this client"),
                  !init);
        EXPECT_EQ(reg.info.isPagingEnabled(), init);
        for (const char* a : {"ipaddr", "listenport", "wubport", "kvndomain", "kvnacl", "csn"})
            EXPECT_FALSE(m.defined(ustring(a))) << a;
        // An empty description is still a description.
        EXPECT_TRUE(m.defined(ustring("description")));
        EXPECT_EQ(str(m.getstring(ustring("description"))), "");
    }
    // A null description, unlike an empty one, leaves the attribute out. The same info serves as
    // both registering and global agent here.
    agentfix reg;
    agent_message nodesc(ustring("client"));
    nodesc.msg_client(ustring("register"), ustring(), ustring(""), stringlist(), reg.info, reg.info, true, regip, true,
                      ustring(""));
    EXPECT_FALSE(nodesc.defined(ustring("description")));
}

// The root certificate request carries no host list. With no server name and an unresolved
// address, tezaddr, kvndomain and ipaddr are left out.
TEST_F(Registration, RootCertificateAndNetworkConfigurationRequests) {
    const buildinfo build(ustring("pnagent"), 2);
    agentfix reg;
    agent_message root(ustring("client"));
    root.msg_client_root_cert_request(reg.info, ustring("dom1"), regip);
    const struct {
        const char* attr;
        std::string value;
    } expect[] = {
        {"type", "root-cert"},  {"ack", "yes"},       {"bestalg", "rsa"},
        {"isclientos", "0"},    {"version", str(build.appversion)},
        {"os_type", str(build.getosname())},        {"tezaddr", "127.0.0.1"},
        {"kvndomain", "dom1"},  {"hostname", "db1"},  {"ipaddr", "10.1.2.3"},
    };
    for (const auto& e : expect) EXPECT_EQ(str(root.getstring(ustring(e.attr))), e.value) << e.attr;
    EXPECT_FALSE(root.defined(ustring("fqhostname")));
    EXPECT_TRUE(root.children.empty());

    agentfix noserver("");
    agent_message bare(ustring("client"));
    bare.msg_client_root_cert_request(noserver.info, ustring(""), IPADDR());
    for (const char* a : {"tezaddr", "kvndomain", "ipaddr"}) EXPECT_FALSE(bare.defined(ustring(a))) << a;

    agent_message net(ustring("client"));
    net.msg_client_networkconfig_request(reg.info, regip);
    EXPECT_EQ(str(net.getstring(ustring("type"))), "networkconfig");
    EXPECT_EQ(str(net.getstring(ustring("ack"))), "yes");
    EXPECT_EQ(str(net.getstring(ustring("hostname"))), "db1");
    EXPECT_EQ(str(net.getstring(ustring("ipaddr"))), "10.1.2.3");
}

// No address is given here, so msg_client_certificate_status probes the server once, and the
// probed local address becomes ipaddr.
TEST_F(Registration, CertificateStatusCarriesTheProbedAddress) {
    if (!haverawsocket()) GTEST_SKIP() << "no raw socket (needs root or CAP_NET_RAW)";
    agentfix reg;
    tracecapture trace;
    agent_message m(ustring("client"));
    m.msg_client_certificate_status(reg.info, ustring("R1"), ustring("C2"));
    EXPECT_EQ(str(m.getstring(ustring("type"))), "status");
    EXPECT_EQ(str(m.getstring(ustring("rsn"))), "R1");
    EXPECT_EQ(str(m.getstring(ustring("csn"))), "C2");
    EXPECT_EQ(str(m.getstring(ustring("hostname"))), "db1");
    EXPECT_EQ(str(m.getstring(ustring("ipaddr"))), "127.0.0.1");
    // Unbound: there is neither a netbind nor a registered address yet.
    EXPECT_TRUE(trace.has("agent_message::resolve_client_ip ping to TEZ 127.0.0.1:127.0.0.1 using local "
                          "IP:127.0.0.1 was successful"));
}

TEST_F(Registration, ProbeFromTheRegisteredAddressOrTheNetbind) {
    if (!haverawsocket()) GTEST_SKIP() << "no raw socket (needs root or CAP_NET_RAW)";
    agentfix registered;
    registered.info.setIpRegisteredWithTq(IPADDR(ustring("127.0.0.1"), 7937));
    const IPADDR a = agent_message::resolve_client_ip(registered.info);
    EXPECT_EQ(str(a.image(true)), "127.0.0.1");
    EXPECT_EQ(a.getport(), 0u);

    agentfix bound("127.0.0.1", "127.0.0.1");
    EXPECT_EQ(str(agent_message::resolve_client_ip(bound.info).image(false)), "127.0.0.1");
}

// No skip here, because the outcome is the same with or without a raw socket. The status message
// still goes out, without ipaddr but with csn.
TEST_F(Registration, FailedProbeLeavesTheAddressOut) {
    // An address this host does not have: the probe fails before sending
    // (or, without a raw socket, at the socket step).
    agentfix reg("127.0.0.1", "192.0.2.1");
    outcapture out;
    EXPECT_FALSE(agent_message::resolve_client_ip(reg.info).isResolved());
    EXPECT_TRUE(out.has("agent_message::resolve_client_ip ping to TEZ 127.0.0.1:"));
    EXPECT_TRUE(out.has("using local IP:192.0.2.1 failed, "));
    agent_message m(ustring("client"));
    m.msg_client_certificate_status(reg.info, ustring("R1"), ustring("C2"));
    EXPECT_FALSE(m.defined(ustring("ipaddr")));
    EXPECT_EQ(str(m.getstring(ustring("csn"))), "C2");
}
