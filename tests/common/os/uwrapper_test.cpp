// ctest-label: threads

#include "common/os/uwrapper.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "common/log/debug.h"
#include "common/log/output.h"
#include "support/slowmachine.h"
#include "support/tracelog.h"

namespace {

// A listening TCP socket on 127.0.0.1 with a port the system chose.
int loopbacklistener(int& port) {
    // Binding with port 0 lets the system choose the port, which getsockname then reads back; -1
    // is returned if socket, bind or listen fails.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 4) != 0) return -1;
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    return fd;
}

// Returns a port the system just handed out, with its listener closed again so open_streamdesc can
// bind it.
int freeport() {
    int port = 0;
    int fd = loopbacklistener(port);
    close(fd);
    return port;
}

int connectloopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The local address of a socket listening on port, as /proc shows it
// ("" while there is none).
std::string listenaddress(int port) {
    // Each /proc/net/tcp row holds a slot number, the local address:port in hex, the remote one
    // and the state, where 0A marks a listening socket; the port is matched as four upper-case hex
    // digits, so 8080 is sought as :1F90, and what precedes those five characters is the address.
    char want[8];
    snprintf(want, sizeof want, ":%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        while (std::getline(in, line)) {
            char local[64], remote[64], state[8];
            if (sscanf(line.c_str(), " %*d: %63s %63s %7s", local, remote, state) != 3) continue;
            std::string l(local);
            if (std::string(state) == "0A" && l.size() > 5 && l.substr(l.size() - 5) == want)
                return l.substr(0, l.size() - 5);
        }
    }
    return "";
}

// Sends four bytes on a and checks that b receives exactly them.
bool roundtrip(int a, int b) {
    if (write(a, "ping", 4) != 4) return false;
    char buf[4];
    return read(b, buf, 4) == 4 && memcmp(buf, "ping", 4) == 0;
}

}  // namespace

TEST(StreamDesc, TextsThatOpenNothing) {
    struct Case {
        const char* desc;
        int fd;
    } cases[] = {
        {"&5", 5},   {"&0x10", 16}, {"&010", 8},   {"&5x", -1},  {"&-1", -1},     {"& 5", -1},
        {"x", -1},   {"", -1},      {";0", -1},    {":abc", -1}, {":12ab", -1},   {":70000", -1},
        {":-5", -1}, {"::", -1},    {"::host", -1}, {":&", -1},  {"|", -1},
    };
    // Each text goes through open_streamdesc with write false and no wait: &N returns N itself,
    // with 0x10 read as 16 and 010 as 8, while junk, a sign or a blank around the number gives -1,
    // as do socket texts without a valid port, such as :70000 beyond 16 bits.
    for (const Case& c : cases) EXPECT_EQ(uwrapper::open_streamdesc(c.desc, false, 0), c.fd) << c.desc;
}

TEST(StreamDesc, DescriptorTexts) {
    EXPECT_STREQ(uwrapper::mk_fileno_streamdesc(7).tostr(), "&7");
    EXPECT_TRUE(uwrapper::mk_fileno_streamdesc(-1).isempty());
    int fd = -1;
    EXPECT_TRUE(uwrapper::is_fileno_streamdesc("&0x10", fd));
    EXPECT_EQ(fd, 16);
    // Unlike open_streamdesc, which refuses &5x, is_fileno_streamdesc accepts a number followed by
    // junk and reports it, here 12.
    EXPECT_TRUE(uwrapper::is_fileno_streamdesc("&12junk", fd));
    EXPECT_EQ(fd, 12);
    EXPECT_FALSE(uwrapper::is_fileno_streamdesc("5", fd));
    EXPECT_FALSE(uwrapper::is_fileno_streamdesc("", fd));
    // Both : and ; begin socket texts.
    EXPECT_TRUE(uwrapper::is_socket_streamdesc(":1"));
    EXPECT_TRUE(uwrapper::is_socket_streamdesc(";1"));
    EXPECT_FALSE(uwrapper::is_socket_streamdesc("&1"));
    EXPECT_FALSE(uwrapper::is_socket_streamdesc(""));
}

TEST(StreamDesc, FilePaths) {
    char dir[] = "/tmp/uwrapperXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/out";
    {
        std::ofstream(path) << "old content that must go";
    }
    // umask is fixed at 022 around each open so the created file's mode is predictable; opening
    // for writing is expected to truncate the old content.
    const mode_t old = umask(022);
    int fd = uwrapper::open_streamdesc((" " + path).c_str(), true, 0);
    umask(old);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "new", 3), 3);
    close(fd);
    // Without the leading blank the whole text is the path.
    fd = uwrapper::open_streamdesc(path.c_str(), false, 0);
    ASSERT_GE(fd, 0);
    char buf[64];
    // Three bytes, not the old text's length, so the write open truncated the file.
    EXPECT_EQ(read(fd, buf, sizeof buf), 3);
    close(fd);

    const std::string fresh = std::string(dir) + "/fresh";
    const mode_t prev = umask(022);
    fd = uwrapper::open_streamdesc((" " + fresh).c_str(), true, 0);
    umask(prev);
    ASSERT_GE(fd, 0);
    close(fd);
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    // Under umask 022 a file created for writing ends up 0640.
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    testing::internal::CaptureStderr();
    // A missing file opened for reading gives -1 and a message on stderr.
    EXPECT_EQ(uwrapper::open_streamdesc((std::string(dir) + "/missing").c_str(), false, 0), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Unable to open file '"), std::string::npos);

    unlink(path.c_str());
    unlink(fresh.c_str());
    rmdir(dir);
}

TEST(StreamDesc, ListenerTimesOut) {
    // A ;port text listens on that port and waits for a peer.
    const int port = freeport();
    testing::internal::CaptureStderr();
    // A time-out of 0 takes only a peer already waiting.
    EXPECT_EQ(uwrapper::open_streamdesc((";" + std::to_string(port)).c_str(), false, 0), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Socket open timeout"), std::string::npos);
    // The listening socket was closed again.
    EXPECT_EQ(listenaddress(port), "");
}

TEST(StreamDesc, ListenerBindsToLoopbackAndAccepts) {
    const int port = freeport();
    // open_streamdesc blocks until a peer connects, so it runs on its own thread while the test
    // polls /proc for the listener and then connects.
    auto accepted = std::async(std::launch::async, [port] {
        return uwrapper::open_streamdesc((";" + std::to_string(port)).c_str(), false, patience_secs);
    });
    std::string addr;
    eventually([&] {
        addr = listenaddress(port);
        return !addr.empty();
    });
    // 127.0.0.1 or ::1 as /proc writes them; never the wildcard address.
    EXPECT_TRUE(addr == "0100007F" || addr == "00000000000000000000000001000000") << addr;
    int client = connectloopback(port);
    ASSERT_GE(client, 0);
    const int fd = accepted.get();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(roundtrip(client, fd));
    // Once a peer is accepted the listening socket is gone.
    EXPECT_EQ(listenaddress(port), "");
    close(client);
    close(fd);
}

TEST(StreamDesc, ConnectsToLoopbackListener) {
    int port = 0;
    const int lfd = loopbacklistener(port);
    ASSERT_GE(lfd, 0);
    // Both :port and the ::host:port form reach the listener; each connection is accepted and
    // checked with a round trip.
    for (const std::string& desc : {":" + std::to_string(port), "::localhost:" + std::to_string(port)}) {
        const int fd = uwrapper::open_streamdesc(desc.c_str(), true, 0);
        ASSERT_GE(fd, 0) << desc;
        const int peer = accept(lfd, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        EXPECT_TRUE(roundtrip(fd, peer)) << desc;
        close(peer);
        close(fd);
    }
    close(lfd);
    // Nobody listens any more: the connection fails quietly.
    EXPECT_EQ(uwrapper::open_streamdesc((":" + std::to_string(port)).c_str(), true, 0), -1);
}

TEST(StreamDesc, AcceptsOnHighDescriptor) {
    rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    const int high = 1500;
    // If the soft descriptor limit does not exceed 1500 it is raised to the hard limit, and the
    // test is skipped when even that is too low.
    if (rl.rlim_cur <= static_cast<rlim_t>(high)) {
        if (rl.rlim_max <= static_cast<rlim_t>(high)) GTEST_SKIP() << "descriptor limit too low";
        rl.rlim_cur = rl.rlim_max;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    }
    int port = 0;
    const int lfd = loopbacklistener(port);
    ASSERT_GE(lfd, 0);
    // The listener is moved to descriptor 1500 and the client connects before open_streamdesc
    // runs, so the connection already waits when ;&1500 accepts on that descriptor.
    ASSERT_EQ(dup2(lfd, high), high);
    close(lfd);
    const int client = connectloopback(port);
    ASSERT_GE(client, 0);
    const int fd = uwrapper::open_streamdesc((";&" + std::to_string(high)).c_str(), false, 5);
    ASSERT_GE(fd, 0);
    EXPECT_NE(fd, high);
    EXPECT_TRUE(roundtrip(client, fd));
    EXPECT_EQ(fcntl(high, F_GETFD), -1);  // the listener was closed
    close(client);
    close(fd);
}

TEST(Wrappers, ConsoleOnly) {
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    // To the temporary file ufprintf_console writes nothing and returns -1; to stderr it returns
    // the character count, 3 for 7-x.
    EXPECT_EQ(uwrapper::ufprintf_console(f, "%s", "text"), -1);
    EXPECT_EQ(ftell(f), 0);
    fclose(f);
    testing::internal::CaptureStderr();
    EXPECT_EQ(uwrapper::ufprintf_console(stderr, "%d-%s", 7, "x"), 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "7-x");
}

TEST(Wrappers, StatBufferSize) {
    struct stat st;
    // With a null buffer and size 0 only the path is checked; a buffer smaller than struct stat
    // gives -1 and an assertion message.
    EXPECT_EQ(uwrapper::ustat("/", nullptr, 0), 0);
    EXPECT_EQ(uwrapper::ustat("/", &st, sizeof st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    testing::internal::CaptureStderr();
    EXPECT_EQ(uwrapper::ustat("/", &st, static_cast<int>(sizeof st) - 8), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("assert error (false)"), std::string::npos);
    EXPECT_EQ(uwrapper::ustat("/no/such/path", nullptr, 0), -1);
}

TEST(Wrappers, EnvironmentAndTexts) {
    EXPECT_EQ(uwrapper::usetputenv("UWRAPPER_TEST_VAR", "one", true), 0);
    // With overwrite false the existing value one is kept.
    EXPECT_EQ(uwrapper::usetputenv("UWRAPPER_TEST_VAR", "two", false), 0);
    EXPECT_STREQ(uwrapper::ugetenv("UWRAPPER_TEST_VAR").tostr(), "one");
    EXPECT_TRUE(uwrapper::ugetenv("UWRAPPER_TEST_UNSET_VAR").isempty());

    // The country part comes back upper-cased after an underscore; an empty language or country
    // gives an empty result.
    EXPECT_STREQ(uwrapper::ugetisocode("en", "us").tostr(), "en_US");
    EXPECT_TRUE(uwrapper::ugetisocode("en", "").isempty());
    EXPECT_TRUE(uwrapper::ugetisocode("", "us").isempty());

    EXPECT_STREQ(ustrerror(ENOENT).tostr(), strerror(ENOENT));
    const long t = 0;
    EXPECT_EQ(uwrapper::uctime(&t).bytelength(), 25);  // "Thu Jan  1 ...\n" in any zone
}

TEST(Hex, BytesToText) {
    const unsigned char b[] = {0x00, 0xFF, 0x10};
    // Each byte is written as two lower-case hex digits.
    EXPECT_STREQ(hex::bin2ascii(b, 3).tostr(), "00ff10");
    EXPECT_TRUE(hex::bin2ascii(b, 0).isempty());
}

TEST(Hex, TextToBytes) {
    struct Case {
        const char* text;
        int result;
        unsigned char bytes[4];
        bool reported;
    } cases[] = {
        {"a1B2", 2, {0xA1, 0xB2, 0, 0}, false},
        {"abc", 0, {0, 0, 0, 0}, true},
        {"zz", 1, {0, 0, 0, 0}, true},
        {"0123456789", 0, {0, 0, 0, 0}, false},
        {"", 0, {0, 0, 0, 0}, false},
    };
    for (const Case& c : cases) {
        // mem starts as 9s and every row expects all four bytes as listed, so the buffer is
        // expected to be zeroed even when parse returns 0, for an odd length, for ten digits that
        // need five bytes in a four-byte buffer, and for empty text.
        unsigned char mem[4] = {9, 9, 9, 9};
        testing::internal::CaptureStderr();
        EXPECT_EQ(hex::parse(c.text, mem, 4), c.result) << c.text;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(memcmp(mem, c.bytes, 4), 0) << c.text;
        EXPECT_EQ(!err.empty(), c.reported) << c.text << ": " << err;
    }
    testing::internal::CaptureStderr();
    // An invalid character gives 0 and a message naming its code, 0x67 for g.
    EXPECT_EQ(hex::intval('g'), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Invalid hex character (0x67) in intval"),
              std::string::npos);
}

TEST(Hex, BadTextIsToldToTheUserToo) {
    owntracelog tl("main", false, false);
    Out = new output(ustring("pnoracle"));
    Out->set(9, 9, 9, 9, 9, 9, 0);
    unsigned char mem[2];
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // With an output object installed the hex errors are counted too; counts are taken first so
    // only the rise from intval, one SEV_ERR, and from the odd-length parse, one SEV_INFO, is
    // checked.
    const int errs = Out->get_count(SEV_ERR);
    const int infos = Out->get_count(SEV_INFO);
    EXPECT_EQ(hex::intval('g'), 0);
    EXPECT_EQ(Out->get_count(SEV_ERR), errs + 1);
    EXPECT_EQ(hex::parse("abc", mem, 2), 0);
    EXPECT_EQ(Out->get_count(SEV_INFO), infos + 1);
    const std::string shown = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    // Out is a global: it is deleted and reset to null before the trace log ends so later tests do
    // not write through it.
    delete Out;
    Out = nullptr;
    tl.end();
    EXPECT_NE(shown.find("Invalid hex character (0x67) in intval"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Invalid hex content.  String must contain a multiple of 2 characters."), std::string::npos)
        << shown;
}
