// Chunk types: the one-byte kind of a chunk the storage server stores. The
// low three bits give the base kind (encrypted, atomic, header, extended
// atomic, empty, or a composite recipe of 2-, 4- or 8-byte element
// references); bit 3 marks the directory variant of atomic chunks and
// recipes. Only the low four bits are ever kept.
// Threads: a plain value.
#pragma once

#include "common/strings/ustring.h"

class chunktype {
public:
    // ---- constants ----
    static constexpr unsigned char encrypted = 0;
    static constexpr unsigned char atomic = 1;
    static constexpr unsigned char rwheader = 2;
    static constexpr unsigned char recipe8 = 3;
    static constexpr unsigned char extatomic = 4;
    static constexpr unsigned char empty = 5;
    static constexpr unsigned char recipe2 = 6;
    static constexpr unsigned char recipe4 = 7;
    static constexpr unsigned char atomicdir = 9;

    // ---- construction ----
    chunktype() : val(encrypted) {}
    // The low four bits of x.
    chunktype(unsigned char x) : val(static_cast<unsigned char>(x & 0x0F)) {}

    bool operator==(const chunktype& o) const { return val == o.val; }
    bool operator!=(const chunktype& o) const { return val != o.val; }
    // The kind as one byte.
    unsigned char ckind() const { return val; }

    // ---- tests of the whole value ----
    bool is_encrypted() const { return val == encrypted; }
    bool is_data_atomic() const { return val == atomic; }
    bool is_rwheader() const { return val == rwheader; }
    bool is_extatomic() const { return val == extatomic; }
    bool is_empty() const { return val == empty; }
    bool is_dir_atomic() const { return val == atomicdir; }
    // Encrypted, atomic, extended atomic or directory atomic.
    bool is_anyatomic() const { return val == encrypted || val == atomic || val == extatomic || val == atomicdir; }
    // The directory variants: 9, 11, 14 and 15.
    bool is_dir() const { return val == 9 || val == 11 || val == 14 || val == 15; }

    // ---- tests of the base kind ----
    bool is_atomic() const { return base() == atomic; }
    bool is_recipe2() const { return base() == recipe2; }
    bool is_recipe4() const { return base() == recipe4; }
    bool is_recipe8() const { return base() == recipe8; }
    bool is_anycomposit() const { return is_recipe2() || is_recipe4() || is_recipe8(); }

    // Bytes per element of a composite recipe (22, 24 or 28); -1 for the
    // other kinds.
    int compelemsize() const;
    // Turns an atomic chunk or a recipe into its directory variant; the
    // other kinds have none, which fails a verification and leaves the value.
    void set_dir();

    // The kind's name ("unknown" for 8, 10, 12 and 13), with "(dir)" after
    // directory variants: "recipe8(dir)".
    ustring image() const;

    unsigned char val;

private:
    unsigned char base() const { return static_cast<unsigned char>(val & 0x07); }
};

static_assert(sizeof(chunktype) == 1, "a chunk type is one byte");
