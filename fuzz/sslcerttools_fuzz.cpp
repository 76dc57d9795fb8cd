// Fuzz target: the certificate tools' readers of PEM text and files. The
// bytes are a certificate text to write out, a public key text, and
// cert.pem, key.pem and chain.pem for the readers, the key type, the serial
// numbers, the product-certificate test and a PKCS#12 bundle. Nothing may
// crash or prompt; whatever text was accepted reads back from its file.
#include <openssl/err.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/net/sslcertificate.h"
#include "common/net/sslcontext.h"

namespace {

char scratch[] = "/tmp/sslcerttools_fuzz.XXXXXX";

const char* const files[] = {"cert.pem", "key.pem", "chain.pem", "out.pem", "pub.pem", "out.p12"};

void removescratch() {
    for (const char* f : files) unlink((std::string(scratch) + "/" + f).c_str());
    // The certificate lock's directory (its lock files go with each hold).
    rmdir((std::string(scratch) + "/.tmp_plenor").c_str());
    rmdir(scratch);
}

const std::string& scratchdir() {
    static const std::string dir = [] {
        if (mkdtemp(scratch) == nullptr) abort();
        atexit(removescratch);
        sslcontext::pempath = ustring(scratch);
        certlock::lockroot = ustring(scratch);
        return std::string(scratch);
    }();
    return dir;
}

void put(const char* name, const uint8_t* data, size_t size) {
    FILE* f = fopen((scratchdir() + "/" + name).c_str(), "wb");
    if (f == nullptr) abort();
    fwrite(data, 1, size, f);
    fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& dir = scratchdir();
    for (const char* f : {"cert.pem", "key.pem", "chain.pem"}) put(f, data, size);
    for (const char* f : {"out.pem", "pub.pem", "out.p12"}) unlink((dir + "/" + f).c_str());
    const ustring text(reinterpret_cast<const char*>(data), static_cast<int>(size));

    sslcertificate sc;
    const ustring out = ustring(dir.c_str()) / ustring("out.pem");
    if (sc.write_certificate(text, out) && access(out.tostr(), F_OK) == 0) {
        X509* first = sc.load_certificate(out);
        if (first == nullptr) abort();
        X509_free(first);
    }
    sc.write_public_key(text, ustring(dir.c_str()) / ustring("pub.pem"));
    EVP_PKEY_free(sc.load_key(sc.key_file_name, false));
    EVP_PKEY_free(sc.load_public_key(sc.key_file_name));
    sc.get_certificate_key_type(sc.key_file_name);
    ustring root, cert;
    sc.get_serial_numbers(root, cert);
    sc.is_pn_certificate();
    sc.write_pkcs12(sc.certificate_file_name, sc.key_file_name, sc.chain_file_name,
                    ustring(dir.c_str()) / ustring("out.p12"));
    ERR_clear_error();
    return 0;
}
