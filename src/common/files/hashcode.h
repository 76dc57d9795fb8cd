// SHA-1 hash codes: the 20-byte digest that names data throughout the
// system (buffer hashes, file-attribute hashes in directory records, block
// names of the storage server, guard values of the checked memory modes),
// and the incremental hash that computes it.
//
// The named constants are fixed at compile time, so static initialisers in
// any file may use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>

#include "common/memory/safepool.h"

class ustring;
class fileref;

// ---- hash code value ----------------------------------------------------
// Exactly the 20 digest bytes in their standard order; stored as they are.
class hashcode {
public:
    unsigned char data[20];

    // ---- named constants ----
    static const hashcode zero;   // twenty zero bytes: no hash
    static const hashcode empty;  // the SHA-1 of no bytes
    static const hashcode ones;   // twenty 0xff bytes
    // The largest atomic block of zero bytes of the storage server, and
    // three levels of composite blocks of such zeros.
    static const hashcode largestatomicofzeroes;
    static const hashcode largestcompositeofzeroes1;
    static const hashcode largestcompositeofzeroes2;
    static const hashcode largestcompositeofzeroes3;

    // ---- construction ----
    // Uninitialised bytes, as a plain value type.
    hashcode() = default;
    // The SHA-1 of `size` bytes at `text`.
    hashcode(const char* text, unsigned long size);
    // From 40 hexadecimal digits of either case; any other length fails a
    // verification and gives twenty zero bytes. A bad digit is logged and
    // read as 0.
    explicit hashcode(const ustring& hexhash);
    // The SHA-1 of a buffer's bytes, child by child for a buffer made of
    // parts; a null handle gives `empty`.
    explicit hashcode(const fileref& data);
    // The hash of a file's attributes: mtime (4 bytes), size (8), attr (1),
    // extflags (4, only when not 0), the path's bytes, and confighash (20,
    // only when it is not `empty`), integers little-endian. `kind` takes no
    // part.
    hashcode(const ustring& fullpath, int mtime, unsigned long size, char attr, char kind, unsigned int extflags,
             const hashcode& confighash);

    // Tag of hash arrays in pooled containers.
    static const char* stlclassname() { return "hashcode<>"; }

    // ---- text and raw forms ----
    // 40 lower-case hexadecimal digits.
    ustring image() const;
    // The first 5 bytes as 10 digits followed by "...".
    ustring partialimage() const;
    // Copy the 20 bytes out of / into memory at `p`.
    void binaryget(void* p) const;
    void binaryset(const void* p);

    // ---- comparison and arithmetic ----
    // The difference of the first bytes when they differ, else -1, 0 or 1
    // by unsigned byte-wise comparison. Negative: this orders first.
    int compare(const hashcode& other) const;
    bool operator==(const hashcode& other) const { return compare(other) == 0; }
    bool operator!=(const hashcode& other) const { return compare(other) != 0; }
    // Byte-wise exclusive or.
    hashcode operator^(const hashcode& other) const;
    // Hash-table key: bytes 4 to 7 as a little-endian number.
    uint32_t operator~() const;
    // The 32-bit word `index` (0 to 4) in native byte order; an index out of
    // range fails a verification and gives 0.
    uint32_t operator[](int index) const;
    // The 64-bit word `index` (0 or 1) in native byte order; out of range as
    // above.
    uint64_t index64(int index) const;
    // A value in [0, 1) that spreads hashes evenly: bytes 12 to 19 as a
    // little-endian number, its low 52 bits over 2^52. Both give the same
    // value by different arithmetic.
    double spread() const;
    double spread2() const;
    // Zero bits below the lowest / above the highest set bit of the 160-bit
    // little-endian number (byte 0 least significant); 160 for `zero`.
    int count_zero_bits_from_lsb() const;
    int count_zero_bits_from_msb() const;
    int count_zero_bits() const;

private:
    struct hextext {};
    static constexpr int hexdigit(char c) {
        return (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : 0;
    }
    // For the constants: 40 lower-case digits, read at compile time.
    constexpr hashcode(hextext, const char* hex) : data{} {
        for (int j = 0; j < 20; ++j) {
            data[j] = static_cast<unsigned char>(hexdigit(hex[2 * j]) * 16 + hexdigit(hex[2 * j + 1]));
        }
    }
};

static_assert(sizeof(hashcode) == 20, "hashcode must be exactly the digest");

// The 20 raw bytes. A short read sets the stream's failbit and leaves
// `zero`.
std::ostream& operator<<(std::ostream& os, const hashcode& h);
std::istream& operator>>(std::istream& is, hashcode& h);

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
    // Our own block transform, hashing whole blocks from the caller's memory.
    class intel_sha1;
    // OpenSSL's digest.
    class openssl_sha1;

    // The first lowhash of the process settles the engine choice before it
    // makes its own engine.
    lowhash();
    ~lowhash();
    lowhash(const lowhash&) = delete;
    lowhash& operator=(const lowhash&) = delete;

    void update(const char* buf, int size);
    // The digest of all bytes fed. REQUIRES: called once.
    void result(hashcode& hash);

    // Engine factory for every new lowhash; starts as init_intel.
    static sha1* (*init)();
    static sha1* init_intel();
    static sha1* init_openssl();
    // Every later lowhash uses OpenSSL.
    static void set_openssl();
    // Name of the engine in use: "Intel" or "OpenSSL".
    static const char* image();

private:
    sha1* impl;
};

// Called by a block transform that cannot run on this processor: switches
// the factory to OpenSSL for the rest of the process.
extern "C" void sha1_intel_non_ssse3_cpu_stub();
