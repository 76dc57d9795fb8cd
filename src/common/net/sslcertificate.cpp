#include "common/net/sslcertificate.h"

#include <arpa/inet.h>
#include <errno.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>

#include "common/files/upath.h"
#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/net/sslcontext.h"
#include "common/os/uwrapper.h"
#include "common/records/direlem.h"
#include "common/threads/mtex.h"
#include "common/threads/threadbase.h"
#include "common/threads/umutexproc.h"
#include "common/time/datetime.h"

namespace {

bool traced() { return (debug::xflag[30] & 0x2000) != 0; }

// A user message when Out exists, else a trace line; the wording is passed
// on as it stands, so that the catalogue finds its number.
#define PN_USERMSG(sev, ...)                                   \
    do {                                                       \
        if (Out != nullptr)                                    \
            Out->msg(sev, __VA_ARGS__);                        \
        else if (sev <= SEV_ERR)                               \
            DB->error(__VA_ARGS__);                            \
        else                                                   \
            DB->warn(__VA_ARGS__);                             \
    } while (0)

// A one-line name of at most 256 bytes.
ustring oneline(const X509_NAME* name) {
    if (name == nullptr) return ustring();
    char buf[256];
    X509_NAME_oneline(name, buf, sizeof buf);
    return ustring(buf);
}

// Whether a text is an IPv4 or IPv6 address (brackets allowed).
bool isipliteral(const ustring& text) {
    ustring t = text;
    if (t.first() == '[' && t.last() == ']') t = t.substr(1, t.bytelength() - 2);
    unsigned char buf[16];
    return inet_pton(AF_INET, t.tostr(), buf) == 1 || inet_pton(AF_INET6, t.tostr(), buf) == 1;
}

// The UTF-8 text of a name-entry string; false for one that cannot be read
// or holds a zero byte (a name made to read differently in C).
bool asntext(const ASN1_STRING* s, ustring& text) {
    unsigned char* out = nullptr;
    const int len = ASN1_STRING_to_UTF8(&out, s);
    if (len < 0) return false;
    const bool clean = memchr(out, 0, static_cast<size_t>(len)) == nullptr;
    if (clean) text = ustring(reinterpret_cast<const char*>(out), len);
    OPENSSL_free(out);
    return clean;
}

mtex& certlockmut() {
    static mtex m(false);
    return m;
}

}  // namespace

// ---- sslobjects ------------------------------------------------------------------

sslcertificate::sslobjects::sslobjects() : extlist(sk_X509_EXTENSION_new_null()) {}

sslcertificate::sslobjects::~sslobjects() {
    if (rsa != nullptr) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        RSA_free(rsa);
#pragma GCC diagnostic pop
    }
    if (pkey != nullptr) EVP_PKEY_free(pkey);
    if (request != nullptr) X509_REQ_free(request);
    if (subject != nullptr) X509_NAME_free(subject);
    if (extlist != nullptr) sk_X509_EXTENSION_pop_free(extlist, X509_EXTENSION_free);
    if (paramctx != nullptr) EVP_PKEY_CTX_free(paramctx);
    if (params != nullptr) EVP_PKEY_free(params);
    if (keyctx != nullptr) EVP_PKEY_CTX_free(keyctx);
    if (cert != nullptr) X509_free(cert);
    if (bio != nullptr) BIO_free_all(bio);
    if (cert_stack != nullptr) sk_X509_free(cert_stack);
}

// ---- sslcertificate ----------------------------------------------------------------

const char* const sslcertificate::BackupClientCertName = "Plenor Backup Client";
const char* const sslcertificate::ReplicateCertName = "Plenor Replication Client";

sslcertificate::sslcertificate()
    : certificate_file_name(sslcontext::getpempath() / ustring("cert.pem")),
      key_file_name(sslcontext::getpempath() / ustring("key.pem")),
      chain_file_name(sslcontext::getpempath() / ustring("chain.pem")),
      federated_file_name(sslcontext::getpempath() / ustring("federated.key")) {
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                     nullptr);
}

bool sslcertificate::has_certificates(bool check_bundle) {
    if (debug::xflag[31] & 0x10) {
        if (traced()) DB->msg("sslcertificate::has_certificates certificates are xflag disabled.");
        return false;
    }
    certlock lock;
    bool all = check_existence(certificate_file_name) == 0 && check_existence(key_file_name) == 0 &&
               check_existence(chain_file_name) == 0;
    if (check_bundle) all = all && check_existence(federated_file_name) == 0;
    return all;
}

void sslcertificate::load_certificate(SSL* ssl, bool loadchain, bool loadcert, bool verify,
                                      const ustring& alt_cert_dir) {
    if (ssl == nullptr) {
        if (traced()) DB->msg("sslcertificate::load_certificates ssl is NULL");
        return;
    }
    if (traced())
        DB->msg("sslcertificate::load_certificates loadchain=%d loadcert=%d verify=%d alt_cert_dir='%s'", loadchain,
                loadcert, verify, alt_cert_dir.tostr());
    certlock lock;
    // The chain is the context's, loaded once at start: loading it again
    // here would add to the store every connection shares.
    if ((loadchain || !alt_cert_dir.isempty()) && traced())
        DB->msg("sslcertificate::load_certificate chain comes from the context");
    if (loadcert || !alt_cert_dir.isempty()) {
        const ustring dir = sslcontext::getpempath() / alt_cert_dir;
        const ustring cert = alt_cert_dir.isempty() ? certificate_file_name : dir / ustring("cert.pem");
        const ustring key = alt_cert_dir.isempty() ? key_file_name : dir / ustring("key.pem");
        if (check_existence(cert) == 0 && check_existence(key) == 0) {
            if (traced()) DB->msg("sslcertificate::load_certificate loading '%s' '%s'", cert.tostr(), key.tostr());
            if (SSL_use_certificate_file(ssl, cert.tostr(), SSL_FILETYPE_PEM) != 1 ||
                SSL_use_PrivateKey_file(ssl, key.tostr(), SSL_FILETYPE_PEM) != 1 || SSL_check_private_key(ssl) != 1) {
                record_error(ustring("sslcertificate::load_certificate error loading keys"));
                PN_USERMSG(SEV_ERR, "SSL certificate/key not found or invalid key. '%s' '%s'", cert.tostr(),
                                                  key.tostr());
            }
        }
    }
    if (alt_cert_dir.isempty()) sslcontext::set_verify_peer(nullptr, ssl, verify);
}

void sslcertificate::remove_certificates() {
    certlock lock;
    for (const ustring* f : {&certificate_file_name, &key_file_name, &chain_file_name}) {
        if (uwrapper::uunlink(*f) != 0)
            DB->msg("sslcertificate::remove_certificates failed to remove '%s': %s", f->tostr(),
                    ustrerror(errno).tostr());
    }
}

void sslcertificate::refresh_x509_store() { sslcontext::refresh_ssl_ctx(); }

// ---- peer checks ------------------------------------------------------------------------

void sslcertificate::attach_peer(SSL* ssl, const sslpeer* peer) {
    if (ssl == nullptr) return;
    SSL_set_ex_data(ssl, sslcontext::getserveraddressindex(), const_cast<sslpeer*>(peer));
    if (peer != nullptr && !peer->hostname.isempty() && !isipliteral(peer->hostname))
        SSL_set1_host(ssl, peer->hostname.tostr());
}

int sslcertificate::verify_callback(int preverify_ok, X509_STORE_CTX* store) {
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (preverify_ok) {
        DB->msg("sslcertificate::verify_callback Certificate pre-verification suceeded");
        STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store);
        const int n = chain != nullptr ? sk_X509_num(chain) : 0;
        DB->msg("sslcertificate::verify_callback %d certificates in certificate chain", n);
        if (n == 0) return 0;
        if (traced()) {
            for (int i = 0; i < n; ++i) {
                X509* c = sk_X509_value(chain, i);
                DB->msg("sslcertificate::verify_callback verify certificate chain");
                DB->msg("verify certificate chain:: Examining certificate %d:\n    Subject:\n    %s\n    Issuer: %s\n"
                        "    Serial: %s\n",
                        i, oneline(X509_get_subject_name(c)).tostr(), oneline(X509_get_issuer_name(c)).tostr(),
                        convert_serial(X509_get_serialNumber(c)).tostr());
            }
        }
        return verify_certificate_ip(ssl, sk_X509_value(chain, 0));
    }

    X509* current = X509_STORE_CTX_get_current_cert(store);
    if (current == nullptr) DB->msg("sslcertificate::verify_callback current_cert is NULL");
    const int err = X509_STORE_CTX_get_error(store);
    const int depth = X509_STORE_CTX_get_error_depth(store);
    const char* errtext = X509_verify_cert_error_string(err);
    DB->msg("sslcertificate::verify_callback Plenor server certificate verification error %d at depth %d: %s", err,
            depth, errtext);
    switch (err) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD: {
        const bool expired = err == X509_V_ERR_CERT_HAS_EXPIRED || err == X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD;
        if (expired) {
            PN_USERMSG(SEV_ERR, "Certificate usage date is not valid.");
            DB->msg("sslcertificate::verify_callback Certificate usage date is no longer valid.");
        } else {
            PN_USERMSG(SEV_ERR, "Certificate 'from' date is not yet valid.");
            DB->msg("sslcertificate::verify_callback Certificate 'from' date is not yet valid.");
        }
        if (current != nullptr)
            PN_USERMSG(SEV_ERR, "Certificate is valid from '%s' to '%s'",
                                              convert_time(X509_get0_notBefore(current)).tostr(),
                                              convert_time(X509_get0_notAfter(current)).tostr());
        break;
    }
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY: {
        const ustring issuer = current != nullptr ? oneline(X509_get_issuer_name(current)) : ustring();
        DB->msg("sslcertificate::verify_callback issuer='%s'", issuer.tostr());
        PN_USERMSG(SEV_ERR, "Certificate issuer '%s' could not be validated.", issuer.tostr());
        break;
    }
    default:
        DB->msg("sslcertificate::verify_callback default err=%d store->error=%d", err, X509_STORE_CTX_get_error(store));
        PN_USERMSG(SEV_ERR, "Plenor server certificate verification error %d at depth %d: %s", err, depth,
                                          errtext);
        break;
    }
    return 0;
}

int sslcertificate::verify_certificate_ip(SSL* ssl, X509* cert) {
    X509_NAME* subject = cert != nullptr ? X509_get_subject_name(cert) : nullptr;
    if (subject == nullptr) {
        DB->msg("sslcertificate::verify_certificate_ip Unable to get certificate subject name");
        return 0;
    }
    DB->msg("sslcertificate::verify_certificate_ip Examining certificate:\n    Subject:\n    %s\n    Issuer: %s\n"
            "    Serial: %s\n",
            oneline(subject).tostr(), oneline(X509_get_issuer_name(cert)).tostr(),
            convert_serial(X509_get_serialNumber(cert)).tostr());

    const sslpeer* peer =
        ssl != nullptr ? static_cast<const sslpeer*>(SSL_get_ex_data(ssl, sslcontext::getserveraddressindex())) : nullptr;
    if (peer == nullptr) {
        DB->msg("sslcertificate::verify_certificate_ip Error: Unable to extract server address from SSL connection data");
        PN_USERMSG(SEV_ERR, "Unable to extract server address from SSL connection data");
        return 0;
    }
    const bool named = !peer->hostname.isempty() && !isipliteral(peer->hostname);
    const tipaddr& address = peer->address.getaddr();
    if (!named && address.isloopback()) {
        // This host's own peers: the chain alone vouches for them.
        DB->msg("sslcertificate::verify_certificate_ip loopback peer %s verified by its chain",
                address.image().tostr());
        return 1;
    }
    const ustring peername = named ? peer->hostname : address.image();

    for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
        ustring cn;
        if (!asntext(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)), cn)) continue;
        DB->msg("sslcertificate::verify_certificate_ip CN Name='%s'", cn.tostr());
        if (verify_cnname(peername, cn)) {
            DB->msg("sslcertificate::verify_certificate_ip Verified Certificate based on CN Name");
            return 1;
        }
    }

    DB->msg("sslcertificate::verify_certificate_ip CN Name field did not match Hostname - Checking SA Names");
    GENERAL_NAMES* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    bool match = false;
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names) && !match; ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
        if (gn->type == GEN_IPADD) {
            const int len = ASN1_STRING_length(gn->d.iPAddress);
            const unsigned char* raw = ASN1_STRING_get0_data(gn->d.iPAddress);
            DB->msg("sslcertificate::verify_certificate_ip rawIPAddrLen = %d", len);
            tipaddr entry;
            if (len == 4) {
                unsigned in4;
                std::memcpy(&in4, raw, 4);
                entry = tipaddr(in4);
            } else if (len == 16) {
                in6_addr in6;
                std::memcpy(&in6, raw, 16);
                entry = tipaddr(in6);
            } else {
                continue;
            }
            DB->msg("sslcertificate::verify_certificate_ip Comparing %s with %s", entry.image().tostr(),
                    address.image().tostr());
            match = entry == address;
        } else if (gn->type == GEN_DNS && named) {
            ustring dns;
            if (asntext(gn->d.dNSName, dns)) {
                DB->msg("sslcertificate::verify_certificate_ip DNS Name='%s'", dns.tostr());
                match = verify_cnname(peername, dns);
            }
        }
    }
    if (match) DB->msg("sslcertificate::verify_certificate_ip Certificate successfully verified");
    DB->msg("sslcertificate::verify_certificate_ip sk_GENERAL_NAME_pop_free called");
    if (names != nullptr) GENERAL_NAMES_free(names);
    if (match) return 1;

    if (ssl != nullptr && SSL_get_verify_mode(ssl) != SSL_VERIFY_NONE)
        PN_USERMSG(SEV_ERR, "Certificate could not be verified.");
    return 0;
}

bool sslcertificate::verify_cnname(const ustring& peername, const ustring& cnname) {
    DB->msg("sslcertificate::verify_cnname Performing CN Name validation for %s", peername.tostr());
    const int star = cnname.find(0, '*');
    if (star >= 0) {
        const int dot = cnname.find(0, '.');
        if (dot != star + 1 || cnname.find(dot + 1, '.') < 0) {
            DB->msg("sslcertificate::verify_cnname Wild-card character in invalid location - ignoring");
            return false;
        }
        DB->msg("sslcertificate::verify_cnname CN Name contains valid wild-card");
        if (isipliteral(peername)) {
            DB->msg("sslcertificate::verify_cnname Wild-card never names an address - ignoring");
            return false;
        }
    }
    if (peername.isempty()) return false;
    DB->msg("sslcertificate::verify_cnname Server Name %s", peername.tostr());
    if (star < 0) {
        if (peername == cnname) {
            DB->msg("sslcertificate::verify_cnname Server Name %s matches %s", peername.tostr(), cnname.tostr());
            return true;
        }
        return false;
    }
    const int namedot = peername.find(0, '.');
    if (namedot <= 0) {
        DB->msg("sslcertificate::verify_cnname Hostname %s must resolve to FQDN - ignoring", peername.tostr());
        return false;
    }
    const ustring prefix = star > 0 ? cnname.substr(0, static_cast<size_t>(star)) : ustring();
    const ustring suffix = cnname.substr(static_cast<size_t>(star + 1));
    const bool prefixok = prefix.isempty() || (peername.bytelength() >= prefix.bytelength() &&
                                               peername.substr(0, static_cast<size_t>(prefix.bytelength())) == prefix);
    if (prefixok && peername.substr(static_cast<size_t>(namedot)) == suffix) {
        DB->msg("sslcertificate::verify_cnname Wild-card match successful");
        return true;
    }
    DB->msg("sslcertificate::verify_cnname Wild-card match failed");
    return false;
}

// ---- helpers ------------------------------------------------------------------------------

int sslcertificate::check_existence(const ustring& filename) {
    return uwrapper::uaccess(filename, F_OK) == 0 ? 0 : -1;
}

void sslcertificate::check_and_remove_stale_certlock(unsigned seconds) {
    const ustring path = certlock::lockfilepath(sslcontext::getpempath());
    const upath p(path, upath::kind_unix);
    if (!DIRELEM::queryexists(p)) return;
    DIRELEM elem(p, false, false);
    unsigned long mtime, ctime, atime;
    if (elem.has_error() || !elem.get_ext64_times(mtime, ctime, atime)) {
        PN_USERMSG(SEV_ERR, "Unable to query certificate lock '%s' object times", path.tostr());
        return;
    }
    const long changed = static_cast<long>(unixtime(ctime));
    const long now = static_cast<long>(time(nullptr));
    if (changed <= now && now - changed <= static_cast<long>(seconds)) return;
    if (uwrapper::urmdir(path) == 0) {
        PN_USERMSG(SEV_WARN, "Removed stale certificate lock '%s'", path.tostr());
        return;
    }
    const int err = errno;
    PN_USERMSG(SEV_ERR, "Failed to remove certificate lock '%s' - %s", path.tostr(), ustrerror(err).tostr());
    if (!elem.is_directory()) PN_USERMSG(SEV_ERR, "The lock doesn't appear to be a directory");
}

void sslcertificate::record_error(const ustring& errmsg) {
    DB->msg("%s", errmsg.tostr());
    for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
        char buf[128];
        ERR_error_string_n(e, buf, sizeof buf);
        DB->msg("sslcertificate::record_error SSL error:'%s'", buf);
    }
}

ustring sslcertificate::convert_serial(const ASN1_INTEGER* serial) {
    if (serial == nullptr) return ustring();
    BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
    if (bn == nullptr) return ustring();
    char* hexed = BN_bn2hex(bn);
    const ustring res(hexed != nullptr ? hexed : "");
    OPENSSL_free(hexed);
    BN_free(bn);
    return res;
}

ustring sslcertificate::convert_time(const ASN1_TIME* t) {
    if (t == nullptr) return ustring();
    BIO* b = BIO_new(BIO_s_mem());
    if (b == nullptr) return ustring();
    ustring res;
    if (ASN1_TIME_print(b, t) == 1) {
        char* data = nullptr;
        const long len = BIO_get_mem_data(b, &data);
        res = ustring(data, static_cast<int>(len));
    }
    BIO_free(b);
    return res;
}

// ---- certlock --------------------------------------------------------------------------------

ustring certlock::lockroot("/tmp");
unsigned certlock::waitms = 60000;

ustring certlock::lockdirectory() { return lockroot / ustring(".tmp_plenor"); }

ustring certlock::lockfilepath(const ustring& pemdir) {
    const ustring flat = pemdir.replace('/', '_');
    const ustring name = flat.equal(ustring(".")) ? ustring(".certlock") : ustring(".certlock_") + flat;
    return lockdirectory() / name;
}

certlock::dirstate certlock::create_certlock_dir() {
    const ustring dir = lockdirectory();
    if (uwrapper::umkdir(dir, 01777) == 0) {
        // Ours, just made: the umask may have narrowed the mode.
        if (uwrapper::uchmod(dir, 01777) != 0) {
            DB->msg("certlock::create_certlock_dir unable to chmod '%s' %s", dir.tostr(), ustrerror(errno).tostr());
            return dir_skip;
        }
        return dir_ok;
    }
    if (errno != EEXIST) {
        DB->msg("certlock::create_certlock_dir failed to create lock directory %s", dir.tostr());
        return dir_skip;
    }
    // Someone else's directory is never changed, and is used only when it
    // is a real directory of this user's or root's: a link or a directory
    // of another user would let that user place or steal the lock file.
    struct stat st;
    if (lstat(dir.tostr(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        DB->error("certlock::create_certlock_dir lock directory %s is not a directory: refused", dir.tostr());
        return dir_refused;
    }
    if (st.st_uid != geteuid() && st.st_uid != 0) {
        DB->error("certlock::create_certlock_dir lock directory %s belongs to user %u: refused", dir.tostr(),
                  static_cast<unsigned>(st.st_uid));
        return dir_refused;
    }
    return dir_ok;
}

certlock::certlock() : locked(false), proclock(nullptr) {
    certlockmut().lock();
    locked = true;
    lockdir = lockfilepath(sslcontext::getpempath());
    DB->msg("certlock::certlock system_unix lockdir=%s", lockdir.tostr());
    const dirstate state = create_certlock_dir();
    if (state == dir_skip) return;
    if (state == dir_refused) {
        DB->msg("certlock::certlock ctor failed to acquire SSL cert lock");
        locked = false;
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitms);
    umutexproc* p = nullptr;
    for (;;) {
        if (p == nullptr) {
            p = new umutexproc;
            bool exist = false;
            if (!p->init(lockdir, exist)) break;
        }
        if (p->trylock()) {
            if (p->stillnamed()) {
                proclock = p;
                return;
            }
            // Its last holder removed the file while this one waited on it:
            // a lock on a removed file excludes nobody. Open the name anew.
            p->unlock();
            delete p;
            p = nullptr;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        if (p != nullptr) threadbase::threadsleep(20);
    }
    delete p;
    DB->msg("certlock::certlock ctor failed to acquire SSL cert lock");
    locked = false;
}

certlock::~certlock() {
    if (proclock != nullptr) {
        proclock->unlock();
        proclock->uninit();
        delete proclock;
    }
    certlockmut().unlock();
}
