// Certificate tools: keys of each type, signing requests for this host
// (the resolver stood in for), PEM writers and readers with the modes they
// leave, PKCS#12 bundles, serials, key types and the product's client
// certificates. Results are read back through the library and, for the
// signing request, checked by the openssl command.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/net/sslcertificate.h"
#include "common/net/sslcontext.h"
#include "support/outcapture.h"
#include "support/scratchdir.h"
#include "support/testpki.h"
#include "support/tracecapture.h"

namespace {

struct pkeyfree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using keyptr = std::unique_ptr<EVP_PKEY, pkeyfree>;
struct x509free {
    void operator()(X509* c) const { X509_free(c); }
};
using certptr = std::unique_ptr<X509, x509free>;

bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

unsigned modeof(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
}

// Every certificate of a PEM file.
std::vector<certptr> readcerts(const std::string& path) {
    std::vector<certptr> res;
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) return res;
    while (X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr)) res.emplace_back(x);
    fclose(f);
    ERR_clear_error();
    return res;
}

std::string pemof(const testcert& c) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, c.cert);
    char* data = nullptr;
    const long len = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<size_t>(len));
    BIO_free(b);
    return s;
}

// The resolver as create_csr sees it, set by each test.
ustring fakename;
std::vector<std::string> fakeaddresses;
void fakehost(ustring& name, stringlist& addresses) {
    name = fakename;
    for (const std::string& a : fakeaddresses) addresses.push_back(ustring(a.c_str()));
}

// A PEM directory and lock directory of the test's own; the resolver is
// stood in for.
class CertTools : public testing::Test {
protected:
    void SetUp() override {
        sslcontext::pempath = dir.upath("pem");
        mkdir(dir.path("pem").c_str(), 0755);
        certlock::lockroot = dir.upath("");
        fakename = ustring("host.example.com");
        fakeaddresses = {"192.0.2.7"};
        sslcertificate::hostlookup = fakehost;
    }
    void TearDown() override {
        sslcertificate::hostlookup = sslcertificate::resolvehost;
        sslcontext::pempath = ustring();
        certlock::lockroot = ustring("/tmp");
    }
    std::string pem(const std::string& name) const { return dir.path("pem/" + name); }

    scratchdir dir;
};

stringlist list(std::initializer_list<const char*> items) {
    stringlist l;
    for (const char* i : items) l.push_back(ustring(i));
    return l;
}

}  // namespace

TEST_F(CertTools, GeneratedKeysOfEachType) {
    sslcertificate sc;
    struct row {
        const char* type;
        int id;
        int bits;
    };
    for (const row& r : {row{"ECDSA", EVP_PKEY_EC, 384}, row{"Rsa", EVP_PKEY_RSA, 3072},
                         row{"DSA", EVP_PKEY_DSA, 2048}}) {
        const keyptr k(sc.generate_key(ustring(r.type)));
        ASSERT_NE(k, nullptr) << r.type;
        EXPECT_EQ(EVP_PKEY_get_base_id(k.get()), r.id) << r.type;
        EXPECT_EQ(EVP_PKEY_get_bits(k.get()), r.bits) << r.type;
        if (r.id == EVP_PKEY_EC) {
            char group[64] = "";
            EVP_PKEY_get_group_name(k.get(), group, sizeof group, nullptr);
            EXPECT_STREQ(group, "secp384r1");
        }
    }
    tracecapture t;
    EXPECT_EQ(sc.generate_key(ustring("ed25519")), nullptr);
    EXPECT_TRUE(t.has("sslcertificate::generate_key unsupported key type 'ed25519'"));
}

TEST_F(CertTools, SigningRequestForThisHost) {
    sslcertificate sc;
    const std::string keypem = "key that matches cert.pem\n";
    dir.put("pem/key.pem", keypem);
    const ustring path = dir.upath("csr");
    mkdir(dir.path("csr").c_str(), 0755);
    ASSERT_TRUE(sc.create_csr(path, ustring("ecdsa"), ustring(""), list({"10.1.2.3", "2001:db8::1"})));

    FILE* f = fopen(dir.path("csr/pnclient.csr").c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509_REQ* req = PEM_read_X509_REQ(f, nullptr, nullptr, nullptr);
    fclose(f);
    ASSERT_NE(req, nullptr);
    const keyptr key(sc.load_key(dir.upath("csr/pnclient.key"), false));
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(X509_REQ_verify(req, key.get()), 1);  // signed by the key written beside it
    EXPECT_EQ(X509_REQ_get_signature_nid(req), NID_ecdsa_with_SHA512);

    // The subject: the maker's five entries, then both common names.
    char line[512];
    X509_NAME_oneline(X509_REQ_get_subject_name(req), line, sizeof line);
    EXPECT_EQ(std::string(line), std::string("/C=ZZ/ST=None/L=None/O=Plenor/OU=Plenor Client/CN=host.example.com/CN=") +
                                     sslcertificate::BackupClientCertName);

    // One alternative-name extension with every address and the name.
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
    ASSERT_NE(exts, nullptr);
    ASSERT_EQ(sk_X509_EXTENSION_num(exts), 1);
    GENERAL_NAMES* names = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
    ASSERT_NE(names, nullptr);
    std::vector<std::string> seen;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
        if (gn->type == GEN_IPADD) {
            const int len = ASN1_STRING_length(gn->d.iPAddress);
            char t[INET6_ADDRSTRLEN] = "";
            inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(gn->d.iPAddress), t, sizeof t);
            seen.push_back(std::string("IP:") + t);
        } else if (gn->type == GEN_DNS) {
            seen.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                                                static_cast<size_t>(ASN1_STRING_length(gn->d.dNSName))));
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"IP:192.0.2.7", "IP:10.1.2.3", "IP:2001:db8::1",
                                              "DNS:host.example.com"}));
    GENERAL_NAMES_free(names);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    X509_REQ_free(req);

    EXPECT_EQ(modeof(dir.path("csr/pnclient.key")), 0600u);
    EXPECT_EQ(dir.get("pem/key.pem"), keypem);  // the key in use is left alone
    const std::string check = "openssl req -in " + dir.path("csr/pnclient.csr") + " -noout -verify 2>&1";
    FILE* p = popen(check.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char out[256] = "";
    const size_t n = fread(out, 1, sizeof out - 1, p);
    out[n] = 0;
    EXPECT_EQ(pclose(p), 0) << out;
    EXPECT_NE(std::string(out).find("verify OK"), std::string::npos) << out;
}

TEST_F(CertTools, SigningRequestDigestsAndTag) {
    sslcertificate sc;
    fakename = ustring();  // no canonical name: no DNS entry, a warning
    outcapture out;
    ASSERT_TRUE(sc.create_csr(dir.upath(""), ustring("DSA"), ustring("Replica Tag"), stringlist()));
    EXPECT_TRUE(out.has("No DNS name found for the signing request."));
    FILE* f = fopen(dir.path("pnclient.csr").c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509_REQ* req = PEM_read_X509_REQ(f, nullptr, nullptr, nullptr);
    fclose(f);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(X509_REQ_get_signature_nid(req), NID_dsaWithSHA1);
    char line[512];
    X509_NAME_oneline(X509_REQ_get_subject_name(req), line, sizeof line);
    EXPECT_EQ(std::string(line), "/C=ZZ/ST=None/L=None/O=Plenor/OU=Plenor Client/CN=Replica Tag");
    X509_REQ_free(req);
    EXPECT_EQ(sc.get_certificate_key_type(dir.upath("pnclient.key")), ustring("dsa"));
}

TEST_F(CertTools, SigningRequestRefusals) {
    sslcertificate sc;
    const ustring path = dir.upath("");
    struct row {
        const char* name;
        std::vector<std::string> hostaddresses;
        stringlist additional;
        const char* keytype;
        const char* message;  // shown to the user, or traced
    };
    const row rows[] = {
        {"no address at all", {}, stringlist(), "ecdsa", "No IP addresses found for the signing request."},
        {"a list smuggled in as one address", {"192.0.2.7"}, list({"10.0.0.1,DNS:evil.example.com"}), "ecdsa",
         "sslcertificate::create_csr error creating additional IP Address('10.0.0.1,DNS:evil.example.com') "
         "subjectAltName extension"},
        {"a name as an address", {}, list({"evil.example.com"}), "ecdsa",
         "error creating additional IP Address('evil.example.com')"},
        {"unknown key type", {"192.0.2.7"}, stringlist(), "ed448",
         "sslcertificate::create_csr error creating EVP_PKEY for keytype='ed448'"},
    };
    for (const row& r : rows) {
        fakeaddresses = r.hostaddresses;
        outcapture out;
        tracecapture t;
        EXPECT_FALSE(sc.create_csr(path, ustring(r.keytype), ustring(""), r.additional)) << r.name;
        EXPECT_TRUE(out.has(r.message) || t.has(r.message)) << r.name;
        EXPECT_FALSE(exists(dir.path("pnclient.csr"))) << r.name;
        EXPECT_FALSE(exists(dir.path("pnclient.key"))) << r.name;
    }
    tracecapture t;
    EXPECT_FALSE(sc.create_csr(dir.upath("missing"), ustring("ecdsa"), ustring(""), stringlist()));
    EXPECT_TRUE(t.has("sslcertificate::create_csr certificate path '" + dir.path("missing") + "' does not exist"));
    EXPECT_FALSE(sc.create_csr(ustring(""), ustring("ecdsa"), ustring(""), stringlist()));
    EXPECT_TRUE(t.has("sslcertificate::create_csr certificate path parameter is empty"));
}

TEST_F(CertTools, CertificateTexts) {
    sslcertificate sc;
    testcert a, b, c;
    a.make("a", "", nullptr, -60, 3600, true);
    b.make("b", "", &a, -60, 3600, false);
    c.make("c", "", &a, -60, 3600, false);
    const std::string file = dir.path("certs.pem");

    ASSERT_TRUE(sc.write_certificate(ustring((pemof(a) + "\n" + pemof(b) + pemof(c)).c_str()), ustring(file.c_str())));
    std::vector<certptr> back = readcerts(file);
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(X509_cmp(back[0].get(), a.cert), 0);
    EXPECT_EQ(X509_cmp(back[1].get(), b.cert), 0);
    EXPECT_EQ(X509_cmp(back[2].get(), c.cert), 0);
    EXPECT_EQ(modeof(file), 0644u);

    // Written again: replaced, not appended to.
    ASSERT_TRUE(sc.write_certificate(ustring(pemof(c).c_str()), ustring(file.c_str())));
    EXPECT_EQ(readcerts(file).size(), 1u);

    dir.put("untouched.pem", "old");
    EXPECT_TRUE(sc.write_certificate(ustring("no certificate here\n"), dir.upath("untouched.pem")));
    EXPECT_EQ(dir.get("untouched.pem"), "old");
    EXPECT_FALSE(sc.write_certificate(ustring(""), dir.upath("untouched.pem")));
    EXPECT_FALSE(sc.write_certificate(ustring(pemof(a).c_str()), ustring("")));
    const std::string broken = "-----BEGIN CERTIFICATE-----\nnot base64 at all!\n-----END CERTIFICATE-----\n";
    EXPECT_FALSE(sc.write_certificate(ustring(broken.c_str()), dir.upath("broken.pem")));
    EXPECT_FALSE(sc.write_certificate(nullptr, dir.upath("x.pem"), "w"));
    EXPECT_FALSE(exists(dir.path("x.pem")));

    // A directory the file cannot be made in.
    tracecapture t;
    EXPECT_FALSE(sslcertificate::write_certificate(a.cert, dir.upath("no/such/dir.pem"), "w"));
    EXPECT_TRUE(t.has("sslcertificate::write_certificate error creating certificate file '" +
                      dir.path("no/such/dir.pem") + "'"));

    ASSERT_TRUE(sc.save_certificate(ustring(pemof(a).c_str()), true));
    ASSERT_TRUE(sc.save_certificate(ustring(pemof(b).c_str()), false));
    ustring rootserial, certserial;
    sc.get_serial_numbers(rootserial, certserial);
    EXPECT_EQ(rootserial, sslcertificate::convert_serial(X509_get_serialNumber(a.cert)));
    EXPECT_EQ(certserial, sslcertificate::convert_serial(X509_get_serialNumber(b.cert)));
    EXPECT_FALSE(certserial.isempty());
    EXPECT_TRUE(sc.get_serial(dir.upath("missing.pem")).isempty());
    const certptr loaded(sc.load_certificate(ustring(pem("cert.pem").c_str())));
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(X509_cmp(loaded.get(), b.cert), 0);
    EXPECT_EQ(sc.load_certificate(ustring("")), nullptr);
}

TEST_F(CertTools, KeyFilesAndTheirModes) {
    sslcertificate sc;
    testcert a;
    a.make("a", "", nullptr, -60, 3600, true);
    const std::string keyfile = dir.path("k.pem");
    dir.put("k.pem", "an older, wider file");
    chmod(keyfile.c_str(), 0644);
    ASSERT_TRUE(sslcertificate::write_key(a.key, ustring(keyfile.c_str())));
    EXPECT_EQ(modeof(keyfile), 0600u);
    const keyptr k(sc.load_key(ustring(keyfile.c_str()), false));
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(k.get(), a.key), 1);
    EXPECT_EQ(sc.get_certificate_key_type(ustring(keyfile.c_str())), ustring("ecdsa"));
    EXPECT_NE(dir.get("k.pem").find("-----BEGIN PRIVATE KEY-----"), std::string::npos);  // PKCS#8

    ASSERT_TRUE(sc.write_public_key(a.key, dir.upath("pub.pem")));
    EXPECT_EQ(modeof(dir.path("pub.pem")), 0644u);
    const keyptr pub(sc.load_public_key(dir.upath("pub.pem")));
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(pub.get(), a.key), 1);
    EXPECT_EQ(sc.load_key(dir.upath("pub.pem"), false), nullptr);  // no private key in it
    EXPECT_TRUE(sc.get_certificate_key_type(dir.upath("pub.pem")).isempty());

    ASSERT_TRUE(sc.write_public_key(ustring(dir.get("pub.pem").c_str()), dir.upath("pub2.pem")));
    EXPECT_EQ(dir.get("pub2.pem"), dir.get("pub.pem"));
    EXPECT_FALSE(sc.write_public_key(ustring("not a key"), dir.upath("pub3.pem")));
    EXPECT_FALSE(sc.write_public_key(ustring(""), dir.upath("pub3.pem")));
    EXPECT_FALSE(exists(dir.path("pub3.pem")));
    EXPECT_FALSE(sslcertificate::write_key(nullptr, dir.upath("k2.pem")));
    EXPECT_FALSE(sslcertificate::write_key(a.key, ustring("")));

    // An encrypted key is refused, never prompted for.
    FILE* f = fopen(dir.path("enc.pem").c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_PrivateKey(f, a.key, EVP_aes_256_cbc(), reinterpret_cast<const unsigned char*>("secret"), 6, nullptr,
                         nullptr);
    fclose(f);
    EXPECT_EQ(sc.load_key(dir.upath("enc.pem"), false), nullptr);
}

TEST_F(CertTools, WritersNeedTheLock) {
    // A lock directory that is a link is refused: nothing may be written.
    symlink(dir.path("pem").c_str(), dir.path(".tmp_plenor").c_str());
    testcert a;
    a.make("a", "", nullptr, -60, 3600, true);
    EXPECT_FALSE(sslcertificate::write_key(a.key, dir.upath("k.pem")));
    EXPECT_FALSE(sslcertificate::write_certificate(a.cert, dir.upath("c.pem"), "w"));
    EXPECT_FALSE(exists(dir.path("k.pem")));
    EXPECT_FALSE(exists(dir.path("c.pem")));
}

TEST_F(CertTools, Pkcs12Bundles) {
    sslcertificate sc;
    testcert ca, leaf;
    ca.make("authority", "", nullptr, -60, 3600, true);
    leaf.make("leaf", "", &ca, -60, 3600, false);
    leaf.writecert(pem("cert.pem"));
    leaf.writekey(pem("key.pem"));
    ca.writecert(pem("chain.pem"));
    dir.put("empty.pem", "");
    const ustring out = dir.upath("bundle.p12");

    tracecapture t;
    sc.write_pkcs12(sc.certificate_file_name, sc.key_file_name, dir.upath("empty.pem"), out);
    EXPECT_TRUE(t.has("sslcertificate::write_pkcs12 no certificates found in '" + dir.path("empty.pem") + "'"));
    EXPECT_FALSE(exists(dir.path("bundle.p12")));
    sc.write_pkcs12(sc.certificate_file_name, ustring(""), sc.chain_file_name, out);
    EXPECT_TRUE(t.has("sslcertificate::write_pkcs12 private key file parameter is empty"));
    sc.write_pkcs12(sc.chain_file_name, sc.chain_file_name, sc.chain_file_name, out);
    EXPECT_TRUE(t.has("sslcertificate::write_pkcs12 bad private key"));
    EXPECT_FALSE(exists(dir.path("bundle.p12")));

    sc.write_pkcs12(sc.certificate_file_name, sc.key_file_name, sc.chain_file_name, out);
    ASSERT_TRUE(exists(dir.path("bundle.p12")));
    EXPECT_EQ(modeof(dir.path("bundle.p12")), 0600u);
    FILE* f = fopen(dir.path("bundle.p12").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    PKCS12* p12 = d2i_PKCS12_fp(f, nullptr);
    fclose(f);
    ASSERT_NE(p12, nullptr);
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* chain = nullptr;
    ASSERT_EQ(PKCS12_parse(p12, nullptr, &key, &cert, &chain), 1);
    EXPECT_EQ(EVP_PKEY_eq(key, leaf.key), 1);
    EXPECT_EQ(X509_cmp(cert, leaf.cert), 0);
    ASSERT_EQ(sk_X509_num(chain), 1);
    EXPECT_EQ(X509_cmp(sk_X509_value(chain, 0), ca.cert), 0);
    int len = 0;
    const unsigned char* alias = X509_alias_get0(cert, &len);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(alias), static_cast<size_t>(len)), "Plenor Trusted Client");
    EVP_PKEY_free(key);
    X509_free(cert);
    sk_X509_pop_free(chain, X509_free);
    PKCS12_free(p12);
}

TEST_F(CertTools, ProductClientCertificates) {
    sslcertificate sc;
    EXPECT_FALSE(sc.is_pn_certificate());  // no cert.pem
    const std::string replicate = ustring(sslcertificate::ReplicateCertName).upper().tostr();
    struct row {
        std::string cn;
        bool product;
    };
    for (const row& r : {row{sslcertificate::BackupClientCertName, true}, row{replicate, true},
                         row{"host.example.com", false}}) {
        testcert c;
        c.make(r.cn, "", nullptr, -60, 3600, false);
        c.writecert(pem("cert.pem"));
        EXPECT_EQ(sc.is_pn_certificate(), r.product) << r.cn;
    }
}
