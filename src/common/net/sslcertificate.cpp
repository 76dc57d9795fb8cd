/*
 * Manages this program's client certificate, key and chain files in the PEM directory, and checks
 * the certificate a TLS peer presents. Any access to those files goes through certlock, which
 * holds a process-wide mutex and, when it can, a per-directory lock file under a shared temporary
 * directory. For verification, attach_peer stores the peer on the SSL. verify_callback then
 * reports OpenSSL's errors or passes the leaf to verify_certificate_ip, which matches its CN and
 * subjectAltName entries against that peer through verify_cnname. create_csr builds a key with
 * generate_key and a signing request with fixed subject entries, host names and address SANs, then
 * writes both through writefile, which deletes a file whose write failed.
 */
#include "common/net/sslcertificate.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>

#include "common/files/upath.h"
#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/net/netsys.h"
#include "common/net/sslcontext.h"
#include "common/os/uwrapper.h"
#include "common/records/direlem.h"
#include "common/threads/mtex.h"
#include "common/threads/threadbase.h"
#include "common/threads/umutexproc.h"
#include "common/time/datetime.h"

namespace {

// One bit of the debug flag table gates the verbose traces; it is read on every call, so changing
// the flag takes effect at once.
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
    // X509_NAME_oneline writes at most sizeof buf bytes including the terminator, so a longer name
    // is cut short instead of overrunning the buffer.
    X509_NAME_oneline(name, buf, sizeof buf);
    return ustring(buf);
}

// Whether a text is an IPv4 or IPv6 address (brackets allowed).
bool isipliteral(const ustring& text) {
    ustring t = text;
    // Only a text that both starts and ends with a bracket loses them: a 5-byte bracketed text
    // keeps its bytes 1 to 3, while a lone leading bracket stays and makes both parses fail.
    if (t.first() == '[' && t.last() == ']') t = t.substr(1, t.bytelength() - 2);
    unsigned char buf[16];
    // inet_pton returns 1 only for a whole valid address, so any host name gives false under both
    // families; the 16-byte buffer fits the larger IPv6 result.
    return inet_pton(AF_INET, t.tostr(), buf) == 1 || inet_pton(AF_INET6, t.tostr(), buf) == 1;
}

// The UTF-8 text of a name-entry string; false for one that cannot be read
// or holds a zero byte (a name made to read differently in C).
bool asntext(const ASN1_STRING* s, ustring& text) {
    unsigned char* out = nullptr;
    // On success `out` is a new buffer of len bytes that this function owns; a negative len means
    // the string could not be converted.
    const int len = ASN1_STRING_to_UTF8(&out, s);
    if (len < 0) return false;
    const bool clean = memchr(out, 0, static_cast<size_t>(len)) == nullptr;
    if (clean) text = ustring(reinterpret_cast<const char*>(out), len);
    // The converted buffer is freed whether or not it was accepted; only the ustring copy leaves
    // the function.
    OPENSSL_free(out);
    return clean;
}

// A function-local static is built on first use, so a certlock made during static initialisation
// still finds it; every certlock in the process shares this one mutex.
mtex& certlockmut() {
    static mtex m(false);
    return m;
}

}  // namespace

// ---- sslobjects ------------------------------------------------------------------

sslcertificate::sslobjects::sslobjects() : extlist(sk_X509_EXTENSION_new_null()) {}

// Each handle that is set is freed here, so a method that returns a handle to its caller must keep
// it out of these members; load_certificate and generate_key return theirs from locals for that
// reason.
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
    // sk_X509_free releases the list alone, not the certificates in it; write_pkcs12 frees those
    // itself.
    if (cert_stack != nullptr) sk_X509_free(cert_stack);
}

// ---- sslcertificate ----------------------------------------------------------------

const char* const sslcertificate::BackupClientCertName = "Plenor Backup Client";
// These two names are the common names is_pn_certificate accepts; create_csr uses
// BackupClientCertName as the second CN when no tag is given.
const char* const sslcertificate::ReplicateCertName = "Plenor Replication Client";

// All four paths are computed once from sslcontext::getpempath() at construction and kept as
// values in the members.
sslcertificate::sslcertificate()
    : certificate_file_name(sslcontext::getpempath() / ustring("cert.pem")),
      key_file_name(sslcontext::getpempath() / ustring("key.pem")),
      chain_file_name(sslcontext::getpempath() / ustring("chain.pem")),
      federated_file_name(sslcontext::getpempath() / ustring("federated.key")) {
    // The system OpenSSL configuration file is not loaded, and the error strings are, so that
    // record_error prints readable text rather than bare codes.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                     nullptr);
}

// Returns true only when cert.pem, key.pem and chain.pem all exist, plus federated.key when
// check_bundle is set; only existence is tested, never contents, and the debug flag bit forces
// false.
bool sslcertificate::has_certificates(bool check_bundle) {
    if (debug::xflag[31] & 0x10) {
        if (traced()) DB->msg("sslcertificate::has_certificates certificates are xflag disabled.");
        return false;
    }
    // Existence is tested under the same lock that writefile holds while it creates or truncates a
    // file.
    certlock lock;
    bool all = check_existence(certificate_file_name) == 0 && check_existence(key_file_name) == 0 &&
               check_existence(chain_file_name) == 0;
    if (check_bundle) all = all && check_existence(federated_file_name) == 0;
    return all;
}

// Loads this side's certificate and key into one connection; alt_cert_dir names a subdirectory of
// the PEM directory, so "repl" reads getpempath()/repl/cert.pem and key.pem. When either file is
// missing nothing is loaded and no message is given; a bad pair is reported but does not stop the
// connection.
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
        // Also computed when alt_cert_dir is empty, but then unused, as the member paths are
        // chosen instead.
        const ustring dir = sslcontext::getpempath() / alt_cert_dir;
        const ustring cert = alt_cert_dir.isempty() ? certificate_file_name : dir / ustring("cert.pem");
        const ustring key = alt_cert_dir.isempty() ? key_file_name : dir / ustring("key.pem");
        if (check_existence(cert) == 0 && check_existence(key) == 0) {
            if (traced()) DB->msg("sslcertificate::load_certificate loading '%s' '%s'", cert.tostr(), key.tostr());
            // Certificate first, then key, then the check that the key belongs to the certificate;
            // the || chain stops at the first failure, so the queued OpenSSL errors describe that
            // step.
            if (SSL_use_certificate_file(ssl, cert.tostr(), SSL_FILETYPE_PEM) != 1 ||
                SSL_use_PrivateKey_file(ssl, key.tostr(), SSL_FILETYPE_PEM) != 1 || SSL_check_private_key(ssl) != 1) {
                record_error(ustring("sslcertificate::load_certificate error loading keys"));
                PN_USERMSG(SEV_ERR, "SSL certificate/key not found or invalid key. '%s' '%s'", cert.tostr(),
                                                  key.tostr());
            }
        }
    }
    // The verify mode is set from `verify` only for the default directory; with an alternate
    // directory the SSL's mode is left as it is.
    if (alt_cert_dir.isempty()) sslcontext::set_verify_peer(nullptr, ssl, verify);
}

void sslcertificate::remove_certificates() {
    certlock lock;
    // Removes cert.pem, key.pem and chain.pem but never federated.key; each removal is tried even
    // after one fails, and failures are only traced.
    for (const ustring* f : {&certificate_file_name, &key_file_name, &chain_file_name}) {
        if (uwrapper::uunlink(*f) != 0)
            DB->msg("sslcertificate::remove_certificates failed to remove '%s': %s", f->tostr(),
                    ustrerror(errno).tostr());
    }
}

// Rebuilding the shared store is the context's work; this object keeps no store of its own.
void sslcertificate::refresh_x509_store() { sslcontext::refresh_ssl_ctx(); }

// ---- peer checks ------------------------------------------------------------------------

void sslcertificate::attach_peer(SSL* ssl, const sslpeer* peer) {
    if (ssl == nullptr) return;
    // Only the pointer is stored, under the same index verify_certificate_ip reads, so the peer
    // must stay alive until the handshake ends.
    SSL_set_ex_data(ssl, sslcontext::getserveraddressindex(), const_cast<sslpeer*>(peer));
    // SSL_set1_host adds the host name to OpenSSL's own check; an empty name or an address literal
    // gets no such check and is matched by address in verify_certificate_ip.
    if (peer != nullptr && !peer->hostname.isempty() && !isipliteral(peer->hostname))
        SSL_set1_host(ssl, peer->hostname.tostr());
}

// OpenSSL calls this for each certificate it checks, with preverify_ok telling whether that step
// passed; returning 0 fails the handshake and 1 lets it continue. On success the leaf, element 0
// of the chain, is matched against the peer at every call, whatever depth is being checked.
int sslcertificate::verify_callback(int preverify_ok, X509_STORE_CTX* store) {
    // The connection is found through the store's well-known ex-data index, which OpenSSL sets
    // during the handshake.
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (preverify_ok) {
        DB->msg("sslcertificate::verify_callback Certificate pre-verification suceeded");
        STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store);
        const int n = chain != nullptr ? sk_X509_num(chain) : 0;
        DB->msg("sslcertificate::verify_callback %d certificates in certificate chain", n);
        // An empty or absent chain is refused even though pre-verification passed.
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
        // The result of the host and address match becomes the result of this step.
        return verify_certificate_ip(ssl, sk_X509_value(chain, 0));
    }

    // The current certificate can be absent on some errors, so every later use of it is guarded.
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
        // CERT_HAS_EXPIRED or a bad notAfter field gives the "usage date" message;
        // CERT_NOT_YET_VALID or a bad notBefore field gives the "from" message; both then print
        // the validity range when the certificate is known.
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
        // The three issuer errors all report the issuer of the certificate being checked, or an
        // empty name when it is unknown.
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
    // Every failure path returns 0, so the cases differ only in the messages they leave.
    return 0;
}

// Accepts the leaf in this order: a loopback peer with no host name; any readable CN that
// verify_cnname matches; an IP subjectAltName equal to the peer address; or, only for a named
// peer, a DNS subjectAltName that verify_cnname matches. Returns 1 on a match and 0 otherwise.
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
    // A peer counts as named only when its host name is set and is not an address literal, so a
    // host name written as an IPv6 literal in brackets is still matched by address.
    const bool named = !peer->hostname.isempty() && !isipliteral(peer->hostname);
    const tipaddr& address = peer->address.getaddr();
    // A named peer is never let through by the loopback rule, even when its address is loopback.
    if (!named && address.isloopback()) {
        // This host's own peers: the chain alone vouches for them.
        DB->msg("sslcertificate::verify_certificate_ip loopback peer %s verified by its chain",
                address.image().tostr());
        return 1;
    }
    // The name compared is the host name for a named peer, else the text form of its address, so a
    // CN written as an address can still match an unnamed peer.
    const ustring peername = named ? peer->hostname : address.image();

    // Index -1 starts the search at the first entry; each later call continues after i, so every
    // CN entry is tried, not only the first.
    for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
        ustring cn;
        // A CN that cannot be converted or holds a zero byte is skipped, not treated as a failure.
        if (!asntext(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)), cn)) continue;
        DB->msg("sslcertificate::verify_certificate_ip CN Name='%s'", cn.tostr());
        if (verify_cnname(peername, cn)) {
            DB->msg("sslcertificate::verify_certificate_ip Verified Certificate based on CN Name");
            return 1;
        }
    }

    DB->msg("sslcertificate::verify_certificate_ip CN Name field did not match Hostname - Checking SA Names");
    // X509_get_ext_d2i returns a decoded copy that this function must free; null when the
    // certificate has no subjectAltName.
    GENERAL_NAMES* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    bool match = false;
    // The loop stops at the first matching entry, so a later entry can never turn match back to
    // false.
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names) && !match; ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
        // IP entries are compared with the peer address even for a named peer; only DNS entries
        // depend on `named`.
        if (gn->type == GEN_IPADD) {
            const int len = ASN1_STRING_length(gn->d.iPAddress);
            const unsigned char* raw = ASN1_STRING_get0_data(gn->d.iPAddress);
            DB->msg("sslcertificate::verify_certificate_ip rawIPAddrLen = %d", len);
            tipaddr entry;
            // A 4-byte entry is IPv4 and a 16-byte one IPv6, both copied raw in network order; any
            // other length is skipped.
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
                // DNS entries pass through verify_cnname, so the same wildcard rules as for CNs
                // apply to them.
                match = verify_cnname(peername, dns);
            }
        }
    }
    if (match) DB->msg("sslcertificate::verify_certificate_ip Certificate successfully verified");
    DB->msg("sslcertificate::verify_certificate_ip sk_GENERAL_NAME_pop_free called");
    // Freed before the result is returned, on both the matching and the failing path.
    if (names != nullptr) GENERAL_NAMES_free(names);
    if (match) return 1;

    // No user message when the connection does not require verification; OpenSSL then ignores this
    // failure anyway.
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
        // An address literal never matches a wildcard name, whatever its dots.
        if (isipliteral(peername)) {
            DB->msg("sslcertificate::verify_cnname Wild-card never names an address - ignoring");
            return false;
        }
    }
    // An empty peer name never matches, with or without a wildcard.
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
    // Example: the peer "db1" has no dot, so namedot is negative and a wildcard cannot match it; a
    // name that starts with a dot is refused the same way.
    if (namedot <= 0) {
        DB->msg("sslcertificate::verify_cnname Hostname %s must resolve to FQDN - ignoring", peername.tostr());
        return false;
    }
    // For "f*.example.com", star is 1, so prefix is "f" and suffix is ".example.com".
    const ustring prefix = star > 0 ? cnname.substr(0, static_cast<size_t>(star)) : ustring();
    const ustring suffix = cnname.substr(static_cast<size_t>(star + 1));
    const bool prefixok = prefix.isempty() || (peername.bytelength() >= prefix.bytelength() &&
                                               peername.substr(0, static_cast<size_t>(prefix.bytelength())) == prefix);
    // The wildcard covers exactly one label: for "*.example.com", "db1.example.com" gives
    // ".example.com" from its first dot and matches, while "a.b.example.com" gives
    // ".b.example.com" and fails.
    if (prefixok && peername.substr(static_cast<size_t>(namedot)) == suffix) {
        DB->msg("sslcertificate::verify_cnname Wild-card match successful");
        return true;
    }
    DB->msg("sslcertificate::verify_cnname Wild-card match failed");
    return false;
}

// ---- helpers ------------------------------------------------------------------------------

int sslcertificate::check_existence(const ustring& filename) {
    // F_OK tests existence only, not whether the file can be read; any failure, whatever errno,
    // maps to -1.
    return uwrapper::uaccess(filename, F_OK) == 0 ? 0 : -1;
}

// Removes the certificate lock of the current PEM directory when its change time is more than
// `seconds` old, or lies in the future; with seconds 300, a lock changed 400 seconds ago is
// removed. Removal uses rmdir, so anything but an empty directory remains and is reported.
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
    // Only a change time at or before now can keep the lock, so a clock set back makes it stale at
    // once.
    if (changed <= now && now - changed <= static_cast<long>(seconds)) return;
    if (uwrapper::urmdir(path) == 0) {
        PN_USERMSG(SEV_WARN, "Removed stale certificate lock '%s'", path.tostr());
        return;
    }
    const int err = errno;
    PN_USERMSG(SEV_ERR, "Failed to remove certificate lock '%s' - %s", path.tostr(), ustrerror(err).tostr());
    if (!elem.is_directory()) PN_USERMSG(SEV_ERR, "The lock doesn't appear to be a directory");
}

// Drains this thread's whole OpenSSL error queue, so the next failure traces only its own errors;
// each entry is cut to 127 characters.
void sslcertificate::record_error(const ustring& errmsg) {
    DB->msg("%s", errmsg.tostr());
    for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
        char buf[128];
        ERR_error_string_n(e, buf, sizeof buf);
        DB->msg("sslcertificate::record_error SSL error:'%s'", buf);
    }
}

// Returns the serial as BN_bn2hex text, uppercase hex with a leading '-' when negative: a serial
// of 4096 gives "1000". Returns empty for a null serial or a failed conversion.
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

// Renders the time through ASN1_TIME_print into a memory BIO; the BIO data is not terminated, so
// its length is passed on, and a failed print gives an empty text.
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
// The certlock constructor waits up to this many milliseconds for the file lock before going on
// without it.
unsigned certlock::waitms = 60000;

// One directory shared by every user of the host, which is why create_certlock_dir makes it mode
// 01777.
ustring certlock::lockdirectory() { return lockroot / ustring(".tmp_plenor"); }

// Each PEM directory gets its own lock file: "/a/pem" flattens to "_a_pem" and gives
// ".certlock__a_pem", while "." gives plain ".certlock".
ustring certlock::lockfilepath(const ustring& pemdir) {
    const ustring flat = pemdir.replace('/', '_');
    const ustring name = flat.equal(ustring(".")) ? ustring(".certlock") : ustring(".certlock_") + flat;
    return lockdirectory() / name;
}

// Returns dir_ok when the directory is usable, dir_skip when the lock file is to be skipped and
// only the in-process mutex used, and dir_refused when the existing directory fails the owner and
// type checks.
certlock::dirstate certlock::create_certlock_dir() {
    const ustring dir = lockdirectory();
    // 01777 lets every user create entries while the sticky bit stops them from removing or
    // renaming other users' entries.
    if (uwrapper::umkdir(dir, 01777) == 0) {
        // Ours, just made: the umask may have narrowed the mode.
        if (uwrapper::uchmod(dir, 01777) != 0) {
            DB->msg("certlock::create_certlock_dir unable to chmod '%s' %s", dir.tostr(), ustrerror(errno).tostr());
            return dir_skip;
        }
        return dir_ok;
    }
    // Any creation failure other than an existing directory means running without the file lock,
    // not failing.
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

// The in-process mutex is taken first and held until the destructor, even when the file lock is
// not obtained; with dir_skip the lock reports itself held with no file lock at all.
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
    // A steady clock keeps the wait at waitms even when the wall clock is changed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitms);
    umutexproc* p = nullptr;
    for (;;) {
        if (p == nullptr) {
            p = new umutexproc;
            bool exist = false;
            // A failed init ends the wait at once instead of retrying until the deadline.
            if (!p->init(lockdir, exist)) break;
        }
        // trylock never blocks; with the 20 ms pause below and waitms at 60000 there are at most
        // about 3000 attempts.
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
        // After a removed file was dropped, p is null and the name is opened again at once without
        // sleeping.
        if (p != nullptr) threadbase::threadsleep(20);
    }
    // Deleting p also covers the loop ending with no open lock, where p is null.
    delete p;
    DB->msg("certlock::certlock ctor failed to acquire SSL cert lock");
    locked = false;
}

// The file lock is released before the mutex, so a thread of this process waiting on the mutex
// finds the file free; the mutex is unlocked even when the lock failed, matching the constructor's
// unconditional lock.
certlock::~certlock() {
    if (proclock != nullptr) {
        proclock->unlock();
        proclock->uninit();
        delete proclock;
    }
    certlockmut().unlock();
}

// ---- certificate tools ------------------------------------------------------------------

namespace {

// The fixed entries of a signing request's subject: who makes the product
// and where, before the host's own names.
const struct {
    // The short field names that X509_NAME_add_entry_by_txt accepts, such as C, ST, L, O and OU.
    const char* field;
    const char* value;
} makersubject[] = {
    {"C", "ZZ"}, {"ST", "None"}, {"L", "None"}, {"O", "Plenor"}, {"OU", "Plenor Client"},
};

// The friendly name given to the key and certificate inside the PKCS#12 bundle that write_pkcs12
// makes.
const char* const pkcs12name = "Plenor Trusted Client";

// A password callback that has none: an encrypted key is refused instead of
// being prompted for on the terminal.
int nopassword(char*, int, int, void*) { return -1; }

// Whether the library's last error is the end of PEM text ("no start line");
// it is taken off the queue.
bool endofpem() {
    // Peeks at the newest error without taking it off, and clears the queue only when it is the
    // end of the PEM text, so any other error stays for record_error.
    const unsigned long e = ERR_peek_last_error();
    const bool end = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
    if (end) ERR_clear_error();
    return end;
}

// How a writer treats its file.
enum class filemode {
    shared,   // left 0644 after writing
    secret,   // 0600 before the first byte, and kept so
    // Created 0644 like shared, but open's mode applies only when the file is new, so an existing
    // request file keeps its own mode.
    request,  // mode not changed after writing
};

// Writes one object through `write` to `file` under the certificate lock:
// "w" replaces the file, "a" appends to it. A failed write deletes the file
// again. `op` names the operation and `what` the file in the messages.
template <class W>
bool writefile(const char* op, const char* what, const ustring& file, const char* mode, filemode kind, W write) {
    // Nothing is written without the lock, not even with only the in-process mutex held.
    certlock lock;
    if (!lock.islocked()) {
        DB->msg("sslcertificate::%s certificate lock not held: '%s' not written", op, file.tostr());
        return false;
    }
    // A null mode, or any mode that does not start with 'a', truncates the file.
    const bool append = mode != nullptr && mode[0] == 'a';
    const mode_t perms = kind == filemode::secret ? 0600 : 0644;
    // O_CLOEXEC keeps the descriptor from passing to child processes; the mode argument applies
    // only to a file created here.
    const int fd = open(file.tostr(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), perms);
    // A key file that existed with a wider mode is narrowed before it
    // holds the new key.
    if (fd < 0 || (kind == filemode::secret && fchmod(fd, 0600) != 0)) {
        if (fd >= 0) close(fd);
        sslcertificate::record_error(ustring::sprintf("sslcertificate::%s error creating %s '%s'", op, what,
                                                      file.tostr()));
        return false;
    }
    // BIO_NOCLOSE leaves the descriptor open, so close below is called directly and its result
    // counts.
    BIO* bio = BIO_new_fd(fd, BIO_NOCLOSE);
    bool ok = bio != nullptr && write(bio) && BIO_flush(bio) == 1;
    if (bio != nullptr) BIO_free(bio);
    // A failed close makes the whole write fail, since buffered data may not have reached the
    // file.
    ok = close(fd) == 0 && ok;
    if (!ok) {
        sslcertificate::record_error(ustring::sprintf("sslcertificate::%s error writing %s '%s'", op, what,
                                                      file.tostr()));
        if (unlink(file.tostr()) != 0)
            DB->msg("sslcertificate::%s failed to remove '%s': %s", op, file.tostr(), ustrerror(errno).tostr());
        return false;
    }
    // Resets the mode of a file that existed before with other permissions; a failure here is
    // traced and the write still counts as done.
    if (kind == filemode::shared && chmod(file.tostr(), 0644) != 0)
        DB->msg("sslcertificate::%s unable to chmod '%s': %s", op, file.tostr(), ustrerror(errno).tostr());
    return true;
}

// Adds one alternative name of the type (GEN_IPADD or GEN_DNS).
bool addaltname(GENERAL_NAMES* names, int type, const ustring& value) {
    // Ownership moves step by step: set0 gives the value to gn, and a successful push gives gn to
    // names; on each failure what is not yet handed on is freed here.
    GENERAL_NAME* gn = GENERAL_NAME_new();
    if (gn == nullptr) return false;
    if (type == GEN_IPADD) {
        // Only an address: the text is never parsed as a list of names.
        ASN1_OCTET_STRING* ip = a2i_IPADDRESS(value.tostr());
        if (ip == nullptr) {
            GENERAL_NAME_free(gn);
            return false;
        }
        GENERAL_NAME_set0_value(gn, GEN_IPADD, ip);
    } else {
        ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
        // ASN1_IA5STRING_free takes null, so one branch covers both a failed allocation and a
        // failed copy.
        if (dns == nullptr || ASN1_STRING_set(dns, value.tostr(), value.bytelength()) != 1) {
            ASN1_IA5STRING_free(dns);
            GENERAL_NAME_free(gn);
            return false;
        }
        GENERAL_NAME_set0_value(gn, GEN_DNS, dns);
    }
    if (sk_GENERAL_NAME_push(names, gn) <= 0) {
        GENERAL_NAME_free(gn);
        return false;
    }
    return true;
}

}  // namespace

// create_csr gets the host name and addresses through this pointer, which starts out as
// resolvehost and can be set to another function of the same shape.
void (*sslcertificate::hostlookup)(ustring&, stringlist&) = sslcertificate::resolvehost;

// Sets the canonical host name first, so it is kept even when the address lookup fails and no
// address is added.
void sslcertificate::resolvehost(ustring& canonicalname, stringlist& addresses) {
    canonicalname = netsys::getcanonicalhostname();
    netsys::addrinfohints hints;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address
    netsys::addrinfo found;
    if (!netsys::getaddrinfo(netsys::getcurrhostname(), hints, found)) return;
    // Appends to `addresses` without clearing it, so the caller must pass an empty list to get
    // only this host's addresses.
    for (const IPADDR& a : found.addresses) addresses.push_back(netsys::getaddrimage(a));
}

// The type is matched case-insensitively, so "RSA" and "Ecdsa" are accepted. RSA keys are 3072
// bits, EC keys use the named curve secp384r1, DSA keys come from 2048-bit parameters. The
// returned key belongs to the caller; contexts and parameters go with `o`.
EVP_PKEY* sslcertificate::generate_key(const ustring& keytype) {
    const ustring type = keytype.lower();
    const bool ec = type.equal(ustring("ecdsa"));
    const bool rsa = type.equal(ustring("rsa"));
    const bool dsa = type.equal(ustring("dsa"));
    if (!ec && !rsa && !dsa) {
        DB->msg("sslcertificate::generate_key unsupported key type '%s'", keytype.tostr());
        return nullptr;
    }
    sslobjects o;
    // Records the queued OpenSSL errors under the given text and returns null, so each failing
    // step is one line.
    auto fail = [](const char* what) -> EVP_PKEY* {
        record_error(ustring::sprintf("sslcertificate::generate_key %s", what));
        return nullptr;
    };
    if (rsa) {
        o.keyctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        if (o.keyctx == nullptr) return fail("error generating RSA EVP_KEY_CTX");
    } else {
        // EC and DSA keys come from generated parameters.
        o.paramctx = EVP_PKEY_CTX_new_from_name(nullptr, ec ? "EC" : "DSA", nullptr);
        if (o.paramctx == nullptr) return fail("error generating parameter EVP_KEY_CTX");
        if (EVP_PKEY_paramgen_init(o.paramctx) <= 0) return fail("error initializing parameter generation");
        if (ec) {
            // Named-curve encoding stores the curve's identifier in the key instead of writing its
            // parameters out.
            if (EVP_PKEY_CTX_set_ec_paramgen_curve_nid(o.paramctx, NID_secp384r1) <= 0 ||
                EVP_PKEY_CTX_set_ec_param_enc(o.paramctx, OPENSSL_EC_NAMED_CURVE) <= 0)
                return fail("error initializing ECDSA parameter generation");
        } else if (EVP_PKEY_CTX_set_dsa_paramgen_bits(o.paramctx, 2048) <= 0) {
            return fail("error initializing DSA parameter generation");
        }
        if (EVP_PKEY_paramgen(o.paramctx, &o.params) <= 0) return fail("error generating parameters");
        o.keyctx = EVP_PKEY_CTX_new_from_pkey(nullptr, o.params, nullptr);
        if (o.keyctx == nullptr) return fail("error initializing key context");
    }
    if (EVP_PKEY_keygen_init(o.keyctx) <= 0) return fail("error initializing key generator");
    if (rsa && EVP_PKEY_CTX_set_rsa_keygen_bits(o.keyctx, 3072) <= 0) return fail("error generating RSA key bits");
    EVP_PKEY* key = nullptr;
    // The key is kept in a local, not in `o`, so it survives the destruction of `o` and passes to
    // the caller.
    if (EVP_PKEY_keygen(o.keyctx, &key) <= 0) return fail("error generating key");
    return key;
}

// Writes pnclient.csr and pnclient.key into certificate_path, which must already exist. The
// subject holds the fixed entries, then the host name and the tag as two CN entries; one
// subjectAltName lists every looked-up address, every additional address and the host name. Any
// address that does not parse fails the whole request.
bool sslcertificate::create_csr(const ustring& certificate_path, const ustring& keytype, const ustring& cntag,
                                const stringlist& additional_ip_addresses) {
    if (certificate_path.isempty()) {
        DB->msg("sslcertificate::create_csr certificate path parameter is empty");
        return false;
    }
    if (check_existence(certificate_path) != 0) {
        DB->msg("sslcertificate::create_csr certificate path '%s' does not exist", certificate_path.tostr());
        return false;
    }
    sslobjects o;
    o.pkey = generate_key(keytype);
    if (o.pkey == nullptr) {
        record_error(ustring::sprintf("sslcertificate::create_csr error creating EVP_PKEY for keytype='%s'",
                                      keytype.tostr()));
        return false;
    }
    o.request = X509_REQ_new();
    if (o.request == nullptr || X509_REQ_set_pubkey(o.request, o.pkey) != 1) {
        record_error(ustring("sslcertificate::create_csr error creating X509_REQ object"));
        return false;
    }
    o.subject = X509_NAME_new();
    if (o.subject == nullptr) {
        record_error(ustring("sslcertificate::create_csr error creating X509_NAME object"));
        return false;
    }

    ustring hostname;
    stringlist addresses;
    // Through hostlookup, so a different resolver can be used without changing this method.
    hostlookup(hostname, addresses);
    const ustring tag = cntag.isempty() ? ustring(BackupClientCertName) : cntag;
    bool named = true;
    // After the first failure, && skips every later add, so a failed subject adds nothing more and
    // fails below.
    for (const auto& e : makersubject) {
        named = named && X509_NAME_add_entry_by_txt(o.subject, e.field, MBSTRING_ASC,
                                                    reinterpret_cast<const unsigned char*>(e.value), -1, -1, 0) == 1;
    }
    // The host name CN comes before the tag CN; a certificate issued from this request with the
    // default tag is one that is_pn_certificate accepts.
    for (const ustring* cn : {static_cast<const ustring*>(&hostname), &tag}) {
        if (cn->isempty()) continue;  // no host name: no empty common name
        named = named && X509_NAME_add_entry_by_txt(o.subject, "CN", MBSTRING_ASC,
                                                    reinterpret_cast<const unsigned char*>(cn->tostr()),
                                                    cn->bytelength(), -1, 0) == 1;
    }
    if (!named || X509_REQ_set_subject_name(o.request, o.subject) != 1) {
        record_error(ustring("sslcertificate::create_csr error adding subject name to the request"));
        return false;
    }

    // One subjectAltName extension holds every name: a certificate with
    // the extension twice is invalid.
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    if (names == nullptr) {
        record_error(ustring("sslcertificate::create_csr error adding subjectAltName to the request"));
        return false;
    }
    struct namesowner {
        GENERAL_NAMES* n;
        ~namesowner() { GENERAL_NAMES_free(n); }
    } ownnames{names};
    for (int i = 0; i < addresses.size(); ++i) {
        const ustring& a = addresses[static_cast<size_t>(i)];
        DB->msg("sslcertificate::create_csr SAN ip='%s'", a.tostr());
        if (!addaltname(names, GEN_IPADD, a)) {
            record_error(ustring::sprintf(
                "sslcertificate::create_csr error creating IP Address('%s') subjectAltName extension", a.tostr()));
            return false;
        }
    }
    // Tested after the looked-up addresses were added: when the lookup found none and no
    // additional address was given, the request has no address to name and is refused.
    if (addresses.isempty() && additional_ip_addresses.isempty()) {
        PN_USERMSG(SEV_ERR, "No IP addresses found for the signing request.");
        return false;
    }
    for (int i = 0; i < additional_ip_addresses.size(); ++i) {
        const ustring& a = additional_ip_addresses[static_cast<size_t>(i)];
        DB->msg("sslcertificate::create_csr SAN additional ip='%s'", a.tostr());
        if (!addaltname(names, GEN_IPADD, a)) {
            record_error(ustring::sprintf(
                "sslcertificate::create_csr error creating additional IP Address('%s') subjectAltName extension",
                a.tostr()));
            return false;
        }
    }
    // A missing host name only warns; the request then carries IP names alone.
    if (hostname.isempty()) {
        PN_USERMSG(SEV_WARN, "No DNS name found for the signing request.");
    } else if (!addaltname(names, GEN_DNS, hostname)) {
        record_error(ustring::sprintf("sslcertificate::create_csr error creating DNS('%s') subjectAltName extension",
                                      hostname.tostr()));
        return false;
    }
    // Encodes the list as one non-critical subjectAltName extension.
    X509_EXTENSION* ext = X509V3_EXT_i2d(NID_subject_alt_name, 0, names);
    if (ext == nullptr || sk_X509_EXTENSION_push(o.extlist, ext) <= 0 ||
        X509_REQ_add_extensions(o.request, o.extlist) != 1) {
        // Once the push has succeeded, the extension belongs to o.extlist and is freed with it; it
        // is freed here only when it never got into the list.
        if (ext != nullptr && sk_X509_EXTENSION_find(o.extlist, ext) < 0) X509_EXTENSION_free(ext);
        record_error(ustring("sslcertificate::create_csr error adding subjectAltName to the request"));
        return false;
    }

    const EVP_MD* md = nullptr;
    // Digest by key type: SHA-1 for DSA, SHA-256 for RSA, SHA-512 for EC; any other key type ends
    // the request unsigned.
    switch (EVP_PKEY_get_base_id(o.pkey)) {
    case EVP_PKEY_DSA:
        md = EVP_sha1();
        break;
    case EVP_PKEY_RSA:
        md = EVP_sha256();
        break;
    case EVP_PKEY_EC:
        md = EVP_sha512();
        break;
    default:
        record_error(ustring("sslcertificate::create_csr error checking public key for a valid digest"));
        return false;
    }
    if (X509_REQ_sign(o.request, o.pkey, md) <= 0) {
        record_error(ustring("create_csr: error signing request"));
        return false;
    }
    // The key goes beside the request, not over key.pem: key.pem must keep
    // matching cert.pem until the signed certificate comes back.
    if (!write_certificate_request(o.request, certificate_path / ustring("pnclient.csr"))) return false;
    // Runs only when the request file was written; a failure here leaves that request file in
    // place.
    return write_key(o.pkey, certificate_path / ustring("pnclient.key"));
}

bool sslcertificate::write_certificate_request(X509_REQ* request, const ustring& certificate_file) {
    if (request == nullptr) {
        DB->msg("sslcertificate::write_certificate_request request parameter is NULL");
        return false;
    }
    if (certificate_file.isempty()) {
        DB->msg("sslcertificate::write_certificate_request certificate file parameter is empty");
        return false;
    }
    // filemode::request leaves an existing request file's permissions untouched.
    return writefile("write_certificate_request", "certificate request file", certificate_file, "w",
                     filemode::request, [request](BIO* b) { return PEM_write_bio_X509_REQ(b, request) == 1; });
}

bool sslcertificate::write_key(EVP_PKEY* pkey, const ustring& key_file) {
    if (key_file.isempty()) {
        DB->msg("sslcertificate::write_key key file parameter is empty");
        return false;
    }
    if (pkey == nullptr) {
        DB->msg("sslcertificate::write_key private key parameter is NULL");
        return false;
    }
    // Written as unencrypted PKCS#8 PEM, so the secret mode set before the first byte is its only
    // protection.
    return writefile("write_key", "key file", key_file, "w", filemode::secret, [pkey](BIO* b) {
        return PEM_write_bio_PKCS8PrivateKey(b, pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
}

bool sslcertificate::write_public_key(EVP_PKEY* pkey, const ustring& key_file) {
    if (pkey == nullptr) {
        DB->msg("sslcertificate::write_public_key key parameter is NULL");
        return false;
    }
    if (key_file.isempty()) {
        DB->msg("sslcertificate::write_public_key key file parameter is empty");
        return false;
    }
    // The public key is meant to be read by others, so the file is made 0644 even when it existed
    // with another mode.
    return writefile("write_public_key", "key file", key_file, "w", filemode::shared,
                     [pkey](BIO* b) { return PEM_write_bio_PUBKEY(b, pkey) == 1; });
}

bool sslcertificate::write_public_key(const ustring& public_key, const ustring& key_file) {
    if (public_key.isempty()) {
        DB->msg("sslcertificate::write_public_key key parameter is empty");
        return false;
    }
    sslobjects o;
    o.bio = BIO_new_mem_buf(public_key.tostr(), public_key.bytelength());
    if (o.bio == nullptr) {
        record_error(ustring("sslcertificate::write_public_key error creating BIO memory buffer"));
        return false;
    }
    // Only the first key in the text is read; text after it is ignored.
    o.pkey = PEM_read_bio_PUBKEY(o.bio, nullptr, nopassword, nullptr);
    if (o.pkey == nullptr) {
        record_error(ustring("sslcertificate::write_public_key error reading key from memory"));
        return false;
    }
    if (!write_public_key(o.pkey, key_file)) {
        record_error(ustring("sslcertificate::write_public_key error writing public key"));
        return false;
    }
    return true;
}

bool sslcertificate::write_certificate(X509* certificate, const ustring& certificate_file, const char* mode) {
    if (traced())
        DB->msg("sslcertificate::write_certificate X509 certificate file='%s' mode='%s'", certificate_file.tostr(),
                mode != nullptr ? mode : "");
    if (certificate == nullptr) {
        DB->msg("sslcertificate::write_certificate X509 certificate parameter is NULL");
        return false;
    }
    if (certificate_file.isempty()) {
        DB->msg("sslcertificate::write_certificate certificate file parameter is empty");
        return false;
    }
    // The caller's mode goes through unchanged, so a null mode truncates the file like "w".
    return writefile("write_certificate", "certificate file", certificate_file, mode, filemode::shared,
                     [certificate](BIO* b) { return PEM_write_bio_X509(b, certificate) == 1; });
}

// Writes every certificate in the PEM text to one file: the first replaces the file and each later
// one is appended, so a chain of three gives one truncating write and two appends. Text with no
// certificate at all returns true and leaves the file untouched.
bool sslcertificate::write_certificate(const ustring& certificate, const ustring& certificate_file) {
    if (certificate.isempty()) {
        DB->msg("sslcertificate::write_certificate certificate parameter is empty");
        return false;
    }
    if (certificate_file.isempty()) {
        DB->msg("sslcertificate::write_certificate certificate file parameter is empty");
        return false;
    }
    sslobjects o;
    o.bio = BIO_new_mem_buf(certificate.tostr(), certificate.bytelength());
    if (o.bio == nullptr) {
        record_error(ustring("sslcertificate::write_certificate error reading x509 certificate"));
        return false;
    }
    // Cleared first so that endofpem sees only errors from these reads and an older error is not
    // mistaken for the end of the text.
    ERR_clear_error();
    int written = 0;
    for (;;) {
        X509* x = PEM_read_bio_X509(o.bio, nullptr, nopassword, nullptr);
        if (x == nullptr) {
            if (endofpem()) break;
            record_error(ustring("sslcertificate::write_certificate error reading x509 certificate"));
            return false;
        }
        // Each certificate takes and releases the certificate lock on its own inside writefile.
        const bool ok = write_certificate(x, certificate_file, written == 0 ? "w" : "a");
        X509_free(x);
        if (!ok) {
            record_error(ustring("sslcertificate::write_certificate error writing x509 certificate"));
            return false;
        }
        ++written;
    }
    if (traced())
        DB->msg("sslcertificate::write_certificate wrote %d certificates to '%s'", written, certificate_file.tostr());
    return true;
}

bool sslcertificate::save_certificate(const ustring& certificate, bool rootca) {
    // rootca selects chain.pem, otherwise cert.pem; the whole PEM text is written, which may hold
    // several certificates.
    const ustring& file = rootca ? chain_file_name : certificate_file_name;
    if (write_certificate(certificate, file)) return true;
    DB->msg("sslcertificate::save_certificates unable to save file '%s'", file.tostr());
    return false;
}

// Bundles the certificate, private key and every certificate of the chain file into a PKCS#12 file
// written with mode 0600. All four paths are required, and an empty chain file ends without
// writing; nothing is returned, so failures show only in the traces.
void sslcertificate::write_pkcs12(const ustring& cert_file, const ustring& priv_key_file,
                                  const ustring& trusted_ca_chain, const ustring& pkcs_file) {
    const struct {
        const ustring& value;
        const char* name;
    } args[] = {{cert_file, "cert file"},
                {priv_key_file, "private key file"},
                {trusted_ca_chain, "chain file"},
                {pkcs_file, "PKCS file"}};
    for (const auto& a : args) {
        if (a.value.isempty()) {
            DB->msg("sslcertificate::write_pkcs12 %s parameter is empty", a.name);
            return;
        }
    }
    sslobjects o;
    o.cert = load_certificate(cert_file);
    if (o.cert == nullptr) {
        record_error(ustring("sslcertificate::write_pkcs12 bad certificate"));
        return;
    }
    o.pkey = load_key(priv_key_file, false);
    if (o.pkey == nullptr) {
        record_error(ustring("sslcertificate::write_pkcs12 bad private key"));
        return;
    }
    o.bio = BIO_new(BIO_s_file());
    if (o.bio == nullptr) {
        record_error(ustring("sslcertificate::write_pkcs12 error creating BIO object"));
        return;
    }
    if (BIO_read_filename(o.bio, trusted_ca_chain.tostr()) != 1) {
        record_error(ustring::sprintf("sslcertificate::write_pkcs12 error opening '%s'", trusted_ca_chain.tostr()));
        return;
    }
    o.cert_stack = sk_X509_new_null();
    if (o.cert_stack == nullptr) {
        record_error(ustring("sslcertificate::write_pkcs12 error creating certificate list"));
        return;
    }
    // The stack owns nothing in sslobjects; its certificates are freed here.
    struct chainowner {
        STACK_OF(X509) * s;
        ~chainowner() {
            for (int i = 0; i < sk_X509_num(s); ++i) X509_free(sk_X509_value(s, i));
        }
    } ownchain{o.cert_stack};
    ERR_clear_error();
    for (;;) {
        X509* x = PEM_read_bio_X509(o.bio, nullptr, nopassword, nullptr);
        if (x == nullptr) {
            if (endofpem()) break;
            record_error(ustring::sprintf("sslcertificate::write_pkcs12 error reading '%s'", trusted_ca_chain.tostr()));
            return;
        }
        if (sk_X509_push(o.cert_stack, x) <= 0) {
            X509_free(x);
            record_error(ustring("sslcertificate::write_pkcs12 error creating certificate list"));
            return;
        }
    }
    const int n = sk_X509_num(o.cert_stack);
    DB->msg("sslcertificate::write_pkcs12 found %d certificates in '%s'", n, trusted_ca_chain.tostr());
    if (n == 0) {
        record_error(ustring::sprintf("sslcertificate::write_pkcs12 no certificates found in '%s'",
                                      trusted_ca_chain.tostr()));
        return;
    }
    // No password, and zeros select the library's default key and certificate algorithms,
    // iteration counts and key usage.
    PKCS12* p12 = PKCS12_create(nullptr, pkcs12name, o.pkey, o.cert, o.cert_stack, 0, 0, 0, 0, 0);
    if (p12 == nullptr) {
        record_error(ustring("sslcertificate::write_pkcs12 error creating pkcs12 object"));
        return;
    }
    writefile("write_pkcs12", "pkcs12 file", pkcs_file, "w", filemode::secret,
              [p12](BIO* b) { return i2d_PKCS12_bio(b, p12) == 1; });
    // The bundle is freed whether or not the write succeeded.
    PKCS12_free(p12);
}

// Reads only the first certificate in the file, under the certificate lock; the caller owns the
// result and must free it with X509_free.
X509* sslcertificate::load_certificate(const ustring& certificate_file) {
    if (certificate_file.isempty()) {
        DB->msg("sslcertificate::load_certificate certificate file parameter is empty");
        return nullptr;
    }
    certlock lock;
    sslobjects o;
    o.bio = BIO_new(BIO_s_file());
    if (o.bio == nullptr) {
        record_error(ustring("sslcertificate::load_certificate error creating BIO"));
        return nullptr;
    }
    if (BIO_read_filename(o.bio, certificate_file.tostr()) != 1) {
        record_error(ustring::sprintf("sslcertificate::load_certificate error opening file '%s",
                                      certificate_file.tostr()));
        return nullptr;
    }
    // Kept out of `o`, so the BIO is freed with `o` while the certificate goes back to the caller.
    X509* cert = PEM_read_bio_X509(o.bio, nullptr, nopassword, nullptr);
    if (cert == nullptr)
        record_error(ustring::sprintf("sslcertificate::load_certificate error reading certificate from '%s",
                                      certificate_file.tostr()));
    return cert;
}

// public_key selects a PUBKEY read, otherwise a private key read; nopassword makes an encrypted
// private key fail instead of prompting, and the caller owns the returned key.
EVP_PKEY* sslcertificate::load_key(const ustring& key_file, bool public_key) {
    if (key_file.isempty()) {
        DB->msg("sslcertificate::load_key key file is empty public_key=%d", public_key);
        return nullptr;
    }
    certlock lock;
    sslobjects o;
    o.bio = BIO_new(BIO_s_file());
    if (o.bio == nullptr) {
        record_error(ustring::sprintf("sslcertificate::load_key error creating BIO public_key=%d", public_key));
        return nullptr;
    }
    if (BIO_read_filename(o.bio, key_file.tostr()) != 1) {
        record_error(ustring::sprintf("sslcertificate::load_key error opening file '%s', public_key=%d",
                                      key_file.tostr(), public_key));
        return nullptr;
    }
    EVP_PKEY* key = public_key ? PEM_read_bio_PUBKEY(o.bio, nullptr, nopassword, nullptr)
                               : PEM_read_bio_PrivateKey(o.bio, nullptr, nopassword, nullptr);
    if (key == nullptr)
        record_error(ustring::sprintf("sslcertificate::load_key error reading key from '%s', public_key=%d",
                                      key_file.tostr(), public_key));
    return key;
}

// Returns the same three names that generate_key accepts, so the result can be passed back to it;
// empty when the key cannot be loaded or is of another type.
ustring sslcertificate::get_certificate_key_type(const ustring& keyfile) {
    sslobjects o;
    o.pkey = load_key(keyfile, false);
    if (o.pkey == nullptr) return ustring("");
    switch (EVP_PKEY_get_base_id(o.pkey)) {
    case EVP_PKEY_DSA:
        return ustring("dsa");
    case EVP_PKEY_RSA:
        return ustring("rsa");
    case EVP_PKEY_EC:
        return ustring("ecdsa");
    default:
        record_error(ustring("sslcertificate::get_certificate_key_type error checking key for a valid digest"));
        return ustring("");
    }
}

// Serial of the first certificate in the file, as convert_serial's hex text; empty when the file
// cannot be loaded.
ustring sslcertificate::get_serial(const ustring& certificate_file) {
    sslobjects o;
    o.cert = load_certificate(certificate_file);
    if (o.cert == nullptr) {
        DB->msg("sslcertificate::get_serial unable to load '%s'", certificate_file.tostr());
        return ustring("");
    }
    return convert_serial(X509_get_serialNumber(o.cert));
}

// The root serial comes from the first certificate in chain.pem, the other from cert.pem; either
// is empty on its own failure.
void sslcertificate::get_serial_numbers(ustring& root_serial, ustring& cert_serial) {
    root_serial = get_serial(chain_file_name);
    cert_serial = get_serial(certificate_file_name);
}

// True when any readable CN of the first certificate in cert.pem equals either of the two client
// names; unreadable CN entries are skipped and a missing file gives false.
bool sslcertificate::is_pn_certificate() {
    sslobjects o;
    o.cert = load_certificate(certificate_file_name);
    if (o.cert == nullptr) return false;
    const X509_NAME* subject = X509_get_subject_name(o.cert);
    const ustring backup(BackupClientCertName);
    const ustring replicate(ReplicateCertName);
    for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
        ustring cn;
        if (!asntext(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)), cn)) continue;
        if (traced()) DB->msg("sslcertificate::is_pn_certificate cname='%s'", cn.tostr());
        if (cn == backup || cn == replicate) {
            if (traced()) DB->msg("sslcertificate::is_pn_certificate MATCH cname='%s'", cn.tostr());
            return true;
        }
    }
    return false;
}
