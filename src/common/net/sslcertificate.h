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
// The tools make and inspect credentials: keys, a signing request for this
// host, PEM certificates, keys and public keys, PKCS#12 bundles, serial
// numbers and key types. Private keys and bundles are written mode 0600
// from their first byte; certificates and public keys are left 0644.
//
// Every reading and writing of the credential files runs under the
// certificate lock (`certlock`), which excludes the other threads of this
// process and the other processes using the same PEM directory (a lock file
// in "/tmp/.tmp_plenor"). The lock is not re-entrant: operations that
// combine steps hold it for each step alone. The writers write nothing when
// the lock could not be had. `verify_callback` runs on the handshaking
// thread and takes no lock.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/memory/safepool.h"
#include "common/net/ipaddr.h"
#include "common/strings/stringlist.h"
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

    // ---- keys and signing requests ----
    // A new key of the type "ecdsa" (secp384r1), "rsa" (3072 bits) or
    // "dsa" (2048 bits), in any case; null for another type or when a step
    // fails (traced). The caller owns the key.
    EVP_PKEY* generate_key(const ustring& keytype);
    // A signing request for this host in certificate_path (an existing
    // directory) as "pnclient.csr", with its new key beside it as
    // "pnclient.key" (key.pem is left as it is). The subject names the
    // maker, then this host's canonical name and cntag (or
    // BackupClientCertName) as common names; the alternative names are
    // this host's addresses, the additional addresses (each must be an IP
    // address) and its canonical name. False, writing nothing, when a step
    // fails or there is no address at all.
    bool create_csr(const ustring& certificate_path, const ustring& keytype, const ustring& cntag,
                    const stringlist& additional_ip_addresses);

    // ---- writers (each under its own hold of the lock) ----
    // One certificate as PEM, mode "w" (replace) or "a" (append); 0644.
    static bool write_certificate(X509* certificate, const ustring& certificate_file, const char* mode);
    // Every PEM certificate of the text, the first replacing the file and
    // the others appended; a text without any leaves the file alone.
    bool write_certificate(const ustring& certificate, const ustring& certificate_file);
    // write_certificate to chain.pem (rootca) or cert.pem.
    bool save_certificate(const ustring& certificate, bool rootca);
    bool write_certificate_request(X509_REQ* request, const ustring& certificate_file);
    // The private key as unencrypted PKCS#8 PEM, mode 0600.
    static bool write_key(EVP_PKEY* pkey, const ustring& key_file);
    // The public key as PEM, 0644; the text form reads a PEM public key
    // first.
    bool write_public_key(EVP_PKEY* pkey, const ustring& key_file);
    bool write_public_key(const ustring& public_key, const ustring& key_file);
    // Key, certificate and the chain file's certificates as one PKCS#12
    // bundle (DER, no password, friendly name "Plenor Trusted Client"),
    // mode 0600. Failures are traced.
    void write_pkcs12(const ustring& cert_file, const ustring& priv_key_file, const ustring& trusted_ca_chain,
                      const ustring& pkcs_file);

    // ---- readers ----
    // The first certificate of a PEM file, or null; the caller owns it.
    X509* load_certificate(const ustring& certificate_file);
    // A PEM public key or an unencrypted PEM private key, or null (an
    // encrypted key is refused, never prompted for); the caller owns it.
    EVP_PKEY* load_key(const ustring& key_file, bool public_key);
    EVP_PKEY* load_public_key(const ustring& key_file) { return load_key(key_file, true); }
    // "dsa", "rsa" or "ecdsa" for the private key in keyfile; "" otherwise.
    ustring get_certificate_key_type(const ustring& keyfile);
    // The serial number of the file's first certificate in hexadecimal;
    // "" when it cannot be read.
    ustring get_serial(const ustring& certificate_file);
    // The serials of chain.pem (its first certificate, the root) and of
    // cert.pem.
    void get_serial_numbers(ustring& root_serial, ustring& cert_serial);
    // Whether a common name of cert.pem is BackupClientCertName or
    // ReplicateCertName (in any case).
    bool is_pn_certificate();

    // Where create_csr learns this host's canonical name and addresses
    // (address texts without port or brackets); tests stand in for the
    // resolver.
    static void (*hostlookup)(ustring& canonicalname, stringlist& addresses);
    // The resolver's answer: netsys's canonical name, and every address
    // the host name resolves to.
    static void resolvehost(ustring& canonicalname, stringlist& addresses);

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
