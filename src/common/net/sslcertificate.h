// Certificates: this program's TLS credential files and the check of a TLS
// peer's certificate.
//
// The files live in the PEM directory of the TLS context (the `sysdir`
// option): "cert.pem" (this client's certificate), "key.pem" (its private
// key), "chain.pem" (the trust chain) and "federated.key" (only its
// presence counts). `has_certificates` tells callers whether to choose TLS;
// `load_certificate` gives one connection this program's certificate, key
// and verification mode (the chain is the context's, loaded once at
// start); `verify_callback` checks each certificate of a peer's chain.
//
// A peer is checked against the name or address it was dialled by, which
// the connection carries (`sslpeer`, attached with `attach_peer`): a name
// dialled must be named by the certificate (common name, or a DNS
// subjectAltName); an address dialled must be its IP subjectAltName or its
// common name; a loopback address dialled needs the chain alone. Nothing is
// decided on reverse name lookups, which whoever runs the DNS controls.
//
// Every reading and writing of the credential files runs under the
// certificate lock (`certlock`), which excludes the other threads of this
// process and the other processes using the same PEM directory (a lock file
// in "/tmp/.tmp_plenor"). The lock is not re-entrant. `verify_callback`
// runs on the handshaking thread and takes no lock.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/memory/safepool.h"
#include "common/net/ipaddr.h"
#include "common/strings/ustring.h"

class umutexproc;

// The peer of one TLS connection, attached to it for the certificate check.
// REQUIRES: the record outlives the connection's handshakes.
class sslpeer {
public:
    // The address connected to (client) or accepted from (server).
    IPADDR address;
    // The name dialled; empty when an address was dialled and on accepted
    // connections.
    ustring hostname;

    PN_POOLED_ALLOC(sslpeer)
};

class sslcertificate {
public:
    // Owner of the TLS-library objects that one operation builds; each is
    // null or owned, and freed in declaration order.
    class sslobjects {
    public:
        sslobjects();
        ~sslobjects();
        sslobjects(const sslobjects&) = delete;
        sslobjects& operator=(const sslobjects&) = delete;

        RSA* rsa = nullptr;
        EVP_PKEY* pkey = nullptr;
        X509_REQ* request = nullptr;
        X509_NAME* subject = nullptr;
        STACK_OF(X509_EXTENSION)* extlist = nullptr;  // freed with its extensions
        EVP_PKEY_CTX* paramctx = nullptr;
        EVP_PKEY* params = nullptr;
        EVP_PKEY_CTX* keyctx = nullptr;
        X509* cert = nullptr;
        BIO* bio = nullptr;
        STACK_OF(X509)* cert_stack = nullptr;  // the stack only, not its certificates
    };

    // Common names of the product's client certificates.
    static const char* const BackupClientCertName;
    static const char* const ReplicateCertName;

    // ---- construction ----
    // The file names under the PEM directory as it is now (an empty one
    // before the TLS start).
    sslcertificate();
    sslcertificate(const sslcertificate&) = delete;
    sslcertificate& operator=(const sslcertificate&) = delete;

    // ---- the credential files ----
    // cert.pem, key.pem and chain.pem exist (and federated.key with
    // check_bundle). False whatever exists with bit 0x10 of debug word 31.
    bool has_certificates(bool check_bundle);
    // Gives one connection this program's certificate and key (when loadcert
    // or an alternative directory below the PEM directory is given, and
    // both files exist) and, without an alternative directory, its
    // verification mode. The chain is never loaded here: the context's,
    // loaded once at start, is the one trust store. Missing files are no
    // error.
    void load_certificate(SSL* ssl, bool loadchain, bool loadcert, bool verify, const ustring& alt_cert_dir);
    // Deletes cert.pem, key.pem and chain.pem (federated.key stays).
    void remove_certificates();
    // Drops the context's trust chain.
    void refresh_x509_store();

    // ---- peer checks ----
    // Attaches the peer record under the context's peer-data index; for a
    // name dialled the library checks that name as well.
    static void attach_peer(SSL* ssl, const sslpeer* peer);
    // The library's verification callback: 1 accepts, 0 rejects (with the
    // user messages of expired, not yet valid and unknown-issuer
    // certificates).
    static int verify_callback(int preverify_ok, X509_STORE_CTX* store);
    // Whether `cert` is the certificate of the peer attached to `ssl`.
    static int verify_certificate_ip(SSL* ssl, X509* cert);
    // Whether a common name names `peername` (the name or address text
    // dialled). A wildcard is valid only directly before the first of at
    // least two dots ("*.b.c", "ab*.b.c"), matches a name's first label by
    // its prefix, and never matches an address. Letter case is ignored.
    static bool verify_cnname(const ustring& peername, const ustring& cnname);

    // ---- helpers ----
    // 0 when the file exists, -1 otherwise.
    static int check_existence(const ustring& filename);
    // Removes the certificate lock when its change time is in the future or
    // more than `seconds` in the past.
    static void check_and_remove_stale_certlock(unsigned seconds);
    // Traces errmsg, then empties the library's error queue into the trace.
    static void record_error(const ustring& errmsg);
    // The library's hexadecimal form of a serial number, "" when null.
    static ustring convert_serial(const ASN1_INTEGER* serial);
    // The library's text of a time, "" when null.
    static ustring convert_time(const ASN1_TIME* t);

    const ustring certificate_file_name;
    const ustring key_file_name;
    const ustring chain_file_name;
    const ustring federated_file_name;

private:
    sslobjects sslobjs;

    PN_POOLED_ALLOC(sslcertificate)
};

// The certificate lock: taken by construction, released by destruction.
// Within the process a mutex excludes the other threads; across processes
// an exclusive lock on the file "/tmp/.tmp_plenor/.certlock_<PEM directory
// with '/' made '_'>" excludes the others that share the PEM directory.
//
// The lock directory is made (mode 01777) when missing; one that is a link,
// or owned by a user other than this one or root, is refused and never
// changed. Another process is waited for at most `waitms`; a lock that is
// refused or not had in time leaves islocked() false (the writers then
// write nothing).
class certlock {
public:
    certlock();
    ~certlock();
    certlock(const certlock&) = delete;
    certlock& operator=(const certlock&) = delete;

    bool islocked() const { return locked; }
    // The lock file for a PEM directory.
    static ustring lockfilepath(const ustring& pemdir);
    // The directory that holds the lock files.
    static ustring lockdirectory();

    // Where the lock directory lies ("/tmp"); tests point it at their own.
    static ustring lockroot;
    // How long to wait for another process, in milliseconds (60000).
    static unsigned waitms;

private:
    enum dirstate { dir_ok, dir_skip, dir_refused };
    static dirstate create_certlock_dir();

    ustring lockdir;
    bool locked;
    umutexproc* proclock;

    PN_POOLED_ALLOC(certlock)
};
