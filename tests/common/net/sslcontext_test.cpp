// The TLS context: its start from a PEM directory made at test time, the
// strength levels, the option and protocol settings, and the reload.
#include "common/net/sslcontext.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "common/log/debug.h"
#include "common/net/sslcertificate.h"
#include "support/outcapture.h"
#include "support/testpki.h"

namespace {

const char* const medium =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES128-SHA256:AES128-SHA";
const char* const high = "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256";
const char* const legacy = "ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-SHA384";

// A PEM directory of the test's own; the context ends with the test.
class SslContext : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/sslcontext_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        certlock::lockroot = ustring(dir.c_str());
        ca.make("test authority", "", nullptr, -60, 3600, true);
        leaf.make("localhost", "DNS:localhost", &ca, -60, 3600, false);
    }
    void TearDown() override {
        sslcontext::libterm();
        debug::xflag[18] = 0;
        certlock::lockroot = ustring("/tmp");
        system(("rm -rf " + dir).c_str());
    }
    std::string at(const char* name) const { return dir + "/" + name; }
    void writeall() {
        ca.writecert(at("chain.pem"));
        leaf.writecert(at("cert.pem"));
        leaf.writekey(at("key.pem"));
    }
    int init(bool verifypeer, const char* strength = "medium") {
        return sslcontext::libinit(verifypeer, strength, dir.c_str(), false);
    }

    std::string dir;
    testcert ca, leaf;
    outcapture out;
};

}  // namespace

TEST_F(SslContext, TlsWithoutFilesStarts) {
    ASSERT_EQ(init(false), 0);
    SSL_CTX* c = sslcontext::gctx();
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(sslcontext::verify);
    EXPECT_FALSE(sslcontext::certloaded);
    EXPECT_EQ(SSL_CTX_get_verify_mode(c), SSL_VERIFY_NONE);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(c), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(c), TLS1_2_VERSION);
    const uint64_t opts = SSL_CTX_get_options(c);
    EXPECT_EQ(opts & (SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1),
              SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1);
    EXPECT_EQ(SSL_CTX_get_quiet_shutdown(c), 1);
    EXPECT_STREQ(sslcontext::getpempath().tostr(), dir.c_str());

    // A second start keeps the context it has.
    EXPECT_EQ(sslcontext::libinit(true, "high", "/nonexistent", false), 0);
    EXPECT_EQ(sslcontext::gctx(), c);
}

TEST_F(SslContext, StartFailures) {
    const struct {
        const char* name;
        std::vector<const char*> files;  // written from the good set
        const char* garbage;             // a file written with rubbish
        bool verifypeer;
        std::string message;
    } cases[] = {
        {"verification without chain", {"cert.pem", "key.pem"}, nullptr, true,
         "ssl: verifypeer requested, yet CA chain file \"" + at("chain.pem") + "\" not found"},
        {"key of another certificate", {"cert.pem", "key.pem", "chain.pem"}, nullptr, false,
         "SSL certificate/key not found or invalid."},
        {"garbage chain", {"cert.pem", "key.pem"}, "chain.pem", false,
         "SSL Verify paths not found or invalid chain in " + at("chain.pem") + "."},
        {"garbage certificate", {"key.pem", "chain.pem"}, "cert.pem", true, "SSL certificate/key not found or invalid."},
    };
    testcert stranger;
    stranger.make("stranger", "", nullptr, -60, 3600, false);
    for (const auto& c : cases) {
        system(("rm -f " + dir + "/*.pem").c_str());
        writeall();
        if (std::string(c.name) == "key of another certificate") stranger.writekey(at("key.pem"));
        for (const char* f : {"cert.pem", "key.pem", "chain.pem"}) {
            bool keep = false;
            for (const char* k : c.files) keep = keep || std::string(k) == f;
            if (!keep) unlink(at(f).c_str());
        }
        if (c.garbage != nullptr) {
            FILE* g = fopen(at(c.garbage).c_str(), "w");
            fputs("-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n", g);
            fclose(g);
        }
        out.clear();
        EXPECT_EQ(init(c.verifypeer), 167) << c.name;
        EXPECT_TRUE(out.has(c.message)) << c.name << "\n" << out.text();
        // Nothing is left to run on: a second start tries again.
        EXPECT_EQ(sslcontext::gctx(), nullptr) << c.name;
        EXPECT_EQ(init(c.verifypeer), 167) << c.name;
    }
}

TEST_F(SslContext, DebugWordLoadsNothing) {
    writeall();
    unlink(at("chain.pem").c_str());
    debug::xflag[18] = 0x20;
    EXPECT_EQ(init(true), 0);
    EXPECT_FALSE(sslcontext::certloaded);
    EXPECT_EQ(SSL_CTX_get0_certificate(sslcontext::gctx()), nullptr);
}

TEST_F(SslContext, LoneCertificateIsNoError) {
    leaf.writecert(at("cert.pem"));
    EXPECT_EQ(init(false), 0);
    EXPECT_FALSE(sslcontext::certloaded);
    EXPECT_EQ(SSL_CTX_get0_certificate(sslcontext::gctx()), nullptr);
}

TEST_F(SslContext, ChainTurnsVerificationOn) {
    writeall();
    ASSERT_EQ(init(false), 0);  // "tls": no verification asked
    EXPECT_TRUE(sslcontext::certloaded);
    EXPECT_TRUE(sslcontext::chainloaded);
    EXPECT_TRUE(sslcontext::verify);
    EXPECT_EQ(SSL_CTX_get_verify_mode(sslcontext::gctx()), SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE);
    EXPECT_EQ(SSL_CTX_get_verify_callback(sslcontext::gctx()), &sslcertificate::verify_callback);

    // The trust store is chain.pem alone: one authority, none of the host's.
    STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(SSL_CTX_get_cert_store(sslcontext::gctx()));
    EXPECT_EQ(sk_X509_OBJECT_num(objs), 1);

    // A connection cannot ask verification away while there is a chain.
    SSL* ssl = SSL_new(sslcontext::gctx());
    sslcontext::set_verify_peer(nullptr, ssl, false);
    EXPECT_EQ(SSL_get_verify_mode(ssl), SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE);
    SSL_free(ssl);
}

TEST_F(SslContext, ReloadKeepsVerification) {
    writeall();
    ASSERT_EQ(init(true), 0);
    ASSERT_TRUE(sslcontext::reloadcerts());
    EXPECT_NE(sslcontext::gctx(), nullptr);
    EXPECT_TRUE(sslcontext::verify);
    EXPECT_TRUE(sslcontext::chainloaded);

    unlink(at("chain.pem").c_str());
    EXPECT_FALSE(sslcontext::checkcerts());
    EXPECT_FALSE(sslcontext::reloadcerts());
}

TEST_F(SslContext, CipherLists) {
    const struct {
        const char* level;
        bool server;
        std::string list;
        bool warns;
    } cases[] = {
        {"medium", false, medium, false},
        {"medium", true, std::string(high) + ":" + medium, false},
        {"high", true, high, false},
        {"HIGH", false, high, false},
        {"legacy", true, legacy, false},
        {"legacy", false, legacy, false},
        {"no such level", false, high, false},
        {"no such level", true, "", false},
        {"low", false, medium, true},
        {"low", true, std::string(high) + ":" + medium, true},
        {"cleartext", true, std::string(high) + ":" + medium, true},
        {"insecure", false, medium, true},
    };
    for (const auto& c : cases) {
        out.clear();
        sslcontext::libterm();  // each row warns as the first look-up without a context
        EXPECT_EQ(sslcontext::getciphers(ustring(c.level), c.server).tostdstr(), c.list)
            << c.level << (c.server ? " server" : " client");
        EXPECT_EQ(out.has("is not used; using \"medium\" instead"), c.warns) << c.level << "\n" << out.text();
    }
    EXPECT_EQ(sslcontext::getserverciphers(sslcontext::legacy).tostdstr(), legacy);
}

TEST_F(SslContext, RefusedLevelWarnsOncePerContext) {
    const std::string warning = "allows cleartext or broken ciphers and is not used";
    auto count = [&] {
        const std::string t = out.text();
        int n = 0;
        for (size_t at = t.find(warning); at != std::string::npos; at = t.find(warning, at + 1)) ++n;
        return n;
    };
    ASSERT_EQ(init(false, "low"), 0);
    EXPECT_EQ(count(), 1);
    // Every connection looks the level up again: no further warning.
    SSL* conn = SSL_new(sslcontext::gctx());
    ASSERT_NE(conn, nullptr);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(sslcontext::set_cipher_list(nullptr, conn, ustring("low")));
        EXPECT_EQ(sslcontext::getciphers(ustring("cleartext"), true).tostdstr(), std::string(high) + ":" + medium);
    }
    SSL_free(conn);
    EXPECT_EQ(count(), 1) << out.text();
    // A new context warns afresh.
    sslcontext::libterm();
    ASSERT_EQ(init(false, "low"), 0);
    EXPECT_EQ(count(), 2) << out.text();
}

TEST_F(SslContext, StrengthReachesTheContext) {
    const struct {
        const char* strength;
        const char* first;
    } cases[] = {{"medium", "ECDHE-ECDSA-AES128-GCM-SHA256"},
                 {"high", "ECDHE-ECDSA-AES256-GCM-SHA384"},
                 {"defaultserver", "ECDHE-RSA-AES128-SHA256"},
                 {"low", "ECDHE-ECDSA-AES128-GCM-SHA256"}};
    for (const auto& c : cases) {
        ASSERT_EQ(init(false, c.strength), 0) << c.strength;
        STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(sslcontext::gctx());
        // The list holds the TLS 1.3 suites first; they are never offered.
        std::vector<std::string> tls12;
        for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
            const SSL_CIPHER* ci = sk_SSL_CIPHER_value(list, i);
            const std::string name = SSL_CIPHER_get_name(ci);
            if (name.compare(0, 4, "TLS_") != 0) tls12.push_back(name);
        }
        ASSERT_FALSE(tls12.empty()) << c.strength;
        EXPECT_EQ(tls12[0], c.first) << c.strength;
        for (const std::string& n : tls12) EXPECT_EQ(n.find("DES"), std::string::npos) << c.strength;
        sslcontext::libterm();
    }
}

TEST_F(SslContext, LiveSettersAndTheConsistencyCheck) {
    ASSERT_EQ(init(false), 0);
    EXPECT_TRUE(sslcontext::check_global_context_struct("test"));
    EXPECT_FALSE(sslcontext::setciphers(ustring("no-such-cipher")));
    EXPECT_TRUE(sslcontext::setciphers(ustring(high)));
    sslcontext::setverify(1);
    EXPECT_TRUE(sslcontext::verify);
    sslcontext::setverify(0);
    EXPECT_FALSE(sslcontext::verify);
    EXPECT_EQ(sslcontext::setoptions(sslcontext::defaultoptionslist()) & SSL_OP_NO_TLSv1_1,
              static_cast<long>(SSL_OP_NO_TLSv1_1));
    EXPECT_TRUE(sslcontext::check_global_context_struct("after the setters"));

    // A change behind the setters' back is found once, then taken over.
    SSL_CTX_set_session_cache_mode(sslcontext::gctx(), SSL_SESS_CACHE_OFF);
    EXPECT_FALSE(sslcontext::check_global_context_struct("behind the back"));
    EXPECT_TRUE(sslcontext::check_global_context_struct("again"));
}

namespace {
int lockerrors = 0;
void countlockerrors(void*, unsigned long, const char* format, va_list ap) {
    char buf[512];
    vsnprintf(buf, sizeof buf, format, ap);
    if (std::string(buf).find("sslcontext::lock ERROR") != std::string::npos) ++lockerrors;
}
}  // namespace

TEST_F(SslContext, LockBookkeeping) {
    ASSERT_EQ(init(false), 0);
    DB->teeme.setup(countlockerrors, nullptr, nullptr);
    lockerrors = 0;
    for (int i = 0; i < 3; ++i) sslcontext::lock(CRYPTO_LOCK, 1000, __FILE__, __LINE__);
    EXPECT_EQ(lockerrors, 1);  // one line for a run of bad calls
    sslcontext::lock(CRYPTO_LOCK, 0, __FILE__, __LINE__);
    sslcontext::releaselocks();  // gives back what this thread holds
    sslcontext::lock(CRYPTO_LOCK, -1, __FILE__, __LINE__);
    EXPECT_EQ(lockerrors, 2);
    DB->teeme.setup(nullptr, nullptr, nullptr);
}
