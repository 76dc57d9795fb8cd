// Test aid: the socket library started with TLS and this host's own
// certificate (made at test time, for "localhost" and 127.0.0.1, signed by
// a test authority that is the only trust anchor) for a whole test
// program; plain sockets do not mind. Register it with
// testing::AddGlobalTestEnvironment.
#pragma once

#include <gtest/gtest.h>

#include "common/net/sock.h"
#include "common/net/sslcertificate.h"
#include "common/net/sslcontext.h"
#include "support/scratchdir.h"
#include "support/testpki.h"

class tlsenvironment : public testing::Environment {
public:
    void SetUp() override {
        ca.make("test authority", "", nullptr, -60, 3600, true);
        ca.writecert(dir.path("chain.pem"));
        mine.make("localhost", "DNS:localhost,IP:127.0.0.1", &ca, -60, 3600, false);
        mine.writecert(dir.path("cert.pem"));
        mine.writekey(dir.path("key.pem"));
        certlock::lockroot = ustring(dir.dir.c_str());
        ASSERT_EQ(sock::libinit(ustring("tls"), ustring(dir.dir.c_str()), ustring("medium"), false), 0);
    }
    void TearDown() override {
        sock::libterm();
        sslcontext::pempath = ustring();
        certlock::lockroot = ustring("/tmp");
    }

private:
    scratchdir dir;
    testcert ca;
    testcert mine;
};
