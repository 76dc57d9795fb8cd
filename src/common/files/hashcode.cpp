#include "common/files/hashcode.h"

#include <cstring>

#include <openssl/evp.h>

#include "common/log/debug.h"
#include "common/strings/ustring.h"

// ---- OpenSSL engine -----------------------------------------------------
class lowhash::openssl_sha1 : public lowhash::sha1 {
public:
    openssl_sha1() : md(EVP_sha1()), ctx(EVP_MD_CTX_new()) {
        if (ctx != nullptr) {
            EVP_DigestInit(ctx, md);
        }
        PN_VERIFY(ctx != nullptr);
    }
    ~openssl_sha1() override { EVP_MD_CTX_free(ctx); }
    openssl_sha1(const openssl_sha1&) = delete;
    openssl_sha1& operator=(const openssl_sha1&) = delete;

    void update(const char* buf, unsigned int size) override {
        if (ctx != nullptr && size > 0) {
            EVP_DigestUpdate(ctx, buf, size);
        }
    }
    void result(hashcode& hash) override {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (ctx == nullptr || EVP_DigestFinal(ctx, out, &len) != 1 || len != sizeof(hash.data)) {
            memset(hash.data, 0, sizeof(hash.data));
            return;
        }
        memcpy(hash.data, out, sizeof(hash.data));
    }

private:
    const EVP_MD* md;
    EVP_MD_CTX* ctx;
    PN_POOLED_ALLOC(openssl_sha1)
};

lowhash::sha1* (*lowhash::init)() = &lowhash::init_openssl;

lowhash::sha1* lowhash::init_openssl() { return new openssl_sha1(); }

void lowhash::set_openssl() { init = &lowhash::init_openssl; }

const char* lowhash::image() { return init == &lowhash::init_openssl ? "OpenSSL" : "Intel"; }

lowhash::lowhash() : impl(init()) {}

lowhash::~lowhash() { delete impl; }

void lowhash::update(const char* buf, int size) {
    if (size > 0) {
        impl->update(buf, static_cast<unsigned int>(size));
    }
}

void lowhash::result(hashcode& hash) { impl->result(hash); }

// ---- hash code ----------------------------------------------------------
namespace {

hashcode makezero() {
    hashcode h;
    memset(h.data, 0, sizeof(h.data));
    return h;
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    debug::msg("Invalid hex character (0x%02x) in intval", static_cast<unsigned char>(c));
    return 0;
}

const char hexdigits[] = "0123456789abcdef";

}  // namespace

const hashcode hashcode::zero = makezero();
const hashcode hashcode::empty = hashcode("", 0);

hashcode::hashcode(const char* text, unsigned long size) {
    lowhash h;
    // The engines take a 32-bit count; larger inputs go in pieces.
    while (size > 0) {
        unsigned long n = size > 0x40000000UL ? 0x40000000UL : size;
        h.update(text, static_cast<int>(n));
        text += n;
        size -= n;
    }
    h.result(*this);
}

hashcode::hashcode(const ustring& hexhash) {
    memset(data, 0, sizeof(data));
    const bool lenok = hexhash.bytelength() == 2 * static_cast<int>(sizeof(hashcode));
    debug::verify(lenok, "hexhash.bytelength() == 2*sizeof(hashcode)", __FILE__, __LINE__);
    if (!lenok) {
        return;
    }
    const char* s = hexhash.tostr();
    for (size_t j = 0; j < sizeof(data); ++j) {
        data[j] = static_cast<unsigned char>(hexval(s[2 * j]) * 16 + hexval(s[2 * j + 1]));
    }
}

ustring hashcode::image() const {
    char buf[2 * sizeof(data) + 1];
    for (size_t j = 0; j < sizeof(data); ++j) {
        buf[2 * j] = hexdigits[data[j] >> 4];
        buf[2 * j + 1] = hexdigits[data[j] & 0x0f];
    }
    buf[2 * sizeof(data)] = 0;
    return ustring(buf);
}

ustring hashcode::partialimage() const {
    char buf[14];
    for (size_t j = 0; j < 5; ++j) {
        buf[2 * j] = hexdigits[data[j] >> 4];
        buf[2 * j + 1] = hexdigits[data[j] & 0x0f];
    }
    memcpy(buf + 10, "...", 4);
    return ustring(buf);
}

int hashcode::compare(const hashcode& other) const {
    if (data[0] != other.data[0]) {
        return static_cast<int>(data[0]) - static_cast<int>(other.data[0]);
    }
    const int r = memcmp(data, other.data, sizeof(data));
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

uint32_t hashcode::operator[](int index) const {
    const bool ok = index >= 0 && index < static_cast<int>(sizeof(data) / 4);
    debug::verify(ok, "index >= 0 && index < ((20)/4)", __FILE__, __LINE__);
    if (!ok) {
        return 0;
    }
    uint32_t w;
    memcpy(&w, data + 4 * index, sizeof(w));
    return w;
}
