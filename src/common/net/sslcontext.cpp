/*
 * Builds and keeps the process's single TLS context and the settings it was built from. `libinit`
 * makes it once (TLS 1.2 only, credential files from the PEM directory, verification mode,
 * options, the P-384 group and a cipher list chosen by strength name), `libterm` frees it together
 * with the library's lock table, and `reloadcerts` rebuilds it from the kept directory, strength
 * and verify setting. Strength names map to cipher lists. Refused strengths become "medium", and a
 * server's list joins every level from "high" down to the one asked for. A snapshot of the
 * context's settings, taken at start, is compared on each change made through the setters, and
 * each setter then takes into the snapshot only the fields it changed.
 */
#include "common/net/sslcontext.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/log/debug.h"
#include "common/log/exitcodes.h"
#include "common/log/output.h"
#include "common/net/sslcertificate.h"
#include "common/threads/mtex.h"
#include "common/threads/threadvar.h"

namespace {

// The one context; set by libinit, null before it and after libterm, and read through gctx.
sslcontext* global_sslctx = nullptr;
// Mirror of the index made by getserveraddressindex; -1 until its first call.
int serveraddressindex = -1;
// The refused-level warning was written for the context of now: the level
// is looked up again for every connection, the warning is written once.
std::atomic<bool> refusedwarned{false};
// get_os_fips_status reads only its first character: '1' means on, and an unreadable file means
// off.
const char* const os_fips_file = "/proc/sys/crypto/fips_enabled";

// One cipher strength: the name a user gives and the library cipher string it stands for.
struct cipherlistitem {
    const char* name;
    const char* list;
};

// Indexed by sslcontext::levels values, so the entries must stay in that enumeration's order;
// findlevel's result and getciphers' loop index it directly.
const cipherlistitem ciphers[sslcontext::count] = {
    {"cleartext", "NULL-SHA"},
    {"insecure", "ALL:NULL-SHA"},
    {"legacy", "ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-SHA384"},
    {"low", "EDH-DSS-DES-CBC3-SHA:EDH-RSA-DES-CBC3-SHA:DES-CBC3-SHA"},
    {"medium",
     "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-GCM-SHA256:"
     "ECDHE-RSA-AES128-SHA256:AES128-SHA"},
    {"high", "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256"},
};

// Exact match on the name; for example "medium" gives sslcontext::medium, and an unknown name
// gives -1, which getciphers turns into the high list for clients and an empty list for servers.
int findlevel(const ustring& name) {
    for (int i = sslcontext::first; i < sslcontext::count; ++i)
        if (name == ustring(ciphers[i].name)) return i;
    return -1;
}

// Levels whose lists hold cleartext (NULL) or broken (3DES) ciphers.
bool refusedlevel(int level) {
    // getciphers replaces each of these three with medium, so their lists never reach the library
    // through a strength name.
    return level == sslcontext::cleartext || level == sslcontext::insecure || level == sslcontext::low;
}

// A user message when Out exists, else a trace line; the wording is passed
// on as it stands, so that the catalogue finds its number.
#define PN_USERERROR(...)                                \
    do {                                                 \
        if (Out != nullptr)                              \
            Out->msg(SEV_ERR, __VA_ARGS__);              \
        else                                             \
            DB->error(__VA_ARGS__);                      \
    } while (0)
// Used for getciphers' refused-strength notice; like the error form, it falls back to the trace
// when Out is null.
#define PN_USERWARNING(...)                              \
    do {                                                 \
        if (Out != nullptr)                              \
            Out->msg(SEV_WARN, __VA_ARGS__);             \
        else                                             \
            DB->warn(__VA_ARGS__);                       \
    } while (0)

// ---- lock bookkeeping ----

struct tmutinfo {
    // Holds of this lock: raised by lock, lowered by unlock and by releaselocks, and checked never
    // to go negative.
    int count;
    // Thread number of the last holder, 0 once released; releaselocks matches it against the
    // calling thread.
    int threadnum;
};

// Parallel arrays of mutcount entries built by initlocks; libterm frees them and resets all three
// so a later initlocks builds them again.
mtex** mut = nullptr;
tmutinfo* mutinfo = nullptr;
int mutcount = 0;

// Threads without thread data all count as number 0, so releaselocks cannot tell them apart.
int threadnumber() {
    const threaddata* td = threadvar::current();
    return td != nullptr ? td->thrnum : 0;
}

// ---- consistency check: the context as the library's accessors show it ----

enum ctxfield {
    // Each enumerator indexes both ctxview::v and ctxfieldnames; f_count stays last as the size of
    // both.
    f_method,
    f_cipher_list,
    f_sessions,
    f_session_cache_size,
    f_session_cache_mode,
    f_session_timeout,
    f_new_session_cb,
    f_remove_session_cb,
    f_default_passwd_callback,
    f_default_passwd_callback_userdata,
    f_client_cert_cb,
    f_info_callback,
    f_client_CA,
    f_options,
    f_mode,
    f_max_cert_list,
    f_read_ahead,
    f_verify_mode,
    f_default_verify_callback,
    f_quiet_shutdown,
    f_count,
};

// Names printed in mismatch traces; they must follow the enumeration's order.
const char* const ctxfieldnames[f_count] = {
    "method",       "cipher_list",   "sessions",      "session_cache_size",      "session_cache_mode",
    "session_timeout", "new_session_cb", "remove_session_cb", "default_passwd_callback",
    "default_passwd_callback_userdata", "client_cert_cb", "info_callback", "client_CA", "options", "mode",
    "max_cert_list", "read_ahead", "verify_mode", "default_verify_callback", "quiet_shutdown",
};

// A context's settings as numbers: pointer fields by address and the others by value, so a
// comparison sees a replaced object or a changed value but not a change inside an object.
struct ctxview {
    unsigned long v[f_count];
};

template <class P>
unsigned long asnumber(P p) {
    // Turns a pointer into its address as an integer so pointer and value fields fit one array.
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
}

// Reads each field through the library's accessor and changes nothing in the context.
ctxview readview(SSL_CTX* c) {
    ctxview w;
    w.v[f_method] = asnumber(SSL_CTX_get_ssl_method(c));
    w.v[f_cipher_list] = asnumber(SSL_CTX_get_ciphers(c));
    w.v[f_sessions] = asnumber(SSL_CTX_sessions(c));
    w.v[f_session_cache_size] = static_cast<unsigned long>(SSL_CTX_sess_get_cache_size(c));
    w.v[f_session_cache_mode] = static_cast<unsigned long>(SSL_CTX_get_session_cache_mode(c));
    w.v[f_session_timeout] = static_cast<unsigned long>(SSL_CTX_get_timeout(c));
    w.v[f_new_session_cb] = asnumber(SSL_CTX_sess_get_new_cb(c));
    w.v[f_remove_session_cb] = asnumber(SSL_CTX_sess_get_remove_cb(c));
    w.v[f_default_passwd_callback] = asnumber(SSL_CTX_get_default_passwd_cb(c));
    w.v[f_default_passwd_callback_userdata] = asnumber(SSL_CTX_get_default_passwd_cb_userdata(c));
    w.v[f_client_cert_cb] = asnumber(SSL_CTX_get_client_cert_cb(c));
    w.v[f_info_callback] = asnumber(SSL_CTX_get_info_callback(c));
    w.v[f_client_CA] = asnumber(SSL_CTX_get_client_CA_list(c));
    w.v[f_options] = static_cast<unsigned long>(SSL_CTX_get_options(c));
    w.v[f_mode] = static_cast<unsigned long>(SSL_CTX_get_mode(c));
    w.v[f_max_cert_list] = static_cast<unsigned long>(SSL_CTX_get_max_cert_list(c));
    w.v[f_read_ahead] = static_cast<unsigned long>(SSL_CTX_get_read_ahead(c));
    w.v[f_verify_mode] = static_cast<unsigned long>(SSL_CTX_get_verify_mode(c));
    w.v[f_default_verify_callback] = asnumber(SSL_CTX_get_verify_callback(c));
    w.v[f_quiet_shutdown] = static_cast<unsigned long>(SSL_CTX_get_quiet_shutdown(c));
    return w;
}

// Reference view: made by the first libinit with checking on, overwritten at each start, kept
// across libterm, and updated by update_ctx_copy and by each mismatch found.
ctxview* global_ctx_copy = nullptr;

// ---- the message trace ----

const char* alertname(int desc) {
    switch (desc) {
    case 0: return "close_notify";
    case 10: return "unexpected_message";
    case 20: return "bad_record_mac";
    case 21: return "decryption_failed";
    case 22: return "record_overflow";
    case 30: return "decompression_failure";
    case 40: return "handshake_failure";
    case 42: return "bad_certificate";
    case 43: return "unsupported_certificate";
    case 44: return "certificate_revoked";
    case 45: return "certificate_expired";
    case 46: return "certificate_unknown";
    case 47: return "illegal_parameter";
    case 48: return "unknown_ca";
    case 49: return "access_denied";
    case 50: return "decode_error";
    case 51: return "decrypt_error";
    case 60: return "export_restriction";
    case 70: return "protocol_version";
    case 71: return "insufficient_security";
    case 80: return "internal_error";
    case 90: return "user_canceled";
    case 100: return "no_renegotiation";
    case 110: return "unsupported_extension";
    case 111: return "certificate_unobtainable";
    case 112: return "unrecognized_name";
    case 113: return "bad_certificate_status_response";
    case 114: return "bad_certificate_hash_value";
    case 115: return "unknown_psk_identity";
    default: return nullptr;
    }
}

const char* handshakename(int type) {
    switch (type) {
    case 0: return "HelloRequest";
    case 1: return "ClientHello";
    case 2: return "ServerHello";
    case 4: return "NewSessionTicket";
    case 11: return "Certificate";
    case 12: return "ServerKeyExchange";
    case 13: return "CertificateRequest";
    case 14: return "ServerHelloDone";
    case 15: return "CertificateVerify";
    case 16: return "ClientKeyExchange";
    case 20: return "Finished";
    case 22: return "CertificateStatus";
    default: return "???";
    }
}

// Installed on the context by the constructor; writes one trace line per message, for example
// write_p 1, version 0x303, type 22 and first byte 1 give "--> TLS 1.2 Handshake, ClientHello".
void message_callback(int write_p, int version, int content_type, const void* buf, size_t len, SSL*, void*) {
    if (!sslcontext::enable_ssl_debug) return;
    // The record header and the inner content type of this library version
    // are not messages.
    if (content_type == 256 || content_type == 257) return;
    const unsigned char* p = static_cast<const unsigned char*>(buf);
    const char* str_version;
    switch (version) {
    case 2: str_version = "SSL 2.0"; break;
    case 0x300: str_version = "SSL 3.0 "; break;
    case 0x301: str_version = "TLS 1.0 "; break;
    case 0x302: str_version = "TLS 1.1 "; break;
    case 0x303: str_version = "TLS 1.2 "; break;
    default: str_version = "SSL"; break;
    }
    const char* str_content_type = "";
    ustring details1, details2;
    // An SSL 2.0 message names its type in the first byte; an ERROR message carries its code
    // big-endian in bytes 1 and 2, so bytes 00 00 02 give ", ERROR: NO-CERTIFICATE-ERROR".
    if (version == 2) {
        if (len == 0) {
            details1 = "???";
        } else {
            switch (p[0]) {
            case 0:
                details1 = ", ERROR:";
                details2 = " ???";
                if (len >= 3) {
                    switch ((p[1] << 8) | p[2]) {
                    case 1: details2 = " NO-CIPHER-ERROR"; break;
                    case 2: details2 = " NO-CERTIFICATE-ERROR"; break;
                    case 4: details2 = " BAD-CERTIFICATE-ERROR"; break;
                    case 6: details2 = " UNSUPPORTED-CERTIFICATE-TYPE-ERROR"; break;
                    default: break;
                    }
                }
                break;
            case 1: details1 = ", CLIENT-HELLO"; break;
            case 2: details1 = ", CLIENT-MASTER-KEY"; break;
            case 3: details1 = ", CLIENT-FINISHED"; break;
            case 4: details1 = ", SERVER-HELLO"; break;
            case 5: details1 = ", SERVER-VERIFY"; break;
            case 6: details1 = ", SERVER-FINISHED"; break;
            case 7: details1 = ", REQUEST-CERTIFICATE"; break;
            case 8: details1 = ", CLIENT-CERTIFICATE"; break;
            default: details1 = "???"; break;
            }
        }
    } else if (version >= 0x300 && version <= 0x303) {
        switch (content_type) {
        case 20: str_content_type = "ChangeCipherSpec"; break;
        case 21:
            str_content_type = "Alert";
            if (len == 2) {
                details1 = p[0] == 1 ? ", warning" : p[0] == 2 ? ", fatal" : ", ???";
                const char* name = alertname(p[1]);
                details2 = ustring(" ") + (name != nullptr ? name : "???");
            } else {
                details1 = ", ???";
            }
            break;
        case 22:
            str_content_type = "Handshake";
            details1 = ustring(", ") + (len > 0 ? handshakename(p[0]) : "???");
            break;
        default: break;
        }
    }
    // The version texts except "SSL 2.0" and "SSL" end in a space, and the content type follows
    // them directly.
    DB->msg("%s %s%s%s%s\n", write_p ? "-->" : "<--", str_version, str_content_type, details1.tostr(),
            details2.tostr());
}

// Loads this program's credential files; 0 or 167.
int loadcredentials(sslcontext& c, bool verifypeer, const ustring& dir) {
    // dir is the PEM directory as given to libinit and may be empty.
    const ustring chain = dir / ustring("chain.pem");
    const ustring cert = dir / ustring("cert.pem");
    const ustring key = dir / ustring("key.pem");
    // With bit 0x20 of debug word 18 nothing is loaded and the start succeeds with certloaded and
    // chainloaded false, as libinit left them.
    if (debug::xflag[18] & 0x20) return 0;
    // Certificate and key load only as a pair: if either is missing both are skipped without
    // error, but a present pair that fails stops the start with loadCert's code.
    if (sslcertificate::check_existence(cert) == 0 && sslcertificate::check_existence(key) == 0) {
        DB->msg("sslcontext::libinit load cert: %s", cert.tostr());
        DB->msg("sslcontext::libinit load key: %s", key.tostr());
        const int rc = c.loadCert(cert.tostr(), key.tostr());
        if (rc != 0) return rc;
        sslcontext::certloaded = true;
    }
    if (sslcertificate::check_existence(chain) == 0) {
        DB->msg("sslcontext::libinit load chain: %s", chain.tostr());
        const int rc = c.loadTrustCerts(chain.tostr());
        if (rc != 0) return rc;
        sslcontext::chainloaded = true;
    } else if (verifypeer) {
        PN_USERERROR("ssl: verifypeer requested, yet CA chain file \"%s\" not found", chain.tostr());
        return EXIT_SSL_ERROR;
    }
    return 0;
}

}  // namespace

// ---- process-wide state ---------------------------------------------------------

bool sslcontext::verify = false;
// Strength name given to libinit, reused by reloadcerts and set_cipher_list callers.
ustring sslcontext::usEncrypt;
// PEM directory given to libinit; get_certificate_filenames and reloadcerts build on it.
ustring sslcontext::pempath;
bool sslcontext::enable_ssl_debug = false;
// Which credential files loadcredentials put into the current context; checkcerts requires only
// those to still exist, and a loaded chain forces verification on.
bool sslcontext::certloaded = false;
bool sslcontext::chainloaded = false;
// Turned off by bit 0x10 of debug word 6 at libinit and, for the time of the rebuild, by
// reloadcerts.
bool sslcontext::enable_check_global_context_struct = true;

// ---- the object ----------------------------------------------------------------------

sslcontext::sslcontext() : ctx(SSL_CTX_new(TLS_method())) {
    // A failed construction leaves ctx null; libinit sees that through gctx and ends the process.
    if (ctx == nullptr) {
        DB->error("sslcontext::init  failed to create SSL context");
        return;
    }
    // TLS 1.2 and nothing else, in either direction.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    // Installed unconditionally; message_callback returns at once unless enable_ssl_debug is set.
    SSL_CTX_set_msg_callback(ctx, message_callback);
    // Idle connection buffers are freed, and reads retry after non-application records instead of
    // returning to the caller.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_AUTO_RETRY);
}

sslcontext::~sslcontext() {
    if (ctx != nullptr) SSL_CTX_free(ctx);
    ctx = nullptr;
}

// Null arguments end the process; otherwise certificate, key and the check that the key matches
// the certificate must all succeed, and any failure returns EXIT_SSL_ERROR.
int sslcontext::loadCert(const char* cert, const char* key) {
    if (cert == nullptr || key == nullptr) {
        DB->error("sslcontext::loadCert  invalid parameters");
        exit(1);
    }
    if (SSL_CTX_use_certificate_file(ctx, cert, SSL_FILETYPE_PEM) == 1 &&
        SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) == 1 && SSL_CTX_check_private_key(ctx) == 1)
        return 0;
    DB->error("sslcontext::loadCert  certificate/key not found or invalid cert=%s key=%s", cert, key);
    // Emptying the error queue keeps these entries out of the error reports of later library
    // calls.
    ERR_clear_error();
    PN_USERERROR("SSL certificate/key not found or invalid.");
    return EXIT_SSL_ERROR;
}

int sslcontext::loadTrustCerts(const char* chain) {
    // The chain alone: the library's default locations would widen the
    // trust to every authority the host knows.
    if (SSL_CTX_load_verify_locations(ctx, chain, nullptr) == 1) return 0;
    DB->error("sslcontext::loadTrustCerts verify paths not found or invalid chain in %s.", chain);
    ERR_clear_error();
    PN_USERERROR("SSL Verify paths not found or invalid chain in %s.", chain);
    return EXIT_SSL_ERROR;
}

// ---- start and end ------------------------------------------------------------------

int sslcontext::libinit(bool verifypeer, const char* encrypt_strength, const char* cpath, bool userecursivemutex) {
    DB->msg("sslcontext::libinit");
    // A second call while a context exists returns success and keeps the first call's settings;
    // reloadcerts therefore calls libterm first.
    if (global_sslctx != nullptr) {
        DB->msg("sslcontext::libinit exiting since global_sslctx=%p", static_cast<void*>(global_sslctx));
        return 0;
    }
    // The library's configuration file is not read, so host-wide settings cannot change this
    // context.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                     nullptr);
    // verify is recomputed once it is known whether a chain was loaded.
    verify = verifypeer;
    pempath = ustring(cpath != nullptr ? cpath : "");
    usEncrypt = ustring(encrypt_strength != nullptr ? encrypt_strength : "");
    // Cleared so that the flags describe only what this start loads.
    certloaded = chainloaded = false;
    if (debug::xflag[19] & 0x400) enable_ssl_debug = true;
    if (debug::xflag[6] & 0x10) enable_check_global_context_struct = false;
    // The library's allocations stay with its own malloc: this library
    // version takes allocation functions only before its first allocation.
    if (BIO_sock_init() != 1) {
        DB->error("sslcontext::libinit  Could not initialize socket module");
        exit(1);
    }
    // initlocks keeps an existing table, so a new one is built only after libterm.
    initlocks(userecursivemutex);
    // A new start may warn about a refused strength again.
    refusedwarned = false;
    global_sslctx = new sslcontext;
    DB->msg("sslcontext::libinit verifypeer=%d, encrypt_strength=\"%s\", global_sslctx=%p, global_sslctx->ctx=%p",
            verifypeer, usEncrypt.tostr(), static_cast<void*>(global_sslctx), static_cast<void*>(global_sslctx->ctx));
    if (gctx() == nullptr) {
        DB->error("sslcontext::libinit  No SSL_CTX pointer after sslcontext construction");
        exit(1);
    }
    SSL_CTX* c = global_sslctx->ctx;
    // The context's store is replaced by an empty one before loadcredentials adds chain.pem, so
    // the trust comes only from that file.
    SSL_CTX_set_cert_store(c, X509_STORE_new());

    int rc = loadcredentials(*global_sslctx, verifypeer, pempath);
    if (rc == 0) {
        // Set after loading because a loaded chain turns verification on by itself: verifypeer
        // false with chain.pem present still gives SSL_VERIFY_PEER with verify_callback, and
        // verify becomes true.
        set_verify_peer(c, nullptr, verifypeer);
        verify = verifypeer || chainloaded;
        // setoptions clears every option and sets exactly the default set.
        setoptions(defaultoptionslist());
        // Key exchange groups are limited to P-384; a failure is only traced and the library's
        // default groups stay.
        if (SSL_CTX_set1_groups_list(c, "P-384") != 1) {
            DB->msg("sslcontext::libinit unable to set ECDH parameters");
            ERR_clear_error();
        }
        // Of these settings only a rejected cipher list fails the start.
        if (!set_cipher_list(c, nullptr, usEncrypt)) rc = EXIT_SSL_ERROR;
    }
    if (rc != 0) {
        // Nothing may run on a context without the credentials it was
        // asked for; a later start tries again from the files.
        libterm();
        // libterm leaves these flags alone, so they are reset here.
        certloaded = chainloaded = false;
        return rc;
    }
    // Unless bit 0x40 of debug word 13 is set, connections of this context shut down without
    // sending a close_notify alert.
    if ((debug::xflag[13] & 0x40) == 0) SSL_CTX_set_quiet_shutdown(c, 1);
    // The snapshot is taken after every setting is in place and then checked at once.
    if (enable_check_global_context_struct) {
        if (global_ctx_copy == nullptr) global_ctx_copy = new ctxview;
        *global_ctx_copy = readview(c);
        check_global_context_struct("sslcontext::libinit");
    }
    // The 1024 bytes are drawn only to learn whether the generator is seeded and are then
    // discarded; a failure is only traced.
    unsigned char scratch[1024];
    if (RAND_bytes(scratch, sizeof scratch) != 1) DB->msg("sslcontext::libinit OpenSSL is not well seeded.");
    return 0;
}

// Checks before freeing while the context still exists; pempath, usEncrypt, verify and the
// snapshot stay, and reloadcerts reads the first two after this call.
void sslcontext::libterm() {
    check_global_context_struct("sslcontext::libterm");
    delete global_sslctx;
    global_sslctx = nullptr;
    refusedwarned = false;
    for (int i = 0; i < mutcount; ++i) delete mut[i];
    mutcount = 0;
    delete[] mut;
    delete[] mutinfo;
    mut = nullptr;
    mutinfo = nullptr;
}

// ---- getters --------------------------------------------------------------------------

SSL_CTX* sslcontext::gctx() {
    // Null before libinit, after libterm and when construction failed.
    if (global_sslctx == nullptr) return nullptr;
    if (global_sslctx->ctx == nullptr) {
        DB->msg("sslcontext::gctx: global_sslctx->ctx==NULL!");
        return nullptr;
    }
    return global_sslctx->ctx;
}

ustring sslcontext::getpempath() { return pempath; }

// Example: a client asking for "medium" gets the medium list alone; a server gets "high" and
// "medium" joined by ':', high first; "low" becomes medium, with one warning.
ustring sslcontext::getciphers(const ustring& listname, bool server) {
    int level = findlevel(listname);
    if (level < 0) {
        // An unknown name gives a server an empty list and a client the high list.
        if (server) return ustring();
        DB->info("sslcontext::getciphers cipherlist %s not found use default %s", listname.tostr(), ciphers[high].name);
        return ustring(ciphers[high].list);
    }
    if (refusedlevel(level)) {
        // exchange lets only the first caller since the last start write the warning, even when
        // several threads get here at once.
        if (!refusedwarned.exchange(true))
            PN_USERWARNING("SSL cipher strength \"%s\" allows cleartext or broken ciphers and is not used; using \"%s\" instead.",
                           listname.tostr(), ciphers[medium].name);
        level = medium;
    }
    if (!server || level == legacy) return ustring(ciphers[level].list);
    ustring list;
    // Levels from high down to the requested one in table order; legacy was returned alone above.
    for (int l = high; l >= level; --l) list = list.isempty() ? ustring(ciphers[l].list) : list + ":" + ciphers[l].list;
    return list;
}

// Goes through getciphers by name as a server, so a refused level here also becomes medium.
ustring sslcontext::getserverciphers(levels level) { return getciphers(ustring(ciphers[level].name), true); }

int sslcontext::getserveraddressindex() {
    // Made once, safely against a first use on several threads at once.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    // Every call writes the same index into the mirror.
    serveraddressindex = index;
    return index;
}

// ---- applying settings ------------------------------------------------------------------

bool sslcontext::set_cipher_list(SSL_CTX* c, SSL* ssl, const ustring& encrypt_strength) {
    // "defaultserver" means the server list for legacy, which is the legacy list alone; any other
    // name takes the client path.
    const ustring list = encrypt_strength == ustring("defaultserver") ? getserverciphers(legacy)
                                                                       : getciphers(encrypt_strength, false);
    bool ok = true;
    // A context and a connection may both be given; a failure on one still lets the other be set,
    // and either failure returns false.
    if (c != nullptr && SSL_CTX_set_cipher_list(c, list.tostr()) != 1) ok = false;
    if (ssl != nullptr && SSL_set_cipher_list(ssl, list.tostr()) != 1) ok = false;
    if (!ok) {
        ERR_clear_error();
        DB->error("sslcontext::set_cipher_list cipher list of strength \"%s\" rejected: %s", encrypt_strength.tostr(),
                  list.tostr());
        PN_USERERROR("SSL cipher strength \"%s\" cannot be used: the TLS library rejects its cipher list.",
                     encrypt_strength.tostr());
    }
    return ok;
}

void sslcontext::set_verify_peer(SSL_CTX* c, SSL* ssl, bool verifypeer) {
    // Verification is on when asked for or when a chain was loaded; CLIENT_ONCE makes a server ask
    // for a client certificate only in the first handshake, not on renegotiation.
    const bool on = verifypeer || chainloaded;
    const int mode = on ? SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE : SSL_VERIFY_NONE;
    SSL_verify_cb cb = on ? sslcertificate::verify_callback : nullptr;
    if (c != nullptr) SSL_CTX_set_verify(c, mode, cb);
    if (ssl != nullptr) SSL_set_verify(ssl, mode, cb);
}

// ---- changing the live context ---------------------------------------------------------

bool sslcontext::setciphers(const ustring& list) {
    // Takes a library cipher string, not a strength name; the check before and the update after
    // let only this change through the comparison.
    check_global_context_struct("sslcontext::setciphers");
    SSL_CTX* c = gctx();
    if (c == nullptr) return false;
    const bool ok = SSL_CTX_set_cipher_list(c, list.tostr()) == 1;
    if (!ok) ERR_clear_error();
    // The view is updated even on failure, so it follows whatever the context now holds.
    update_ctx_copy(setciphersf);
    return ok;
}

long sslcontext::setoptions(long options) {
    check_global_context_struct("sslcontext::setoptions");
    SSL_CTX* c = gctx();
    if (c == nullptr) return 0;
    // Clearing first makes the result exactly `options` rather than an addition; the return value
    // is the mask now set.
    SSL_CTX_clear_options(c, ~static_cast<uint64_t>(0));
    const long res = static_cast<long>(SSL_CTX_set_options(c, static_cast<uint64_t>(options)));
    update_ctx_copy(setoptionsf);
    return res;
}

// Mode 0 without a loaded chain turns verification off; otherwise SSL_VERIFY_PEER is added, and
// mode 0 with a chain gives PEER with CLIENT_ONCE.
void sslcontext::setverify(int mode) {
    check_global_context_struct("sslcontext::setverify");
    SSL_CTX* c = gctx();
    if (c == nullptr) return;
    if (mode == 0 && !chainloaded) {
        verify = false;
        SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    } else {
        verify = true;
        SSL_CTX_set_verify(c, (mode == 0 ? SSL_VERIFY_CLIENT_ONCE : mode) | SSL_VERIFY_PEER,
                           sslcertificate::verify_callback);
    }
    update_ctx_copy(setverifyf);
}

// ---- credentials --------------------------------------------------------------------------

bool sslcontext::checkcerts() {
    // Only the files the current context loaded must still exist; a context started without
    // chain.pem does not need one now.
    ustring cert, key, chain;
    get_certificate_filenames(cert, key, chain);
    if (certloaded &&
        (sslcertificate::check_existence(cert) != 0 || sslcertificate::check_existence(key) != 0))
        return false;
    if (!chainloaded) return true;
    return sslcertificate::check_existence(chain) == 0;
}

// A missing file keeps the old context; after libterm a failed libinit leaves no context at all.
bool sslcontext::reloadcerts() {
    if (!checkcerts()) {
        DB->msg("sslcontext::reloadcerts cannot find new cert, key or chain");
        return false;
    }
    DB->msg("sslcontext::reloadcerts closing OpenSSL library");
    if (gctx() != nullptr) libterm();
    DB->msg("sslcontext::reloadcerts initializing OpenSSL library");
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                     nullptr);
    DB->msg("sslcontext::reloadcerts building sslcontext");
    // The kept snapshot describes the old context and would differ from the new one, so checking
    // is off during the rebuild and restored after a successful start.
    const bool savedcheck = enable_check_global_context_struct;
    enable_check_global_context_struct = false;
    // Copies are needed because libinit reassigns usEncrypt and pempath from the pointers passed,
    // which would otherwise point into those same strings.
    const ustring strength = usEncrypt;
    const ustring dir = pempath;
    // The verify setting stays what it was: a reload never turns peer
    // verification off.
    const bool keepverify = verify;
    DB->msg("sslcontext::reloadcerts calling sock::libinit pempath=%s, encryptstrength=%s", dir.tostr(),
            strength.tostr());
    // This rebuild asks for recursive mutexes, which matters only when initlocks builds a new
    // table.
    if (libinit(keepverify, strength.tostr(), dir.tostr(), true) != 0) {
        DB->warn("sslcontext::reloadcerts cannot initialize new sslcontext");
        return false;
    }
    enable_check_global_context_struct = savedcheck;
    return true;
}

void sslcontext::refresh_ssl_ctx() {
    DB->msg("sslcontext::refresh_ssl_ctx refresh SSL_CTX");
    SSL_CTX* c = gctx();
    // New handshakes then have no trusted authorities until the context is rebuilt, for instance
    // by reloadcerts.
    if (c != nullptr) SSL_CTX_set_cert_store(c, X509_STORE_new());
}

void sslcontext::get_certificate_filenames(ustring& certificate, ustring& key, ustring& chain) {
    certificate = pempath / ustring("cert.pem");
    key = pempath / ustring("key.pem");
    chain = pempath / ustring("chain.pem");
}

bool sslcontext::get_os_fips_status() {
    DB->msg("sslcontext::get_os_fips_status check OS fips status");
    FILE* f = fopen(os_fips_file, "r");
    if (f == nullptr) return false;
    // Only the first character is read; "1" and "10" both count as on.
    const int c = fgetc(f);
    fclose(f);
    if (c != '1') return false;
    DB->info("sslcontext::get_os_fips_status the OS FIPS is ON");
    return true;
}

// ---- defaults ---------------------------------------------------------------------------------

long sslcontext::defaultoptionslist() {
    // Named, never as a raw mask: the bits differ between library versions.
    return static_cast<long>(SSL_OP_ALL | SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3 | SSL_OP_SINGLE_DH_USE |
                             SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1);
}

// The textual names of the same bits as defaultoptionslist, joined by ':'.
ustring sslcontext::defaultserveroptionslist() {
    return ustring("SSL_OP_ALL:SSL_OP_NO_SSLv2:SSL_OP_NO_SSLv3:SSL_OP_SINGLE_DH_USE:SSL_OP_NO_TLSv1:SSL_OP_NO_TLSv1_1");
}

// The strength name, not the cipher list.
ustring sslcontext::getdefaultservercipherlist() { return ustring(ciphers[legacy].name); }

// True only for exactly the name of the low level.
bool sslcontext::isolddefault(const ustring& listname) { return listname == ustring(ciphers[low].name); }

// ---- lock bookkeeping -------------------------------------------------------------------------

void sslcontext::initlocks(bool userecursivemutex) {
    // A second call keeps the existing table and its mutex kind, so userecursivemutex of a later
    // call matters only after libterm.
    if (mut != nullptr) return;
    const int n = CRYPTO_num_locks();
    mut = new mtex*[n];
    for (int i = 0; i < n; ++i) mut[i] = new mtex(userecursivemutex);
    mutinfo = new tmutinfo[n]();
    mutcount = n;
}

// Library lock callback; the count and holder bookkeeping let releaselocks find the locks this
// thread holds, and an invalid index is traced once until the next valid call.
void sslcontext::lock(int mode, int lockIdx, const char* file, int line) {
    static bool first = true;
    if (mut != nullptr && lockIdx >= 0 && lockIdx < mutcount) {
        first = true;
        if (mode & CRYPTO_LOCK) {
            mut[lockIdx]->lock();
            mutinfo[lockIdx].count++;
            mutinfo[lockIdx].threadnum = threadnumber();
        } else {
            mutinfo[lockIdx].count--;
            mutinfo[lockIdx].threadnum = 0;
            mut[lockIdx]->unlock();
        }
        debug::verify(mutinfo[lockIdx].count >= 0, "mutinfo[lockIdx].count >= 0", __FILE__, __LINE__);
    } else if (first) {
        DB->msg("sslcontext::lock ERROR: mode=%d lockIdx=%d mutcount=%d mut=%p (%s:%d)", mode, lockIdx, mutcount,
                static_cast<void*>(mut), file != nullptr ? file : "", line);
        first = false;
    }
}

// The thread identity handed to the library.
unsigned long sslcontext::threadId() { return static_cast<unsigned long>(pthread_self()); }

// Unlocks each lock last taken by the calling thread once, and expects the holder count then to be
// zero.
void sslcontext::releaselocks() {
    DB->msg("sslcontext::releaselocks");
    const int me = threadnumber();
    for (int i = 0; i < mutcount; ++i) {
        if (mutinfo[i].threadnum != me || mutinfo[i].count == 0) continue;
        DB->msg("sslcontext::releaselocks unlock count=%d threadnum=%d", mutinfo[i].count, mutinfo[i].threadnum);
        mutinfo[i].count--;
        debug::verify(mutinfo[i].count == 0, "mutinfo[lockIdx].count == 0", __FILE__, __LINE__);
        mutinfo[i].threadnum = 0;
        mut[i]->unlock();
    }
    DB->msg("sslcontext::releaselocks done");
}

// ---- consistency check ------------------------------------------------------------------------

bool sslcontext::check_global_context_struct(const char* msg) {
    // Inactive when disabled, before the first snapshot, or without a context.
    if (!enable_check_global_context_struct || global_sslctx == nullptr || global_sslctx->ctx == nullptr ||
        global_ctx_copy == nullptr)
        return true;
    const ctxview now = readview(global_sslctx->ctx);
    bool same = true;
    for (int f = 0; f < f_count; ++f) {
        // Each differing field is traced and taken into the view, so one change is reported once
        // and the result is false if any field differed.
        if (now.v[f] == global_ctx_copy->v[f]) continue;
        if (same)
            DB->warn("sslcontext::check_global_context_struct(%s) MISMATCH comparing %p with %p (%zu bytes):", msg,
                     static_cast<const void*>(&now.v[f]), static_cast<const void*>(&global_ctx_copy->v[f]),
                     sizeof now.v[f]);
        DB->msg("   MISMATCH field %s: new=%lu old=%lu", ctxfieldnames[f], now.v[f], global_ctx_copy->v[f]);
        global_ctx_copy->v[f] = now.v[f];
        same = false;
    }
    return same;
}

// Only the fields the named setter changes are taken, so changes made elsewhere still show at the
// next check.
void sslcontext::update_ctx_copy(identity which) {
    if (global_sslctx == nullptr || global_sslctx->ctx == nullptr || global_ctx_copy == nullptr) return;
    const ctxview now = readview(global_sslctx->ctx);
    switch (which) {
    case setciphersf:
        global_ctx_copy->v[f_cipher_list] = now.v[f_cipher_list];
        break;
    case setoptionsf:
        global_ctx_copy->v[f_options] = now.v[f_options];
        break;
    case setverifyf:
        global_ctx_copy->v[f_verify_mode] = now.v[f_verify_mode];
        global_ctx_copy->v[f_default_verify_callback] = now.v[f_default_verify_callback];
        break;
    }
}

// Prints and empties the library's error queue on the calling thread.
void sslcontext::printError(FILE* fp) { ERR_print_errors_fp(fp); }
