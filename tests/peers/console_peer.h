// Stand-in for the management console server, in the test's own process:
// a listener on 127.0.0.1 (port 0), plain TCP or TLS, that serves one
// connection on a thread of its own with a script the test gives. The
// script reads the agent's capsules and answers as the server would: every
// body a capsule (4-byte length in host order, then the bytes), an
// enciphered body after the one-byte premessage 0x01, under AES-128-ECB
// with PKCS#7 padding and the agent-message key. The cipher here is the
// peer's own (the TLS library's EVP calls), not the agent's.
//
// TLS needs the socket library started with "tls" and a directory holding
// chain.pem, cert.pem and key.pem (see testpki.h).
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "common/net/sock.h"
#include "pnclient/obk_setting.h"
#include "pnclient/agent_message.h"
#include "support/rawpeer.h"

namespace console {

// AES-128-ECB with PKCS#7 padding under the agent-message key; false when
// the cipher refuses the input (deciphering only).
inline bool cipher(const std::string& in, bool encode, std::string& out) {
    const unsigned char* key = agent_message_obk().bytes();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    out.assign(in.size() + 32, '\0');
    int n1 = 0;
    int n2 = 0;
    auto* o = reinterpret_cast<unsigned char*>(&out[0]);
    const bool ok = key != nullptr && EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr, encode ? 1 : 0) == 1 &&
                    EVP_CipherUpdate(ctx, o, &n1, reinterpret_cast<const unsigned char*>(in.data()),
                                     static_cast<int>(in.size())) == 1 &&
                    EVP_CipherFinal_ex(ctx, o + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    out.resize(ok ? static_cast<size_t>(n1 + n2) : 0);
    return ok;
}

// The server's end of one connection.
class conn {
public:
    explicit conn(tcpsockp sock) : s(sock) {}

    // One capsule's body; false at the end of the stream or on a failure.
    bool readcapsule(std::string& body, int secs = 20) {
        uint32_t n = 0;
        if (s->recvbytes(&n, 4, secs) != 4) return false;
        body.assign(n, '\0');
        return n == 0 || s->recvbytes(&body[0], static_cast<int>(n), secs) == static_cast<int>(n);
    }
    // One body as the agent sends it: the premessage and an enciphered
    // capsule (deciphered here), or a plain capsule. Every body read is
    // also kept in `bodies`.
    bool readbody(std::string& plain, bool* enciphered = nullptr, int secs = 20) {
        std::string first;
        if (!readcapsule(first, secs)) return false;
        const bool pre = first.size() == 1 && first[0] == 0x01;
        if (enciphered != nullptr) *enciphered = pre;
        if (!pre) {
            plain = first;
        } else {
            std::string ct;
            if (!readcapsule(ct, secs)) return false;
            if (ct.empty()) {
                plain.clear();
            } else if (!cipher(ct, false, plain)) {
                return false;
            }
        }
        bodies.push_back(plain);
        return true;
    }
    std::string readbody() {
        std::string b;
        readbody(b);
        return b;
    }
    bool sendcapsule(const std::string& body) {
        const uint32_t n = static_cast<uint32_t>(body.size());
        std::string frame(reinterpret_cast<const char*>(&n), 4);
        frame += body;
        return s->sendbytes(frame.data(), static_cast<int>(frame.size()), 20) == static_cast<int>(frame.size());
    }
    // A body as the server sends it: enciphered after the premessage, or
    // old-style.
    bool sendbody(const std::string& plain, bool encipher = true) {
        if (!encipher) return sendcapsule(plain);
        std::string ct;
        if (!plain.empty() && !cipher(plain, true, ct)) return false;
        return sendcapsule(std::string(1, '\x01')) && sendcapsule(ct);
    }
    bool sendbytes(const std::string& bytes) {
        return s->sendbytes(bytes.data(), static_cast<int>(bytes.size()), 20) == static_cast<int>(bytes.size());
    }
    // Up to n raw bytes, stopping at the end of the stream.
    std::string readraw(size_t n, int secs = 20) {
        std::string got(n, '\0');
        const int r = s->recvbytes(&got[0], static_cast<int>(n), secs);
        got.resize(r > 0 ? static_cast<size_t>(r) : 0);
        return got;
    }
    // Whether the agent sends nothing more before it closes.
    bool endsquietly(int secs = 20) {
        char c;
        try {
            return s->recvbytes(&c, 1, secs) <= 0;
        } catch (const tcpsock::timeout&) {
            return false;
        }
    }
    void close() { s->close(); }

    tcpsockp s;
    std::vector<std::string> bodies;
};

typedef std::function<void(conn&)> script;

// A listener on 127.0.0.1 that serves one connection with a script.
class peer {
public:
    explicit peer(tsocktype kind) : type(kind) {
        l = tcpsock::createrawserverp(kind, 0, 0);
        if (kind == tsocktype::ssl) l->set_SSL_conn_opts(true, true, false);
        opened = l->open(ustring("127.0.0.1")) && l->listen(4);
    }
    ~peer() { join(); }
    peer(const peer&) = delete;
    peer& operator=(const peer&) = delete;

    // Accepts one connection and runs the script on it, on a thread.
    void serve(script s) {
        acc.reset(new acceptor(l));
        done = std::async(std::launch::async, [this, s] {
            tcpsockp c = acc->get();
            if (c.isnull()) return;
            conn cn(c);
            s(cn);
            bodies = cn.bodies;
        });
    }
    // A raw client of the agent's kind, connected to this peer; null when
    // the connect failed.
    tcpsockp connect() const {
        tcpsockp c = tcpsock::createrawclientp(type, IPADDR(tipaddr::localhost, l->addr().getport()), 0);
        if (!c->open()) return tcpsockp();
        return c;
    }
    // Waits for the script (bounded); false when it did not finish.
    bool join(int limit_ms = 60000) {
        if (!done.valid()) return true;
        const bool finished = done.wait_for(std::chrono::milliseconds(limit_ms)) == std::future_status::ready;
        if (!finished) l->close();
        done.wait();
        if (acc) acc->stop();
        return finished;
    }

    tsocktype type;
    tcpsockp l;
    bool opened = false;
    // The bodies the script read, once join returned.
    std::vector<std::string> bodies;

private:
    std::unique_ptr<acceptor> acc;
    std::future<void> done;
};

}  // namespace console
