/*
 * Checks the SHA-1 hashcode type and the lowhash engines that make it. Each engine factory is run
 * against published digests and against OpenSSL's one-shot EVP digest, with input fed in pieces of
 * many sizes. The engine factory is a shared function pointer, so a test that switches it restores
 * it through FactoryScope. Other tests cover the named constants, hex text parsing and its errors,
 * comparison, XOR and word access, the spread and zero-bit counts, raw and stream forms, and
 * hashing of byte containers and of file attributes.
 */
#include "common/files/hashcode.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/files/filemem.h"
#include "common/files/fileref.h"
#include "common/log/debug.h"
#include "common/strings/ustring.h"

namespace {

// Read by static initialisers of this file: the constants must already hold
// their values, whatever order the files are initialised in.
const std::string early_empty = hashcode::empty.image().tostdstr();
const std::string early_atomic = hashcode::largestatomicofzeroes.image().tostdstr();

std::string hexof(const hashcode& h) { return h.image().tostdstr(); }

// Reference digest from OpenSSL's one-shot call. The SHA-1 result fills the 20 bytes of h.data,
// and the returned length is not used.
hashcode evp_sha1(const std::string& data) {
    hashcode h;
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), h.data, &len, EVP_sha1(), nullptr);
    return h;
}

// The digest of `data` fed to a fresh engine in pieces of `piece` bytes
// (0: all at once).
hashcode through(lowhash::sha1* (*factory)(), const std::string& data, size_t piece) {
    // The factory returns a new engine on the heap, which is deleted once its result has been
    // taken.
    lowhash::sha1* engine = factory();
    if (piece == 0) {
        engine->update(data.data(), static_cast<unsigned int>(data.size()));
    } else {
        for (size_t off = 0; off < data.size(); off += piece) {
            // The last piece holds what is left. For a million bytes in pieces of 65 that is 15384
            // pieces and then 40 bytes.
            const size_t n = std::min(piece, data.size() - off);
            engine->update(data.data() + off, static_cast<unsigned int>(n));
        }
    }
    hashcode h;
    engine->result(h);
    delete engine;
    return h;
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// Puts the engine factory back after a test that switched it.
struct FactoryScope {
    // The factory in force is captured when the scope starts, and the destructor puts it back,
    // even when an assertion ends the test early.
    lowhash::sha1* (*saved)() = lowhash::init;
    ~FactoryScope() { lowhash::init = saved; }
};

}  // namespace

TEST(Hashcode, PublishedDigestsThroughBothEngines) {
    struct Case {
        const char* name;
        std::string data;
        const char* hex;
    } cases[] = {
        {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"896 bits",
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopq"
         "rstu",
         "a49b2446a02c645bf419f995b67091253a04a259"},
        {"million a", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Case& c : cases) {
        for (auto factory : {&lowhash::init_intel, &lowhash::init_openssl}) {
            // Pieces of 63, 64 and 65 bytes fall on each side of the 64-byte SHA-1 block, and
            // pieces of 1 byte test the smallest updates.
            for (size_t piece : {0, 1, 63, 64, 65}) {
                EXPECT_EQ(hexof(through(factory, c.data, piece)), c.hex)
                    << c.name << (factory == &lowhash::init_intel ? " intel" : " openssl") << " pieces " << piece;
            }
        }
        const hashcode h(c.data.data(), c.data.size());
        EXPECT_EQ(hexof(h), c.hex) << c.name;
        // The text form reads back, in either case.
        EXPECT_EQ(hashcode(ustring(c.hex)), h) << c.name;
        EXPECT_EQ(hashcode(ustring(upper(c.hex).c_str())), h) << c.name;
    }
}

TEST(Hashcode, OwnEngineMatchesOpenSslOnEveryLengthAndCut) {
    // Every length across four blocks (55 and 56 bytes left at the end sit
    // on either side of the extra padding block), fed in random pieces.
    std::mt19937 rng(19);
    std::string data(300, '\0');
    for (char& ch : data) ch = static_cast<char>(rng());
    for (size_t len = 0; len <= data.size(); ++len) {
        const std::string msg = data.substr(0, len);
        lowhash::sha1* engine = lowhash::init_intel();
        for (size_t off = 0; off < len;) {
            const size_t n = std::min<size_t>(len - off, rng() % 130);
            engine->update(msg.data() + off, static_cast<unsigned int>(n));
            off += n;
        }
        hashcode mine;
        engine->result(mine);
        delete engine;
        ASSERT_EQ(hexof(mine), hexof(evp_sha1(msg))) << "length " << len;
    }
}

TEST(Hashcode, EngineChoice) {
    FactoryScope scope;
    EXPECT_STREQ(lowhash::image(), "Intel");
    // After this call the factory makes OpenSSL engines, as image reports.
    sha1_intel_non_ssse3_cpu_stub();
    EXPECT_STREQ(lowhash::image(), "OpenSSL");
    {
        lowhash h;  // made by the switched factory, same digest
        h.update("abc", 3);
        hashcode r;
        h.result(r);
        EXPECT_EQ(hexof(r), "a9993e364706816aba3e25717850c26c9cd0d89d");
    }
    // The factory can also be set directly; set_openssl switches it back.
    lowhash::init = &lowhash::init_intel;
    EXPECT_STREQ(lowhash::image(), "Intel");
    lowhash::set_openssl();
    EXPECT_STREQ(lowhash::image(), "OpenSSL");
}

TEST(Hashcode, NamedConstants) {
    EXPECT_EQ(early_empty, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(early_atomic, "4a4e91404d6576ce8add6d5c8ba76f1b32d73f65");
    EXPECT_EQ(hashcode::empty, hashcode("", 0));
    EXPECT_EQ(hashcode::empty, through(&lowhash::init_openssl, "", 0));
    EXPECT_EQ(hexof(hashcode::zero), std::string(40, '0'));
    EXPECT_EQ(hashcode::ones, hashcode(ustring(std::string(40, 'f').c_str())));
    EXPECT_EQ(hexof(hashcode::largestcompositeofzeroes1), "8751ff816e1cdb429f2d4f79e23bdef000973594");
    EXPECT_EQ(hexof(hashcode::largestcompositeofzeroes2), "3368cc1c60d2752437253a1c8ae7fb7dad896c6f");
    EXPECT_EQ(hexof(hashcode::largestcompositeofzeroes3), "3a425c2ac67e9736fe5aa04c436889c625f589ab");
    // The partial image keeps the first 10 hex digits and adds "...".
    EXPECT_EQ(hashcode("hello", 5).partialimage().tostdstr(), "aaf4c61ddc...");
}

TEST(Hashcode, BadHexText) {
    const int before = debug::errors();
    testing::internal::CaptureStderr();
    const hashcode shortText(ustring("abcd"));
    const hashcode longText(ustring(std::string(41, 'a').c_str()));
    // 38 zeros, then "1g". 'g' is 0x67 and is not a hex digit, so the last byte reads as 0x10.
    const hashcode badDigit(ustring(std::string(38, '0').append("1g").c_str()));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(debug::errors(), before + 3);  // two lengths, one digit
    // Text of the wrong length yields the zero hash.
    EXPECT_EQ(shortText, hashcode::zero);
    EXPECT_EQ(longText, hashcode::zero);
    hashcode want = hashcode::zero;
    want.data[19] = 0x10;  // the bad digit reads as 0
    EXPECT_EQ(badDigit, want);
    EXPECT_NE(err.find("Invalid hex character (0x67) in intval"), std::string::npos) << err;
}

TEST(Hashcode, CompareAndArithmetic) {
    hashcode a = hashcode::zero;
    hashcode b = hashcode::zero;
    b.data[19] = 1;
    // compare returns the difference of the first bytes that differ, so a byte of 5 against 0
    // gives 5 and its mirror gives -5.
    EXPECT_EQ(a.compare(b), -1);
    EXPECT_EQ(b.compare(a), 1);
    EXPECT_EQ(a.compare(a), 0);
    b = hashcode::zero;
    b.data[0] = 5;
    EXPECT_EQ(b.compare(a), 5);
    EXPECT_EQ(a.compare(b), -5);
    // The first byte decides even when later bytes say otherwise.
    a.data[0] = 0x80;
    b.data[0] = 0x7f;
    b.data[1] = 0xff;
    // Bytes compare as unsigned, so 0x80 against 0x7f gives 1, and byte 1 is never reached.
    EXPECT_EQ(a.compare(b), 1);

    const hashcode h("hello", 5);
    EXPECT_EQ(h ^ h, hashcode::zero);
    EXPECT_EQ(h ^ hashcode::zero, h);
    EXPECT_EQ((h ^ hashcode::ones).data[3], static_cast<unsigned char>(~h.data[3]));

    hashcode k = hashcode::zero;
    k.data[4] = 0x01;
    k.data[5] = 0x02;
    k.data[6] = 0x03;
    k.data[7] = 0x84;
    // ~ reads bytes 4 to 7 as a little-endian 32-bit word.
    EXPECT_EQ(~k, 0x84030201u);
    // h[i] is the i-th 4-byte word and index64(i) the i-th 8-byte word, both in memory order.
    for (int i = 0; i < 5; ++i) {
        uint32_t w;
        memcpy(&w, h.data + 4 * i, 4);
        EXPECT_EQ(h[i], w) << i;
    }
    for (int i = 0; i < 2; ++i) {
        uint64_t w;
        memcpy(&w, h.data + 8 * i, 8);
        EXPECT_EQ(h.index64(i), w) << i;
    }
    const int before = debug::errors();
    testing::internal::CaptureStderr();
    // Each out-of-range index returns 0 and counts one error, three in all.
    EXPECT_EQ(h[5], 0u);
    EXPECT_EQ(h[-1], 0u);
    EXPECT_EQ(h.index64(2), 0u);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(debug::errors(), before + 3);
}

TEST(Hashcode, SpreadAndBitCounts) {
    EXPECT_EQ(hashcode::zero.spread(), 0.0);
    // spread scales the low 52 bits of the word at byte 12 by 2^-52 (4503599627370496), so all
    // ones gives just under 1.
    EXPECT_EQ(hashcode::ones.spread(), 1.0 - 1.0 / 4503599627370496.0);
    EXPECT_EQ(hashcode::ones.spread2(), hashcode::ones.spread());
    hashcode half = hashcode::zero;
    // Byte 18 is byte 6 of that word, bits 48 to 55; 0x08 is bit 51, the top of the 52 bits, which
    // gives exactly 0.5.
    half.data[18] = 0x08;  // bit 51 of the little-endian word at byte 12
    EXPECT_EQ(half.spread(), 0.5);
    half.data[19] = 0xf0;  // bits above the 52 take no part
    EXPECT_EQ(half.spread(), 0.5);
    for (int i = 0; i < 200; ++i) {
        const std::string s = std::to_string(i);
        const hashcode h(s.data(), s.size());
        const double d = h.spread();
        EXPECT_EQ(d, h.spread2()) << i;
        EXPECT_TRUE(d >= 0.0 && d < 1.0) << i;
    }

    hashcode c = hashcode::zero;
    c.data[0] = 0x08;
    c.data[19] = 0x01;
    // Byte 0 is the least significant. Its 0x08 has 3 zero bits below it, and 0x01 in byte 19 has
    // 7 zero bits above it. Two set bits leave 158 of 160 zero.
    EXPECT_EQ(c.count_zero_bits_from_lsb(), 3);
    EXPECT_EQ(c.count_zero_bits_from_msb(), 7);
    EXPECT_EQ(c.count_zero_bits(), 158);
    EXPECT_EQ(hashcode::zero.count_zero_bits_from_lsb(), 160);
    EXPECT_EQ(hashcode::zero.count_zero_bits_from_msb(), 160);
    EXPECT_EQ(hashcode::zero.count_zero_bits(), 160);
    EXPECT_EQ(hashcode::ones.count_zero_bits(), 0);
    hashcode mid = hashcode::zero;
    mid.data[10] = 0x40;
    // 0x40 in byte 10 is bit 86 (80 plus 6). Above it are 159 minus 86, which is 73 zero bits.
    EXPECT_EQ(mid.count_zero_bits_from_lsb(), 86);
    EXPECT_EQ(mid.count_zero_bits_from_msb(), 73);
}

TEST(Hashcode, RawForms) {
    const hashcode h("raw", 3);
    unsigned char buf[20];
    h.binaryget(buf);
    hashcode back = hashcode::zero;
    back.binaryset(buf);
    EXPECT_EQ(back, h);

    std::stringstream ss;
    ss << h << hashcode::ones;
    // Each hash is written as 20 raw bytes, not as hex text, so two of them make 40 bytes.
    EXPECT_EQ(ss.str().size(), 40u);
    hashcode r1;
    hashcode r2;
    ss >> r1 >> r2;
    EXPECT_EQ(r1, h);
    EXPECT_EQ(r2, hashcode::ones);
    // A short stream fails and leaves no hash.
    std::stringstream shortin(std::string(7, 'x'));
    hashcode r3 = h;
    // Only 7 of the 20 bytes are there, so the stream fails and r3 is set to the zero hash.
    shortin >> r3;
    EXPECT_TRUE(shortin.fail());
    EXPECT_EQ(r3, hashcode::zero);
}

namespace {

// A buffer made of parts whose own block does not hold their bytes, as a
// concatenation's does not.
class parts : public filemem {
public:
    explicit parts(const std::vector<std::string>& texts) : filemem(size_t(1)) {
        for (const std::string& t : texts) {
            fileref f;
            f.initmem(t.data(), t.size());
            kids.push_back(f);
        }
        // Its own single byte is 'Z'. A hash taken from this block and not from the children would
        // not match "abc".
        start()[0] = 'Z';
    }
    int numchildren() const override { return static_cast<int>(kids.size()); }
    fileref getchild(int i) const override { return kids[static_cast<size_t>(i)]; }

private:
    std::vector<fileref> kids;
};

}  // namespace

TEST(Hashcode, Buffers) {
    EXPECT_EQ(hashcode(fileref()), hashcode::empty);
    fileref none;
    none.initmem("", 0);
    EXPECT_EQ(hashcode(none), hashcode::empty);
    fileref abc;
    abc.initmem("abc", 3);
    EXPECT_EQ(hexof(hashcode(abc)), "a9993e364706816aba3e25717850c26c9cd0d89d");

    // The empty middle part checks that an empty child adds nothing to the digest.
    parts* p = new parts({"ab", "", "c"});
    p->addref();
    {
        const fileref joined(p);
        EXPECT_EQ(hexof(hashcode(joined)), "a9993e364706816aba3e25717850c26c9cd0d89d");
    }
    p->delref();
}

TEST(Hashcode, FileAttributeHash) {
    const ustring path("/u01/app/oracle/datafile_\xC3\xA9.dbf");
    const hashcode config("cfg", 3);
    struct Case {
        unsigned int extflags;
        const hashcode* confighash;
    } cases[] = {
        {0, &hashcode::empty},
        {0x1234, &hashcode::empty},
        {0, &config},
        {0x80000001u, &config},
    };
    for (const Case& c : cases) {
        // The layout written out by hand: integers little-endian.
        std::string bytes;
        const int mtime = -2;
        const unsigned long size = 0x0102030405060708UL;
        // The hash covers mtime as 4 little-endian bytes (-2 is fe ff ff ff), then the 8-byte size
        // and the attribute byte. extflags follows only when it is nonzero, then the path bytes,
        // then the config hash only when it is not the empty hash.
        bytes.append("\xfe\xff\xff\xff", 4);
        bytes.append("\x08\x07\x06\x05\x04\x03\x02\x01", 8);
        bytes.push_back('A');
        if (c.extflags != 0) {
            for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(c.extflags >> (8 * i)));
        }
        bytes.append(path.tostr(), static_cast<size_t>(path.bytelength()));
        if (*c.confighash != hashcode::empty) {
            bytes.append(reinterpret_cast<const char*>(c.confighash->data), 20);
        }
        const hashcode h(path, mtime, size, 'A', 'f', c.extflags, *c.confighash);
        EXPECT_EQ(h, evp_sha1(bytes)) << c.extflags;
        // The kind, 'f' or 'd', does not enter the bytes, so both kinds give the same hash.
        EXPECT_EQ(h, hashcode(path, mtime, size, 'A', 'd', c.extflags, *c.confighash)) << "kind counts";
    }
}
