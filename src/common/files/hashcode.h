// SHA-1 hash codes: the 20-byte digest that names data throughout the
// system (buffer hashes, guard values of the checked memory modes), and the
// incremental hash that computes it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/memory/safepool.h"

class ustring;

// ---- hash code value ----------------------------------------------------
// Exactly the 20 digest bytes in their standard order; stored as they are.
class hashcode {
public:
    unsigned char data[20];

    // ---- named constants ----
    static const hashcode zero;   // twenty zero bytes: no hash
    static const hashcode empty;  // the SHA-1 of no bytes

    // ---- construction ----
    // Uninitialised bytes, as a plain value type.
    hashcode() = default;
    // The SHA-1 of `size` bytes at `text`.
    hashcode(const char* text, unsigned long size);
    // From 40 hexadecimal digits; any other length fails a verification and
    // gives twenty zero bytes. A bad digit is logged and read as 0.
    explicit hashcode(const ustring& hexhash);

    // ---- text forms ----
    // 40 lower-case hexadecimal digits.
    ustring image() const;
    // The first 5 bytes as 10 digits followed by "...".
    ustring partialimage() const;

    // ---- comparison ----
    // The difference of the first bytes when they differ, else -1, 0 or 1
    // by unsigned byte-wise comparison. Negative: this orders first.
    int compare(const hashcode& other) const;
    bool operator==(const hashcode& other) const { return compare(other) == 0; }
    bool operator!=(const hashcode& other) const { return compare(other) != 0; }

    // ---- numeric views ----
    // The 32-bit word `index` (0 to 4) in native byte order; an index out of
    // range fails a verification and gives 0.
    uint32_t operator[](int index) const;
    // Hash-table key: bytes 4 to 7.
    uint32_t operator~() const { return (*this)[1]; }
};

static_assert(sizeof(hashcode) == 20, "hashcode must be exactly the digest");

// ---- incremental hash ---------------------------------------------------
// One digest per object: construct, update any number of times, result.
// REQUIRES: used by one thread at a time.
class lowhash {
public:
    // Engine interface.
    class sha1 {
    public:
        virtual ~sha1() = default;
        virtual void update(const char* buf, unsigned int size) = 0;
        virtual void result(hashcode& hash) = 0;
    };
    class openssl_sha1;

    lowhash();
    ~lowhash();
    lowhash(const lowhash&) = delete;
    lowhash& operator=(const lowhash&) = delete;

    void update(const char* buf, int size);
    void result(hashcode& hash);

    // Engine factory in use for every new lowhash.
    static sha1* (*init)();
    static sha1* init_openssl();
    static void set_openssl();
    // Name of the engine in use: "OpenSSL".
    static const char* image();

private:
    sha1* impl;
};
