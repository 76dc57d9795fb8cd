// Certificate files and peers' certificates: the bytes as chain.pem and as
// cert.pem with key.pem loaded into a TLS context, and as a certificate
// (PEM or DER) checked against a peer dialled by name and one dialled by
// address. Nothing may crash; bytes the library refuses are a clean error.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/net/sslcertificate.h"
#include "common/net/sslcontext.h"

namespace {

// A directory of the run's own, removed when the run ends.
char scratch[] = "/tmp/sslcertificate_fuzz.XXXXXX";

void removescratch() {
    for (const char* name : {"/chain.pem", "/cert.pem"}) unlink((std::string(scratch) + name).c_str());
    rmdir(scratch);
}

const std::string& scratchdir() {
    static const std::string dir = [] {
        if (mkdtemp(scratch) == nullptr) abort();
        atexit(removescratch);
        return std::string(scratch);
    }();
    return dir;
}

std::string writefile(const char* name, const uint8_t* data, size_t size) {
    const std::string path = scratchdir() + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    if (f != nullptr) {
        fwrite(data, 1, size, f);
        fclose(f);
    }
    return path;
}

void checkpeers(sslcontext& c, X509* cert) {
    SSL* ssl = SSL_new(c.ctx);
    if (ssl == nullptr) return;
    sslpeer named, address;
    named.address = IPADDR(tipaddr::localhost, 0);
    named.hostname = ustring("host.example.com");
    address.address = IPADDR(ustring("10.1.2.3"), 0);
    for (const sslpeer* p : {&named, &address}) {
        sslcertificate::attach_peer(ssl, p);
        sslcertificate::verify_certificate_ip(ssl, cert);
    }
    SSL_free(ssl);
    sslcertificate::convert_serial(X509_get_serialNumber(cert));
    sslcertificate::convert_time(X509_get0_notAfter(cert));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sslcontext c;
    if (c.ctx == nullptr) return 0;
    const std::string chain = writefile("chain.pem", data, size);
    c.loadTrustCerts(chain.c_str());
    const std::string cert = writefile("cert.pem", data, size);
    c.loadCert(cert.c_str(), cert.c_str());  // a PEM file may hold both
    ERR_clear_error();

    BIO* bio = BIO_new_mem_buf(data, static_cast<int>(size));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (x == nullptr) {
        const unsigned char* p = data;
        x = d2i_X509(nullptr, &p, static_cast<long>(size));
    }
    if (x != nullptr) {
        checkpeers(c, x);
        X509_free(x);
    }
    ERR_clear_error();
    return 0;
}
