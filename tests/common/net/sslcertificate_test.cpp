// ctest-label: threads

// Certificates: peers checked against the name or address dialled through
// real handshakes on the loopback address, the common-name rules, the
// credential files and the certificate lock (with a second process).
#include "common/net/sslcertificate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "common/log/debug.h"
#include "common/net/sslcontext.h"
#include "support/outcapture.h"
#include "support/slowmachine.h"
#include "support/testpki.h"

extern char** environ;

namespace {

// F_OK asks only whether the path resolves, not what it is. A link whose target is missing counts
// as absent.
bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

// Mode "w" creates the file or empties it; a failed open is ignored.
void touch(const std::string& p) {
    FILE* f = fopen(p.c_str(), "w");
    if (f != nullptr) fclose(f);
}

// One TLS server connection on 127.0.0.1 from the shared context: it
// attaches its client's address, loads this program's certificate and
// runs the handshake once.
class tlsserver {
public:
    // Binds to loopback port 0 and reads the chosen port back before starting the worker, so port
    // is set once the constructor returns and a client can dial it.
    tlsserver() {
        lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa;
        IPADDR(tipaddr::localhost, 0).getsockaddr(sa);
        bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        listen(lfd, 1);
        socklen_t len = sizeof sa;
        getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
        worker = std::thread([this] { serve(); });
    }
    // Joins before closing lfd, so the worker has finished with the listening socket.
    ~tlsserver() {
        if (worker.joinable()) worker.join();
        close(lfd);
    }
    // The handshake's result: 1 completed.
    int result() {
        worker.join();
        return accepted;
    }

    int port = 0;

private:
    void serve() {
        // Waits at most 20 s for a client. Without one, serve returns and accepted keeps -99.
        pollfd p = {lfd, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1) return;
        sockaddr_in from;
        socklen_t len = sizeof from;
        const int fd = accept(lfd, reinterpret_cast<sockaddr*>(&from), &len);
        if (fd < 0) return;
        // The receive timeout bounds a stalled handshake at 20 s.
        timeval tv = {20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        SSL* ssl = SSL_new(sslcontext::gctx());
        sslpeer peer;
        // The client's address from accept is what gets attached as the peer for the certificate
        // check.
        peer.address = IPADDR(from);
        sslcertificate().load_certificate(ssl, true, true, false, ustring());
        // peer is local to serve, but SSL_accept and SSL_free both run before it goes out of
        // scope, so anything reading it during the handshake sees it alive.
        sslcertificate::attach_peer(ssl, &peer);
        SSL_set_fd(ssl, fd);
        accepted = SSL_accept(ssl);
        // A shutdown is sent only after a completed handshake.
        if (accepted == 1) SSL_shutdown(ssl);
        SSL_free(ssl);
        close(fd);
    }

    int lfd;
    int accepted = -99;
    std::thread worker;
};

// A client handshake from the shared context to the server, dialled by
// `name` (empty: by its address). True when it completed.
bool dial(tlsserver& server, const char* name) {
    // The peer carries the loopback address and the dialled name. An empty name means the check
    // must go by the address alone.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sslpeer peer;
    peer.address = IPADDR(tipaddr::localhost, server.port);
    peer.hostname = ustring(name);
    sockaddr_in sa;
    peer.address.getsockaddr(sa);
    // On a failed connect, dial returns without waiting for the server. The server's worker then
    // gives up after its 20-second poll and is joined by the destructor.
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return false;
    }
    SSL* ssl = SSL_new(sslcontext::gctx());
    sslcertificate().load_certificate(ssl, true, true, false, ustring());
    sslcertificate::attach_peer(ssl, &peer);
    SSL_set_fd(ssl, fd);
    const bool ok = SSL_connect(ssl) == 1;
    if (ok) SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
    // Waits for the server's side to end so its outcome and any output are complete. A caller must
    // not call result() on this server again.
    server.result();
    return ok;
}

// A PEM directory and lock directory of the test's own, with an authority
// in chain.pem; the context and the files end with the test.
class Certificates : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, creating a private directory for each test.
        char tmpl[] = "/tmp/sslcertificate_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Pointing the lock root into the test directory keeps lock files out of the shared
        // default.
        certlock::lockroot = ustring(dir.c_str());
        // A certificate without an issuer and with the last flag set serves as the authority.
        // chain.pem holds it, so the context trusts certificates that ca signs.
        ca.make("test authority", "", nullptr, -60, 3600, true);
        ca.writecert(at("chain.pem"));
    }
    // Puts back each global the tests change, then removes the directory. The chmod first lets
    // read-only entries be deleted.
    void TearDown() override {
        sslcontext::libterm();
        sslcontext::pempath = ustring();
        certlock::lockroot = ustring("/tmp");
        certlock::waitms = 60000;
        debug::xflag[31] = 0;
        system(("chmod -R u+w " + dir + " 2>/dev/null; rm -rf " + dir).c_str());
    }
    std::string at(const char* name) const { return dir + "/" + name; }
    // This program's certificate, then the context from the directory.
    void start(const testcert& mine) {
        mine.writecert(at("cert.pem"));
        mine.writekey(at("key.pem"));
        ASSERT_EQ(sslcontext::libinit(false, "medium", dir.c_str(), false), 0);
    }

    std::string dir;
    testcert ca;
    outcapture out;
};

}  // namespace

// ---- handshakes ----

TEST_F(Certificates, OnlyTls12IsSpoken) {
    testcert mine;
    // The certificate names localhost and is signed by the test authority.
    mine.make("localhost", "DNS:localhost", &ca, -60, 3600, false);
    start(mine);
    const struct {
        const char* flag;
        bool connects;
    } cases[] = {{"-tls1_2", true}, {"-tls1_3", false}, {"-tls1_1", false}};
    // Each case starts a fresh server and an openssl client limited to one protocol version, with
    // its output captured in a file. timeout 30 bounds the client.
    for (const auto& c : cases) {
        tlsserver server;
        const std::string report = dir + "/sclient.txt";
        const std::string cmd = "timeout 30 openssl s_client -brief -connect 127.0.0.1:" + std::to_string(server.port) +
                                " " + c.flag + " </dev/null >" + report + " 2>&1";
        system(cmd.c_str());
        std::string text;
        if (FILE* f = fopen(report.c_str(), "r")) {
            char buf[512];
            while (fgets(buf, sizeof buf, f) != nullptr) text += buf;
            fclose(f);
        }
        // Only the TLS 1.2 client should establish a connection, and its report must name that
        // version.
        EXPECT_EQ(text.find("CONNECTION ESTABLISHED") != std::string::npos, c.connects) << c.flag << "\n" << text;
        if (c.connects) {
            EXPECT_NE(text.find("Protocol version: TLSv1.2"), std::string::npos) << text;
        }
        // The client has exited by now, so joining the server gives its own view, which must
        // agree.
        EXPECT_EQ(server.result() == 1, c.connects) << c.flag;
    }
}

TEST_F(Certificates, PeersAreCheckedAgainstWhatWasDialled) {
    const struct {
        const char* name;
        const char* cn;
        const char* sans;
        const char* dialled;  // "" dials the address
        bool accepted;
    } cases[] = {
        {"loopback address: the chain alone", "elsewhere.example", "", "", true},
        {"name in the common name", "localhost", "", "localhost", true},
        {"name in a DNS alternative name", "elsewhere.example", "DNS:localhost", "localhost", true},
        {"another name", "elsewhere.example", "DNS:elsewhere.example", "localhost", false},
        {"an address alternative name is no name", "elsewhere.example", "IP:127.0.0.1", "localhost", false},
    };
    // Each case writes a new certificate and starts a new context from it, ending the context at
    // the loop's end. Both ends of the handshake present this certificate, and the client checks
    // it against what was dialled.
    for (const auto& c : cases) {
        testcert mine;
        mine.make(c.cn, c.sans, &ca, -60, 3600, false);
        start(mine);
        tlsserver server;
        EXPECT_EQ(dial(server, c.dialled), c.accepted) << c.name << "\n" << out.text();
        sslcontext::libterm();
    }
}

TEST_F(Certificates, UntrustedAndExpiredCertificatesAreRefused) {
    // otherca is a second self-signed authority, and foreign is signed by it. expired has both
    // validity offsets in the past, and early has both in the future, all relative to the
    // ca-signed norm.
    testcert otherca, foreign, expired, early;
    otherca.make("other authority", "", nullptr, -60, 3600, true);
    foreign.make("localhost", "DNS:localhost", &otherca, -60, 3600, false);
    expired.make("localhost", "DNS:localhost", &ca, -7200, -3600, false);
    early.make("localhost", "DNS:localhost", &ca, 3600, 7200, false);
    const struct {
        const char* name;
        const testcert* cert;
        const char* message;
    } cases[] = {
        {"another authority", &foreign, "Certificate issuer '/O=pnoracle test/CN=other authority' could not be validated."},
        {"expired", &expired, "Certificate usage date is not valid."},
        {"not yet valid", &early, "Certificate 'from' date is not yet valid."},
    };
    for (const auto& c : cases) {
        // The case's certificate becomes this program's, so the server presents it while chain.pem
        // still trusts only ca.
        start(*c.cert);
        out.clear();
        tlsserver server;
        EXPECT_FALSE(dial(server, "")) << c.name;
        EXPECT_TRUE(out.has(c.message)) << c.name << "\n" << out.text();
        // A certificate from the other authority fails on its issuer, so no date message is
        // expected for it.
        if (c.cert != &foreign) {
            EXPECT_TRUE(out.has("Certificate is valid from '")) << c.name;
        }
        sslcontext::libterm();
    }
}

// ---- the certificate check without a connection ----

TEST_F(Certificates, CertificateOfAnAddressOrName) {
    // Only the context is needed here, because verify_certificate_ip is called directly on each
    // certificate without a handshake.
    ASSERT_EQ(sslcontext::libinit(false, "medium", dir.c_str(), false), 0);
    const struct {
        const char* name;
        const char* cn;
        const char* sans;
        const char* address;
        const char* dialled;
        int accepted;
    } cases[] = {
        {"address alternative name", "elsewhere", "IP:10.1.2.3", "10.1.2.3", "", 1},
        {"IPv6 alternative name", "elsewhere", "IP:fd00::7", "fd00::7", "", 1},
        {"address as common name", "10.1.2.3", "", "10.1.2.3", "", 1},
        {"DNS name alone for an address", "elsewhere", "DNS:host.b.c", "10.1.2.3", "", 0},
        {"other address", "elsewhere", "IP:10.1.2.4", "10.1.2.3", "", 0},
        {"wildcard never names an address", "*.2.3", "", "10.1.2.3", "", 0},
        {"wildcard name", "*.b.c", "", "10.1.2.3", "host.b.c", 1},
        {"wildcard alternative name", "elsewhere", "DNS:*.b.c", "10.1.2.3", "host.b.c", 1},
        {"name dialled, address certified", "elsewhere", "IP:10.1.2.3", "10.1.2.3", "host.b.c", 1},
        {"no reverse lookup: loopback by name", "elsewhere", "", "127.0.0.1", "localhost", 0},
    };
    for (const auto& c : cases) {
        testcert cert;
        cert.make(c.cn, c.sans, &ca, -60, 3600, false);
        SSL* ssl = SSL_new(sslcontext::gctx());
        sslpeer peer;
        peer.address = IPADDR(ustring(c.address), 0);
        peer.hostname = ustring(c.dialled);
        sslcertificate::attach_peer(ssl, &peer);
        EXPECT_EQ(sslcertificate::verify_certificate_ip(ssl, cert.cert), c.accepted) << c.name;
        SSL_free(ssl);
    }

    testcert any;
    any.make("localhost", "", &ca, -60, 3600, false);
    // With no peer attached to the connection, the check refuses and reports that it found no
    // address.
    SSL* bare = SSL_new(sslcontext::gctx());
    out.clear();
    EXPECT_EQ(sslcertificate::verify_certificate_ip(bare, any.cert), 0);
    EXPECT_TRUE(out.has("Unable to extract server address from SSL connection data"));
    SSL_free(bare);
}

// From the table: a star stands for one whole label or for the rest of a label after a prefix
// ("ab*" matches "abc" but not "host"). A star followed by text, a star outside the first label,
// or a star needing to span two labels ("*.c" against host.b.c) matches nothing. Letter case is
// ignored.
TEST(CommonNames, WildcardRules) {
    const struct {
        const char* cn;
        bool host, abc;  // matches host.b.c, abc.b.c
    } cases[] = {
        {"*.b.c", true, true},   {"ab*.b.c", false, true}, {"*.c", false, false},
        {"a.*.c", false, false}, {"*x.b.c", false, false}, {"HOST.B.C", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sslcertificate::verify_cnname(ustring("host.b.c"), ustring(c.cn)), c.host) << c.cn;
        EXPECT_EQ(sslcertificate::verify_cnname(ustring("abc.b.c"), ustring(c.cn)), c.abc) << c.cn;
    }
    // A single-label name has no domain for ".b.c" to match.
    EXPECT_FALSE(sslcertificate::verify_cnname(ustring("host"), ustring("*.b.c")));  // no domain
    EXPECT_FALSE(sslcertificate::verify_cnname(ustring(""), ustring("")));
}

// ---- credential files ----

TEST_F(Certificates, CredentialFilesPresent) {
    // With false, both cert.pem and key.pem are required; with true, federated.key must exist as
    // well, and an empty file is enough. Setting xflag[31] to 0x10 makes the check fail even with
    // the files present.
    sslcontext::pempath = ustring(dir.c_str());
    testcert mine;
    mine.make("localhost", "", &ca, -60, 3600, false);
    mine.writecert(at("cert.pem"));
    EXPECT_FALSE(sslcertificate().has_certificates(false));
    mine.writekey(at("key.pem"));
    EXPECT_TRUE(sslcertificate().has_certificates(false));
    EXPECT_FALSE(sslcertificate().has_certificates(true));
    touch(at("federated.key"));
    EXPECT_TRUE(sslcertificate().has_certificates(true));
    debug::xflag[31] = 0x10;
    EXPECT_FALSE(sslcertificate().has_certificates(false));
    debug::xflag[31] = 0;

    // Removal deletes cert, key and chain but leaves federated.key in place.
    sslcertificate().remove_certificates();
    EXPECT_FALSE(exists(at("cert.pem")) || exists(at("key.pem")) || exists(at("chain.pem")));
    EXPECT_TRUE(exists(at("federated.key")));
}

TEST_F(Certificates, LoadingIntoAConnection) {
    testcert mine, stranger;
    mine.make("localhost", "", &ca, -60, 3600, false);
    stranger.make("stranger", "", nullptr, -60, 3600, false);
    start(mine);

    SSL* ssl = SSL_new(sslcontext::gctx());
    // The mode is set to none first, to show that load_certificate overrides it.
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    sslcertificate().load_certificate(ssl, false, false, false, ustring());
    // With chain.pem loaded the connection verifies whatever was asked.
    EXPECT_EQ(SSL_get_verify_mode(ssl), SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE);
    SSL_free(ssl);

    // key.pem now holds the stranger's key, which does not match cert.pem, so loading reports both
    // paths.
    stranger.writekey(at("key.pem"));
    ssl = SSL_new(sslcontext::gctx());
    out.clear();
    sslcertificate().load_certificate(ssl, true, true, true, ustring());
    EXPECT_TRUE(out.has("SSL certificate/key not found or invalid key. '" + at("cert.pem") + "' '" + at("key.pem") + "'"))
        << out.text();
    SSL_free(ssl);

    // The chain is the context's alone: loading a connection adds nothing.
    X509_STORE* store = SSL_CTX_get_cert_store(sslcontext::gctx());
    // Counts the objects in the context's store before chain.pem is rewritten and loaded into a
    // new connection; the count must not change.
    const int before = sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
    stranger.writecert(at("chain.pem"), "a");
    ssl = SSL_new(sslcontext::gctx());
    sslcertificate().load_certificate(ssl, true, false, true, ustring());
    SSL_free(ssl);
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), before);
}

// ---- the certificate lock ----

TEST_F(Certificates, LockFileNames) {
    // The lock file lives under lockroot/.tmp_plenor/. "." adds nothing to the name, while any
    // other path adds "_" and then the path with each '/' turned into '_'; for example,
    // "/opt/x/etc" gives ".certlock_" plus "_opt_x_etc".
    const std::string lockdir = dir + "/.tmp_plenor/";
    EXPECT_EQ(certlock::lockfilepath(ustring(".")).tostdstr(), lockdir + ".certlock");
    EXPECT_EQ(certlock::lockfilepath(ustring("")).tostdstr(), lockdir + ".certlock_");
    EXPECT_EQ(certlock::lockfilepath(ustring("/opt/x/etc")).tostdstr(), lockdir + ".certlock__opt_x_etc");
}

// A first lock creates the lock directory with mode 01777 and its lock file, and the file goes
// when the lock is destroyed. A link at the directory's path, or a directory owned by another
// user, must be refused without being changed.
TEST_F(Certificates, LockDirectoryOfSomeoneElseIsRefused) {
    sslcontext::pempath = ustring("/opt/x/etc");
    const std::string lockdir = dir + "/.tmp_plenor";
    {
        certlock lock;
        EXPECT_TRUE(lock.islocked());
        EXPECT_TRUE(exists(lockdir + "/.certlock__opt_x_etc"));
        struct stat st;
        ASSERT_EQ(lstat(lockdir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 01777u);
    }
    EXPECT_FALSE(exists(lockdir + "/.certlock__opt_x_etc"));  // gone with its holder
    // The empty directory is removed so a link can take its path.
    rmdir(lockdir.c_str());

    // A link to a directory elsewhere: refused, nothing placed there.
    ASSERT_EQ(mkdir((dir + "/elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(symlink("elsewhere", lockdir.c_str()), 0);
    {
        certlock lock;
        EXPECT_FALSE(lock.islocked());
    }
    EXPECT_FALSE(exists(dir + "/elsewhere/.certlock__opt_x_etc"));
    struct stat st;
    ASSERT_EQ(stat((dir + "/elsewhere").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);  // never changed
    unlink(lockdir.c_str());

    // A directory of another user.
    if (geteuid() == 0) {
        ASSERT_EQ(mkdir(lockdir.c_str(), 0777), 0);
        ASSERT_EQ(chown(lockdir.c_str(), 12345, 12345), 0);
        ASSERT_EQ(lstat(lockdir.c_str(), &st), 0);
        const mode_t before = st.st_mode;
        certlock lock;
        EXPECT_FALSE(lock.islocked());
        ASSERT_EQ(lstat(lockdir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode, before);
    }
}

// Run by the test below in a second process: holds the certificate lock of
// the directories named in PN_CERTLOCK_HOLD until the release file exists.
TEST(CertlockChild, Hold) {
    // Sets lockroot and pempath exactly as the parent does, so both compute the same lock file. It
    // signals "held" once locked and keeps the lock until "release" appears.
    const char* spec = getenv("PN_CERTLOCK_HOLD");
    if (spec == nullptr) GTEST_SKIP() << "run by Certificates.LockExcludesASecondProcess";
    const std::string root = spec;
    certlock::lockroot = ustring(root.c_str());
    sslcontext::pempath = ustring((root + "/pem").c_str());
    certlock lock;
    ASSERT_TRUE(lock.islocked());
    touch(root + "/held");
    eventually([&] { return exists(root + "/release"); });
}

TEST_F(Certificates, LockExcludesASecondProcess) {
    sslcontext::pempath = ustring((dir + "/pem").c_str());
    const std::string env = "PN_CERTLOCK_HOLD=" + dir;
    char filter[] = "--gtest_filter=CertlockChild.Hold";
    // The test binary runs itself again, limited to the child test, with an environment holding
    // only the variable.
    char self[] = "/proc/self/exe";
    char* argv[] = {self, filter, nullptr};
    char* envp[] = {const_cast<char*>(env.c_str()), nullptr};
    pid_t child;
    ASSERT_EQ(posix_spawn(&child, self, nullptr, nullptr, argv, envp), 0);
    // The parent waits for "held" so the child surely owns the lock before the parent tries it.
    ASSERT_TRUE(eventually([&] { return exists(dir + "/held"); }));

    // A short wait makes the refused attempt end quickly; TearDown restores the default.
    certlock::waitms = 300;
    {
        certlock lock;
        EXPECT_FALSE(lock.islocked());
    }
    // The release file lets the child return. Its exit status 0 means the child test passed, and
    // its lock is then free for the parent.
    touch(dir + "/release");
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    certlock lock;
    EXPECT_TRUE(lock.islocked());
}

TEST_F(Certificates, StaleLockRemoval) {
    // With "." the lock path is .tmp_plenor/.certlock directly.
    sslcontext::pempath = ustring(".");
    const std::string lockpath = dir + "/.tmp_plenor/.certlock";
    ASSERT_EQ(mkdir((dir + "/.tmp_plenor").c_str(), 01777), 0);

    // With nothing at the path, the check neither removes nor prints anything.
    sslcertificate::check_and_remove_stale_certlock(0);  // nothing there: nothing said
    EXPECT_EQ(out.text(), "");

    ASSERT_EQ(mkdir(lockpath.c_str(), 0700), 0);
    sslcertificate::check_and_remove_stale_certlock(3600);  // young enough
    EXPECT_TRUE(exists(lockpath));
    // The sleep of over a second lets the lock's age exceed a zero limit before the next check
    // removes it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    sslcertificate::check_and_remove_stale_certlock(0);
    EXPECT_FALSE(exists(lockpath));
    EXPECT_TRUE(out.has("Removed stale certificate lock '" + lockpath + "'")) << out.text();

    // A plain file at the lock path is not removed; the check reports the failure and that the
    // path is not a directory.
    touch(lockpath);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    out.clear();
    sslcertificate::check_and_remove_stale_certlock(0);
    EXPECT_TRUE(out.has("Failed to remove certificate lock '" + lockpath + "' - ")) << out.text();
    EXPECT_TRUE(out.has("The lock doesn't appear to be a directory"));
}
