// Test aid: certificates made at test time with the TLS library: an
// authority and the certificates it signs, with chosen names, alternative
// names and validity, written as PEM files.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <string>

// One key and its certificate, owned.
class testcert {
public:
    testcert() = default;
    testcert(const testcert&) = delete;
    testcert& operator=(const testcert&) = delete;
    ~testcert() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }

    // A P-384 key and a certificate for `cn`, signed by `issuer` (itself
    // when null), valid from `from` to `to` seconds after now. `sans` is a
    // subjectAltName text ("DNS:localhost,IP:127.0.0.1") or empty.
    void make(const std::string& cn, const std::string& sans, const testcert* issuer, long from, long to, bool ca) {
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
        cert = X509_new();
        X509_set_version(cert, 2);
        unsigned char serial[8];
        RAND_bytes(serial, sizeof serial);
        serial[0] &= 0x7f;
        BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
        BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
        BN_free(bn);
        X509_gmtime_adj(X509_getm_notBefore(cert), from);
        X509_gmtime_adj(X509_getm_notAfter(cert), to);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("pnoracle test"),
                                   -1, -1, 0);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                   -1, 0);
        X509* signer = issuer != nullptr ? issuer->cert : cert;
        X509_set_issuer_name(cert, X509_get_subject_name(signer));
        X509_set_pubkey(cert, key);
        X509V3_CTX ctx;
        X509V3_set_ctx(&ctx, signer, cert, nullptr, nullptr, 0);
        addext(ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
        if (ca) addext(ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
        if (!sans.empty()) addext(ctx, NID_subject_alt_name, sans.c_str());
        X509_sign(cert, issuer != nullptr ? issuer->key : key, EVP_sha256());
    }

    void writecert(const std::string& path, const char* mode = "w") const {
        FILE* f = fopen(path.c_str(), mode);
        PEM_write_X509(f, cert);
        fclose(f);
    }
    void writekey(const std::string& path) const {
        FILE* f = fopen(path.c_str(), "w");
        PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
        fclose(f);
    }

    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;

private:
    void addext(X509V3_CTX& ctx, int nid, const char* value) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
};
