// The process-wide TLS context: the one context object of the TLS library
// that every TLS socket is created from. The socket library's start-up
// builds it once from the transport kind, the PEM directory (`sysdir`) and
// the cipher-strength level. It fixes the protocol (TLS 1.2 alone), the
// context options, the ECDH group (P-384), the cipher list of the strength
// level, this program's certificate and key, the trust chain, and whether
// peers are verified.
//
// Trust: the chain is chain.pem of the PEM directory alone (the library's
// default trust locations are never added), loaded once here. Whenever
// chain.pem is loaded, every connection verifies its peer against it, so a
// transport kind never turns verification off while there is a chain to
// verify with.
//
// Strength levels: "legacy", "medium" and "high" (any case) are lists of
// ECDHE/AES ciphers; "cleartext", "insecure" and "low" (NULL and 3DES
// ciphers) are refused with a warning, written once per context, and
// "medium" is used instead. A list the library rejects is an error that
// names the level.
//
// Thread-safety: libinit, libterm and reloadcerts run while no TLS
// connection is active (start-up, shut-down). In between the context is
// shared read-only by the connections; only the setters change it. The
// library locks itself: the lock callbacks are kept for their bookkeeping
// and are not installed.
#pragma once

#include <openssl/ssl.h>

#include <cstdio>

#include "common/memory/safepool.h"
#include "common/strings/ustring.h"

class sslcontext {
public:
    enum levels {
        first = 0,
        cleartext = 0,
        insecure = 1,
        legacy = 2,
        low = 3,
        medium = 4,
        high = 5,
        count = 6,
    };
    // Which setter changed the live context.
    enum identity {
        setciphersf = 0,
        setoptionsf = 1,
        setverifyf = 2,
    };

    // ---- the object ----
    // A library context of the version-flexible method held to TLS 1.2,
    // with the message trace and the modes release-buffers and auto-retry;
    // ctx stays null when the library fails.
    sslcontext();
    ~sslcontext();
    sslcontext(const sslcontext&) = delete;
    sslcontext& operator=(const sslcontext&) = delete;

    // This program's certificate and key (PEM) into ctx, checked to match:
    // 0, or 167 with the user message "SSL certificate/key not found or
    // invalid.". A null path ends the process with status 1.
    int loadCert(const char* cert, const char* key);
    // The chain file (PEM certificates) as the trust store: 0, or 167 with
    // "SSL Verify paths not found or invalid chain in %s.".
    int loadTrustCerts(const char* chain);

    SSL_CTX* ctx;

    // ---- start and end ----
    // Builds the one context. 0 on success (also when one exists); 167 when
    // a certificate, key, chain or the cipher list cannot be used, or when
    // verifypeer is asked without chain.pem. A failed start leaves no
    // context, so that nothing runs on a half-built one. cpath is the PEM
    // directory.
    static int libinit(bool verifypeer, const char* encrypt_strength, const char* cpath, bool userecursivemutex);
    static void libterm();

    // ---- getters ----
    // The library context, or null (no context: the default transport).
    static SSL_CTX* gctx();
    static ustring getpempath();
    // The cipher list of a level name. A refused level reads as "medium"
    // and warns once per context (once while there is none). A client gets
    // the level's list; a server of medium or high the lists from high down
    // to the level, joined by ":". An unknown name
    // gives a client the high list (with an info trace), a server "".
    static ustring getciphers(const ustring& listname, bool server);
    static ustring getserverciphers(levels level);
    // The per-connection peer-data index (allocated on first use).
    static int getserveraddressindex();

    // ---- applying settings (null arguments are skipped) ----
    // "defaultserver" selects the legacy list, any other text its level.
    // False (with an error naming the level) when the library rejects it.
    static bool set_cipher_list(SSL_CTX* c, SSL* ssl, const ustring& encrypt_strength);
    // Peer verification (verify-peer, client-once, with the certificate
    // check of sslcertificate) when asked or while chain.pem is loaded;
    // none otherwise.
    static void set_verify_peer(SSL_CTX* c, SSL* ssl, bool verifypeer);

    // ---- changing the live context ----
    static bool setciphers(const ustring& list);
    // Clears every option, then sets `options`; the resulting mask.
    static long setoptions(long options);
    static void setverify(int mode);

    // ---- credentials ----
    // Whether the files loaded at start are still all there.
    static bool checkcerts();
    // Rebuilds the context from the files, keeping the verify setting.
    static bool reloadcerts();
    // Drops the trust chain (a new, empty store).
    static void refresh_ssl_ctx();
    static void get_certificate_filenames(ustring& certificate, ustring& key, ustring& chain);
    // Whether the operating system runs in FIPS mode; nothing here switches
    // the library into it.
    static bool get_os_fips_status();

    // ---- defaults ----
    // The option mask of the context: SSL_OP_ALL and no SSLv3, TLS 1.0 or
    // TLS 1.1, in this library's bits.
    static long defaultoptionslist();
    static ustring defaultserveroptionslist();
    static ustring getdefaultservercipherlist();
    static bool isolddefault(const ustring& listname);

    // ---- lock bookkeeping ----
    static void initlocks(bool userecursivemutex);
    static void lock(int mode, int lockIdx, const char* file, int line);
    static unsigned long threadId();
    static void releaselocks();

    // ---- consistency check (a trace aid) ----
    // Compares what the library's accessors show of the context with the
    // snapshot; traces each difference and takes it over. True when none.
    static bool check_global_context_struct(const char* msg);
    static void update_ctx_copy(identity which);

    static void printError(FILE* fp);

    // ---- process-wide state ----
    static bool verify;
    static ustring usEncrypt;
    static ustring pempath;
    static bool enable_ssl_debug;
    static bool certloaded;
    static bool chainloaded;
    static bool enable_check_global_context_struct;

    PN_POOLED_ALLOC(sslcontext)
};
