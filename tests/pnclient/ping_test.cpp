// The ICMP echo probe: datagrams judged from crafted bytes (nothing sent),
// and the whole probe against 127.0.0.1 only, which needs a raw socket (root
// or CAP_NET_RAW) and is skipped without one.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <errno.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/app/runstage.h"
#include "pnclient/laptop.h"
#include "pnclient/ping.h"

namespace {

std::string str(const ustring& u) { return std::string(u.tostr()); }

// The probe's request id is the low 16 bits of the process id, so a datagram built with ourid()
// matches this process's request.
unsigned short ourid() { return static_cast<unsigned short>(getpid() & 0xffff); }

bool haverawsocket() {
    // A raw ICMP socket opens only with root or CAP_NET_RAW, so success here decides whether the
    // wire tests can run.
    const int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// A received datagram: a 20-byte IP header from 127.0.0.2 to `dst`, then
// the ICMP message.
struct datagram {
    std::vector<unsigned char> b;

    explicit datagram(unsigned char ttl, const char* dst = "10.1.2.3") : b(20, 0) {
        // 0x45 is IPv4 with a 5-word, 20-byte header; byte 8 is the TTL, byte 9 protocol 1 (ICMP),
        // bytes 12 and 16 the source and destination addresses.
        b[0] = 0x45;
        b[8] = ttl;
        b[9] = 1;
        in_addr a;
        inet_aton("127.0.0.2", &a);
        std::memcpy(&b[12], &a, 4);
        inet_aton(dst, &a);
        std::memcpy(&b[16], &a, 4);
    }
    void icmp(int type, int code, unsigned short id, unsigned short seq) {
        b.push_back(static_cast<unsigned char>(type));
        b.push_back(static_cast<unsigned char>(code));
        b.push_back(0);
        b.push_back(0);
        add16(id);
        add16(seq);
    }
    // An error message of `type`/`code` quoting a request numbered id/seq.
    void quoting(int type, int code, unsigned short id, unsigned short seq) {
        // The outer error header carries id and seq zero, so only the quoted request appended
        // below can tie it to this probe.
        icmp(type, code, 0, 0);
        // The quoted header's TTL of 30 differs from the outer TTL, so the time-exceeded case
        // below can show the distance comes from the outer header.
        const datagram inner(30);
        b.insert(b.end(), inner.b.begin(), inner.b.end());
        icmp(8, 0, id, seq);
    }
    void add16(unsigned short v) {
        unsigned char p[2];
        // Copies the value in host byte order, the same way capture reads the id back with memcpy.
        std::memcpy(p, &v, 2);
        b.push_back(p[0]);
        b.push_back(p[1]);
    }
    const char* data() const { return reinterpret_cast<const char*>(b.data()); }
    int size() const { return static_cast<int>(b.size()); }
};

sockaddr_in loopback() {
    sockaddr_in s;
    std::memset(&s, 0, sizeof s);
    s.sin_family = AF_INET;
    inet_aton("127.0.0.1", &s.sin_addr);
    return s;
}

// A probe that ends at resolving: an empty target name sends nothing.
struct ProbeJudge : testing::Test {
    // An empty target fails to resolve in the constructor, so p never sends and decode_resp can be
    // called on it directly.
    ping p{"", ""};
    sockaddr_in from = loopback();
    int judge(const datagram& d, unsigned short seq = 7) {
        return p.decode_resp(d.data(), d.size(), seq, &from, ping::nowms());
    }
};

TEST_F(ProbeJudge, UnresolvedTargetSendsNothingAndExplains) {
    EXPECT_EQ(str(p.QueryTargetIP()), "");
    EXPECT_FALSE(p.QueryReachable());
    EXPECT_FALSE(p.QueryResponseOK());
    EXPECT_EQ(str(p.QueryErrorExplanation()),
              "char_to_sockaddr() Unable to resolve hostname (Check your DNS setting and server)\n");
}

TEST_F(ProbeJudge, EchoReplyGivesDistanceAndLocalAddress) {
    // The expected distance is 256 minus the received TTL: 250 gives 6, 64 gives 192, 1 gives 255.
    for (auto [ttl, distance] : {std::pair<int, size_t>{250, 6}, {64, 192}, {1, 255}}) {
        datagram d(static_cast<unsigned char>(ttl));
        d.icmp(0, 0, ourid(), 7);
        d.b.insert(d.b.end(), 52, 'A');
        EXPECT_EQ(judge(d), 5) << ttl;
        EXPECT_EQ(p.QueryDistance(), distance) << ttl;
    }
    EXPECT_EQ(str(p.QueryLocalIP()), "10.1.2.3");
    EXPECT_EQ(p.QueryLocalIPNumeric(), inet_addr("10.1.2.3"));
}

TEST_F(ProbeJudge, NotAboutThisRequestIsForeign) {
    datagram otherid(64), otherseq(64), ownrequest(64);
    otherid.icmp(0, 0, static_cast<unsigned short>(ourid() + 1), 7);
    otherseq.icmp(0, 0, ourid(), 8);
    // Type 8 with our own id and seq is the request itself seen again, which must not count as its
    // answer.
    ownrequest.icmp(8, 0, ourid(), 7);  // our request seen on the loopback
    datagram quotedother(64);
    quotedother.quoting(3, 1, static_cast<unsigned short>(ourid() + 1), 7);
    // An error message whose quoted request lies past the received bytes.
    datagram cut(64);
    cut.quoting(3, 1, ourid(), 7);
    // Dropping the last byte leaves the quoted sequence number incomplete.
    cut.b.resize(cut.b.size() - 1);
    datagram shortheader(64);  // header length 16: no addresses to read
    // 0x44 sets the header length to 4 words, 16 bytes, short of the 20 bytes that hold both
    // addresses.
    shortheader.b[0] = 0x44;
    shortheader.icmp(0, 0, ourid(), 7);
    for (const datagram* d : {&otherid, &otherseq, &ownrequest, &quotedother, &cut, &shortheader})
        EXPECT_EQ(judge(*d), 2);
    EXPECT_EQ(str(p.QueryLocalIP()), "");
    EXPECT_EQ(p.QueryDistance(), 0U);
}

TEST_F(ProbeJudge, ErrorMessagesQuotingThisRequest) {
    struct row {
        int type, code, result;
        const char* text;
    };
    const row rows[] = {
        {11, 0, 1, "time to live expired \n"},
        {3, 1, 8, " Destination Host Unreachable - It may be turned off or misconfigured.\n"},
        {3, 9, 8,
         " Destination Unreachable - A router or Firewall may be misconfigured or your gateway setting may be "
         "wrong\n"},
        {3, 14, 8,
         " Requested precedence level of this traffic is denied service from this source to the destination. "
         "Check configurations along route.\n"},
        {12, 0, 8, "non-echo type 12recvd\n"},
    };
    for (const row& r : rows) {
        datagram d(64);
        d.quoting(r.type, r.code, ourid(), 7);
        EXPECT_EQ(judge(d), r.result) << r.type << "/" << r.code;
        // Each judgement replaces the explanation left by the previous row instead of adding to
        // it.
        EXPECT_EQ(str(p.QueryErrorExplanation()), r.text);
    }
    // Time exceeded of another code counts as an answer.
    datagram d(200);
    d.quoting(11, 1, ourid(), 7);
    // Time exceeded with code 1 yields 5 and a distance from the outer TTL: 256 - 200 = 56.
    EXPECT_EQ(judge(d), 5);
    EXPECT_EQ(p.QueryDistance(), 56U);
}

TEST_F(ProbeJudge, TooShortToJudge) {
    datagram d(64);
    d.icmp(0, 0, ourid(), 7);
    // 27 bytes is one short of a 20-byte IP header plus an 8-byte ICMP header.
    d.b.resize(27);
    EXPECT_EQ(judge(d), 0);
    EXPECT_EQ(str(p.QueryErrorExplanation()), "Too few bytes from 127.0.0.1\n");
    EXPECT_EQ(p.decode_resp(d.data(), 0, 7, &from, ping::nowms()), 0);
}

TEST(ProbeResolve, DottedAndNamedTargets) {
    sockaddr_in s;
    std::string err;
    ASSERT_TRUE(char_to_sockaddr("127.0.0.1", s, err));
    EXPECT_EQ(s.sin_family, AF_INET);
    EXPECT_EQ(s.sin_port, 0);
    EXPECT_EQ(s.sin_addr.s_addr, inet_addr("127.0.0.1"));
    ASSERT_TRUE(char_to_sockaddr("localhost", s, err)) << err;
    EXPECT_EQ(s.sin_addr.s_addr, inet_addr("127.0.0.1"));
}

TEST(Laptop, NeverALaptop) {
    EXPECT_FALSE(laptop::QueryIsLaptop());
    EXPECT_TRUE(laptop().GetProfile().isempty());
}

// ---- the probe on the wire, 127.0.0.1 only ----

std::vector<std::vector<unsigned char>> ownrequests;
// Counts calls to foreign, so a test can see how many datagrams the probe read before it stopped.
int seamcalls = 0;

// Passes datagrams through, keeping our own requests as the loopback shows
// them.
ssize_t capture(int fd, void* buf, size_t room, sockaddr_in* from) {
    socklen_t len = sizeof *from;
    const ssize_t got = recvfrom(fd, buf, room, 0, reinterpret_cast<sockaddr*>(from), &len);
    const unsigned char* b = static_cast<const unsigned char*>(buf);
    // 28 bytes hold an IP and an ICMP header; hlen takes the real header length from the low
    // nibble of the first byte, counted in 4-byte words.
    if (got >= 28) {
        const int hlen = (b[0] & 0x0f) * 4;
        unsigned short id;
        std::memcpy(&id, b + hlen + 4, 2);
        // Only echo requests carrying our id are kept, since the loopback delivers our own request
        // to the raw socket ahead of the reply.
        if (b[hlen] == 8 && id == ourid()) ownrequests.emplace_back(b + hlen, b + got);
    }
    return got;
}

// Replies to someone else's request, whatever arrives.
ssize_t foreign(int, void* buf, size_t room, sockaddr_in* from) {
    ++seamcalls;
    *from = loopback();
    datagram d(64);
    // Every call answers a request with id ourid()+1, so the probe can never take it as its own
    // answer.
    d.icmp(0, 0, static_cast<unsigned short>(ourid() + 1), 0);
    std::memcpy(buf, d.data(), std::min(room, d.b.size()));
    return d.size();
}

struct ProbeWire : testing::Test {
    void SetUp() override {
        if (!haverawsocket()) GTEST_SKIP() << "needs root or CAP_NET_RAW";
        ownrequests.clear();
        seamcalls = 0;
    }
    void TearDown() override {
        // Clearing the seam and resetting RunStage keeps the next test from inheriting a capture
        // function or a started termination.
        ping::set_recv_seam(nullptr);
        RunStage().reset();
    }
};

TEST_F(ProbeWire, LoopbackAnswersWithTheRequestAsSent) {
    ping::set_recv_seam(capture);
    ping p("127.0.0.1", "127.0.0.1");
    EXPECT_TRUE(p.QueryReachable()) << str(p.QueryErrorExplanation());
    EXPECT_TRUE(p.QueryResponseOK());
    EXPECT_EQ(str(p.QueryTargetIP()), "127.0.0.1");
    EXPECT_EQ(str(p.QueryLocalIP()), "127.0.0.1");
    EXPECT_EQ(p.QueryLocalIPNumeric(), inet_addr("127.0.0.1"));
    EXPECT_EQ(p.QueryDistance(), 192U);  // the loopback's time-to-live 64
    EXPECT_LT(p.QueryLatency(), 6000UL);

    // The request travelled ahead of the answer and did not spoil it.
    ASSERT_EQ(ownrequests.size(), 1U);
    const std::vector<unsigned char>& r = ownrequests[0];
    // 60 bytes: the 8-byte ICMP header, 20 zero bytes and 32 'A's, as the checks below pick apart.
    ASSERT_EQ(r.size(), 60U);
    EXPECT_EQ(r[0], 8);
    EXPECT_EQ(r[1], 0);
    unsigned long sum = 0;
    // Summing the whole message, checksum field included, as 16-bit words with carries folded back
    // gives 0xffff when the checksum is right; the byte order of the words does not change this
    // one's-complement sum.
    for (size_t i = 0; i < r.size(); i += 2) sum += static_cast<unsigned long>(r[i] | (r[i + 1] << 8));
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    EXPECT_EQ(sum, 0xffffUL) << "checksum";
    EXPECT_EQ(std::vector<unsigned char>(r.begin() + 8, r.begin() + 28), std::vector<unsigned char>(20, 0));
    EXPECT_EQ(std::string(r.begin() + 28, r.end()), std::string(32, 'A'));

    // The next probe numbers its request one higher.
    unsigned short first, second;
    // Bytes 6 and 7 of the ICMP header hold the sequence number.
    std::memcpy(&first, r.data() + 6, 2);
    // A new ping object continues the sequence instead of restarting it, as the check below
    // expects.
    ping again("127.0.0.1", "");
    EXPECT_TRUE(again.QueryResponseOK());
    ASSERT_EQ(ownrequests.size(), 2U);
    std::memcpy(&second, ownrequests[1].data() + 6, 2);
    EXPECT_EQ(second, static_cast<unsigned short>(first + 1));
}

TEST_F(ProbeWire, SixForeignDatagramsLeaveItReachableWithoutResponse) {
    ping::set_recv_seam(foreign);
    ping p("127.0.0.1", "");
    // foreign answers every read, and the probe is expected to stop after six of them.
    EXPECT_EQ(seamcalls, 6);
    EXPECT_TRUE(p.QueryReachable());
    EXPECT_FALSE(p.QueryResponseOK());
    EXPECT_EQ(str(p.QueryLocalIP()), "");
}

TEST_F(ProbeWire, CancellationEndsTheProbe) {
    RunStage().startTermination(EXIT_CANCELED, ustring("test"), false);
    ping p("127.0.0.1", "");
    EXPECT_FALSE(p.QueryReachable());
    EXPECT_FALSE(p.QueryResponseOK());
    EXPECT_EQ(str(p.QueryErrorExplanation()), "Cancelled");
}

TEST_F(ProbeWire, BadBindAddressIsALocalFailure) {
    ping p("127.0.0.1", "10.255.255.254");  // not an address of this host
    EXPECT_FALSE(p.QueryReachable());
    // rfind at position 0 matches only at the start, so this checks the explanation begins with
    // the text while the system error after it may vary.
    EXPECT_EQ(str(p.QueryErrorExplanation()).rfind("Program malfunction, could not bind socket: 10.255.255.254, for Error:", 0),
              0U)
        << str(p.QueryErrorExplanation());
}

// Without the privilege the socket step fails: checked in a child that
// drops to an unprivileged user, or here when already unprivileged.
TEST(ProbePrivilege, WithoutRawSocketTheProbeFailsLocally) {
    auto check = [](std::string& why) {
        ping p("127.0.0.1", "");
        sockaddr_in dest = loopback();
        const int res = p.do_echo(&dest, 60, 30);
        const std::string want = std::string("socket() failed with error : ") + strerror(EPERM) + "\n";
        // Anything other than result 16, unreachable and the EPERM text is written into why; an
        // empty why means the check passed.
        if (res != 16) why = "result " + std::to_string(res);
        else if (p.QueryReachable() || p.QueryResponseOK()) why = "reachable";
        else if (str(p.QueryErrorExplanation()) != want) why = str(p.QueryErrorExplanation());
    };
    if (geteuid() != 0) {
        // A non-root process that still opens a raw socket has the capability, so the failure
        // cannot be shown here.
        if (haverawsocket()) GTEST_SKIP() << "privileged without root";
        std::string why;
        check(why);
        EXPECT_EQ(why, "");
        return;
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        std::string why;
        // The group is dropped first, since after setuid gives up root setgid would no longer be
        // allowed.
        if (setgid(65534) != 0 || setuid(65534) != 0) why = "cannot drop privileges";
        else check(why);
        // The reason reaches the parent through the pipe; _exit ends the child without running
        // exit handlers or flushing stdio buffers copied from the parent.
        if (!why.empty() && write(fds[1], why.data(), why.size()) < 0) _exit(2);
        _exit(why.empty() ? 0 : 1);
    }
    close(fds[1]);
    char buf[512];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The child's exit status decides the result, and whatever it wrote through the pipe is shown
    // on failure.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace
