// The client host's names in agent messages: address literals and the
// family filter, repeated entries, the host name with its canonical name
// and DNS names, the work-order request in its two forms, and the
// certificate-signing request read from a file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/net/netsys.h"
#include "pnclient/agent_message.h"
#include "support/outcapture.h"
#include "support/scratchdir.h"
#include "support/tracecapture.h"

namespace {

// Helpers that turn ustring and stringlist values into std types so EXPECT_EQ can compare and
// print them.
std::string str(const ustring& u) { return std::string(u.tostr()); }

stringlist list(const std::vector<std::string>& v) {
    stringlist l;
    for (const auto& s : v) l.push_back(ustring(s.c_str()));
    return l;
}

std::vector<std::string> vec(const stringlist& l) {
    std::vector<std::string> v;
    for (int i = 0; i < l.size(); ++i) v.push_back(str(l[static_cast<size_t>(i)]));
    return v;
}

// Collects the text of every child; a child whose command is not DNSname fails the test, but its
// text is still collected.
std::vector<std::string> dnsnames(const agent_message& m) {
    std::vector<std::string> v;
    for (const auto& c : m.children) {
        EXPECT_EQ(str(c->getcommand()), "DNSname");
        ustring text;
        c->getvalue().getdata(text);
        v.push_back(str(text));
    }
    return v;
}

// What the canonical-name seam answers while installed; each case sets it, and TearDown empties it
// again.
const char* canonical_answer = "";
ustring canonical() { return ustring(canonical_answer); }

// Sets the host lists and the canonical name for one test, and puts them
// back after it.
class HostNames : public testing::Test {
protected:
    // Installs the seam so add_hostname reads canonical_answer rather than looking the name up.
    // TearDown removes the seam and empties both global host lists so that nothing carries over
    // into later tests.
    void SetUp() override { agent_message::set_canonical_name_seam(canonical); }
    void TearDown() override {
        agent_message::set_canonical_name_seam(nullptr);
        agent_message::set_hostnamelist(stringlist());
        agent_message::set_allhostnamelist(stringlist());
        canonical_answer = "";
    }
};

}  // namespace

TEST(AgentHostList, AddressLiterals) {
    const struct {
        const char* text;
        bool literal;
    } cases[] = {
        {"10.0.0.1", true},        {"0.0.0.0", true},         {"255.255.255.255", true},
        {"001.2.3.4", true},       {"1.2.3.256", false},      {"1.2.3.x", false},
        {"1.2.3", false},          {"1.2.3.4.5", false},      {"1..3.4", false},
        {"1.2.3.-4", false},       {"1.2.3.99999999999", false}, {"host", false},
        {"host.example.com", false}, {"fe80::1", true},       {"::1", true},
        {"host:80", true},         {"1.2.3.256:80", true},    {"", false},
    };
    for (const auto& t : cases) EXPECT_EQ(agent_message::isipaddr(ustring(t.text)), t.literal) << t.text;
}

// With true, IPv6 addresses are dropped. With false, IPv4 addresses are dropped along with the
// link-local fe80, site-local fec0 and multicast ff0e addresses, leaving only 2001:db8::5. Names
// stay in their original order.
TEST(AgentHostList, FamilyFilterKeepsNamesAndOrder) {
    const stringlist in = list({"10.0.0.1", "fe80::1", "host", "fec0::2", "ff0e::1", "2001:db8::5", "127.0.0.1"});
    EXPECT_EQ(vec(agent_message::remove_ipv6oripv4(in, true)),
              (std::vector<std::string>{"10.0.0.1", "host", "127.0.0.1"}));
    // Without IPv4 only names and IPv6 addresses of no special scope stay.
    EXPECT_EQ(vec(agent_message::remove_ipv6oripv4(in, false)), (std::vector<std::string>{"host", "2001:db8::5"}));
    EXPECT_TRUE(agent_message::remove_ipv6oripv4(stringlist(), true).isempty());
}

// Matching ignores case, so "B" is dropped as a repeat of "b"; the first occurrence keeps its
// place.
TEST(AgentHostList, DedupKeepsFirstOccurrenceInOrder) {
    EXPECT_EQ(vec(agent_message::dedup_hostname_list(list({"b", "a", "B", "c", "a", "10.0.0.1", "10.0.0.1"}))),
              (std::vector<std::string>{"b", "a", "c", "10.0.0.1"}));
}

// fqhostname is the canonical name in lower case. It is left out when that name is empty or begins
// with "localhost" in any case; "my-localhost.example" is kept because only the beginning counts.
TEST_F(HostNames, CanonicalNameUnlessItStartsWithLocalhost) {
    const struct {
        const char* canonical;
        const char* fq;  // null: no "fqhostname"
    } cases[] = {
        {"Db1.Example.COM", "db1.example.com"},
        {"LocalHost.localdomain", nullptr},
        {"localhost", nullptr},
        {"my-localhost.example", "my-localhost.example"},
        {"", nullptr},
    };
    for (const auto& t : cases) {
        canonical_answer = t.canonical;
        agent_message m(ustring("client"));
        m.add_hostname(ustring("db1"), true);
        EXPECT_EQ(str(m.getstring(ustring("hostname"))), "db1") << t.canonical;
        EXPECT_EQ(m.defined(ustring("fqhostname")), t.fq != nullptr) << t.canonical;
        if (t.fq != nullptr) {
            EXPECT_EQ(str(m.getstring(ustring("fqhostname"))), t.fq);
        }
    }
}

// With true, every hostnamelist entry except IPv6 becomes a DNSname child, and each dropped
// address is traced. With false there are no children and no fqhostname, even though a canonical
// name is set.
TEST_F(HostNames, DnsNamesLeaveOutIpv6AndNeedTheList) {
    canonical_answer = "db1.example.com";
    agent_message::set_hostnamelist(list({"db1.example.com", "fe80::1", "10.0.0.7", "db1-alias"}));
    tracecapture trace;
    agent_message with(ustring("client"));
    with.add_hostname(ustring("db1"), true);
    EXPECT_EQ(dnsnames(with), (std::vector<std::string>{"db1.example.com", "10.0.0.7", "db1-alias"}));
    EXPECT_TRUE(trace.has("agent_message::add_hostname IPv6 address fe80::1 filtered out."));

    agent_message without(ustring("client"));
    without.add_hostname(ustring("db1"), false);
    EXPECT_TRUE(without.children.empty());
    EXPECT_FALSE(without.defined(ustring("fqhostname")));
}

// The empty address adds no ipaddr attribute; for a real address the value holds the address
// alone, without the port.
TEST(AgentHostList, AddressAttributeLeavesOutTheEmptyAddress) {
    agent_message none(ustring("client"));
    none.add_ipaddr(IPADDR(tipaddr::none, 5000));
    EXPECT_FALSE(none.defined(ustring("ipaddr")));
    agent_message v4(ustring("client"));
    v4.add_ipaddr(IPADDR(ustring("10.1.2.3"), 7937));
    EXPECT_EQ(str(v4.getstring(ustring("ipaddr"))), "10.1.2.3");
}

TEST_F(HostNames, WorkorderRequestHostListForm) {
    canonical_answer = "db1.example.com";
    agent_message::set_allhostnamelist(list({"10.0.0.1", "fe80::1"}));
    agent_message::set_hostnamelist(list({"db1-alias", "10.0.0.1"}));
    const struct {
        const char* name;
        bool needv4;
        bool bind;
        const char* bindname;
        const char* expected;
    } cases[] = {
        {"ipv4", true, false, "", "10.0.0.1,db1-alias,db1"},
        {"no ipv4", false, false, "", "db1-alias,db1"},
        {"bind to dot", true, true, ".", "10.0.0.1,db1-alias,db1"},
        {"bind, no name", true, true, "", "10.0.0.1,db1-alias,db1"},
        {"name without bind", true, false, "10.9.9.9", "10.0.0.1,db1-alias,db1"},
    };
    for (const auto& t : cases) {
        tracecapture trace;
        agent_message m(ustring("workorder"));
        m.msg_workorder_request(ustring("db1"), true, t.needv4, ustring(t.bindname), t.bind);
        EXPECT_EQ(str(m.getstring(ustring("type"))), "request") << t.name;
        EXPECT_EQ(str(m.getstring(ustring("ack"))), "yes") << t.name;
        EXPECT_EQ(str(m.getstring(ustring("client_hostname_list"))), t.expected) << t.name;
        EXPECT_EQ(str(m.getstring(ustring("hostname"))), "db1") << t.name;
        EXPECT_EQ(dnsnames(m), (std::vector<std::string>{"db1-alias", "10.0.0.1"})) << t.name;
        EXPECT_TRUE(trace.has(std::string("Legacy vstoken request procedure, client_hostname_list = ") + t.expected +
                              ",  allhostnamelist = 10.0.0.1,fe80::1, hostnamelist = db1-alias,10.0.0.1"))
            << t.name;
    }
}

// In the bound form the list is the bind name alone, with no hostname attribute and no DNSname
// children.
TEST_F(HostNames, WorkorderRequestBoundForm) {
    agent_message::set_hostnamelist(list({"db1-alias"}));
    tracecapture trace;
    agent_message m(ustring("workorder"));
    m.msg_workorder_request(ustring("db1"), true, true, ustring("10.9.9.9"), true);
    EXPECT_EQ(str(m.getstring(ustring("client_hostname_list"))), "10.9.9.9");
    EXPECT_FALSE(m.defined(ustring("hostname")));
    EXPECT_TRUE(m.children.empty());
    EXPECT_TRUE(trace.has("bind IP vstoken request procedure, bindHostname = 10.9.9.9"));
}

// An empty host name prints message 5436 and uses the machine's current host name for both
// attributes.
TEST_F(HostNames, WorkorderRequestWithoutHostnameUsesTheCurrentOne) {
    outcapture out;
    agent_message m(ustring("workorder"));
    m.msg_workorder_request(ustring(""), false, false, ustring(""), false);
    EXPECT_TRUE(out.has("<5436>: Hostname unknown"));
    const std::string current = str(netsys::getcurrhostname());
    ASSERT_FALSE(current.empty());
    EXPECT_EQ(str(m.getstring(ustring("hostname"))), current);
    EXPECT_EQ(str(m.getstring(ustring("client_hostname_list"))), current);
}

// The file is read whole, and the characters <, &, " and > survive writing the message out as XML
// and parsing it back. A file that cannot be opened leaves csr undefined, is traced, and still
// sets alg.
TEST(AgentCsr, FileContentOrNothing) {
    scratchdir d;
    const std::string pem = "-----BEGIN CERTIFICATE REQUEST-----\nMIIB<&\">\n-----END CERTIFICATE REQUEST-----\n";
    d.put("client.csr", pem);
    agent_message m(ustring("client"));
    m.msg_client_csr(ustring(d.path("client.csr").c_str()), ustring("rsa"));
    EXPECT_EQ(str(m.getstring(ustring("type"))), "csr");
    EXPECT_EQ(str(m.getstring(ustring("ack"))), "yes");
    EXPECT_EQ(str(m.getstring(ustring("alg"))), "rsa");
    EXPECT_EQ(str(m.getstring(ustring("csr"))), pem);
    // The request goes out as XML and reads back whole.
    agent_message back(m.fimage(ustring(""), false), true);
    EXPECT_EQ(str(back.getstring(ustring("csr"))), pem);

    tracecapture trace;
    const std::string missing = d.path("missing.csr");
    agent_message none(ustring("client"));
    none.msg_client_csr(ustring(missing.c_str()), ustring("rsa"));
    EXPECT_FALSE(none.defined(ustring("csr")));
    EXPECT_EQ(str(none.getstring(ustring("alg"))), "rsa");
    EXPECT_TRUE(trace.has("agent_message::msg_client_csr cannot open signing request '" + missing + "'"));
}
