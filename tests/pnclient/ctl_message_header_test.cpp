// Frame header and body cipher: the exact bytes of a version-1 frame, the
// header check against every kind of damage, the cipher's sizes and round
// trips, and the key settings (a key set in the environment, a malformed
// one), which run in child processes since a key is read once.
#include "pnclient/ctl_message_header.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "pnclient/obk_setting.h"
#include "support/childrun.h"
#include "support/outcapture.h"

namespace {

using H = ctl_message_header;

// Wraps a string as an in-memory fileref so the header and cipher calls can take literal text as
// input.
fileref mem(const std::string& s) {
    fileref f;
    f.initmem(s.data(), s.size());
    return f;
}

// Copies a fileref's contents into a std::string of exactly bytelength() bytes, so embedded NUL
// bytes and the trailing NUL the decoder adds are kept.
std::string bytes(const fileref& f) {
    ustring u;
    f.getdata(u);
    return std::string(u.tostr(), static_cast<size_t>(u.bytelength()));
}

// Header and body as one frame (without the length word).
std::string frame(const std::string& text, H::version v) {
    // A failed genheader is recorded by EXPECT_TRUE, but the function still returns whatever h and
    // b hold.
    fileref h, b;
    EXPECT_TRUE(H::genheader(mem(text), h, b, v));
    return bytes(h) + bytes(b);
}

H::version check(const std::string& f, std::string* body = nullptr) {
    fileref out;
    const H::version v = H::checkheader(mem(f), out, true);
    if (body != nullptr) *body = bytes(out);
    return v;
}

// The expected bytes show the layout: byte 1 is the version, bytes 2 to 5 the CRC, and from byte 6
// the body, which version 1 leaves as plain text.
TEST(CtlFrameHeader, Version1AbcHasItsExactBytes) {
    const std::string f = frame("abc", H::version_1);
    const unsigned char want[] = {0xA5, 0x01, 0xA0, 0xA7, 0xC6, 0xD7, 0x61, 0x62, 0x63};
    EXPECT_EQ(f, std::string(reinterpret_cast<const char*>(want), sizeof want));
    std::string body;
    EXPECT_EQ(check(f, &body), H::version_1);
    EXPECT_EQ(body, "abc");
}

TEST(CtlFrameHeader, UnknownVersionsAreRefusedEvenWithAMatchingCrc) {
    // Each damaged frame gets a CRC recomputed over its new version byte and body length 3,
    // written low byte first into bytes 2 to 5. Only the version is then wrong, and it alone must
    // cause the refusal.
    for (unsigned char v : {0, 4}) {
        std::string f = frame("abc", H::version_1);
        f[1] = static_cast<char>(v);
        const unsigned crc = H::headercrc(0xA5, v, 3);
        for (int i = 0; i < 4; ++i) f[2 + i] = static_cast<char>(crc >> (8 * i));
        EXPECT_EQ(check(f), H::version_nul) << int(v);
    }
    // Asking genheader for version 0 or 4 produces a version-3 frame. The 5-byte text is
    // enciphered into one 16-byte block, and decoding adds a trailing NUL.
    for (H::version v : {static_cast<H::version>(0), static_cast<H::version>(4)}) {
        const std::string f = frame("<a />", v);
        EXPECT_EQ(f[1], 3);
        EXPECT_EQ(f.size(), 6u + 16u);
        std::string body;
        EXPECT_EQ(check(f, &body), H::version_3);
        EXPECT_EQ(body, std::string("<a />") + '\0');
    }
}

TEST(CtlFrameHeader, DamageToTheHeaderOrTheBodyLengthIsRefused) {
    for (H::version v : {H::version_1, H::version_3}) {
        const std::string good = frame("<abc x=\"1\" />", v);
        ASSERT_EQ(check(good), v);
        struct row {
            const char* name;
            std::string f;
        };
        std::vector<row> rows;
        // Flips the low bit of the marker, the version, and the first and last CRC bytes in turn.
        for (int at : {0, 1, 2, 5}) {
            std::string f = good;
            f[at] = static_cast<char>(f[at] ^ 0x01);
            rows.push_back({"changed byte", f});
        }
        // The CRC covers the body length, so one byte more or less must fail. A 4-byte cut is
        // shorter than the 6-byte header.
        rows.push_back({"one more", good + "x"});
        rows.push_back({"one less", good.substr(0, good.size() - 1)});
        rows.push_back({"header only, cut", good.substr(0, 4)});
        rows.push_back({"empty", ""});
        for (const row& r : rows) EXPECT_EQ(check(r.f), H::version_nul) << r.name << " v" << v;
    }
    // A changed body byte passes the header check in version 1.
    std::string f = frame("<abc />", H::version_1);
    // Byte 7 is the second body byte. The version-1 CRC covers only the marker, version and
    // length, so the frame still passes.
    f[7] = 'X';
    EXPECT_EQ(check(f), H::version_1);
}

TEST(CtlBodyCipher, SizesAndRoundTrips) {
    struct row {
        size_t in, enc, dec;
    } rows[] = {{16, 32, 17}, {15, 16, 16}, {1, 16, 2}, {100, 112, 101}};
    for (const row& r : rows) {
        const std::string text(r.in, 'q');
        const fileref enc = H::obfuscate(mem(text), true, H::key_ctl_message, true);
        EXPECT_EQ(static_cast<size_t>(enc.size()), r.enc);
        // The leading bytes must differ from the input, so the text was really transformed.
        EXPECT_NE(bytes(enc).substr(0, r.in), text);
        const fileref dec = H::obfuscate(enc, false, H::key_ctl_message, true);
        EXPECT_EQ(bytes(dec), text + '\0');
        EXPECT_EQ(static_cast<size_t>(dec.size()), r.dec);
        // With the last argument false, decoding returns the text with no NUL added.
        EXPECT_EQ(bytes(H::obfuscate(enc, false, H::key_ctl_message, false)), text);
    }
    // Empty text and key_nul pass unchanged both ways.
    EXPECT_EQ(H::obfuscate(mem(""), true, H::key_ctl_message, true).size(), 0);
    EXPECT_EQ(H::obfuscate(mem(""), false, H::key_ctl_message, true).size(), 0);
    EXPECT_EQ(bytes(H::obfuscate(mem("plain"), true, H::key_nul, true)), "plain");
    EXPECT_EQ(bytes(H::obfuscate(mem("plain"), false, H::key_nul, true)), "plain");
    // The two keys differ.
    const std::string t(20, 'k');
    // The same text under the agent and control keys must give different output, and the agent key
    // must round-trip on its own.
    EXPECT_NE(bytes(H::obfuscate(mem(t), true, H::key_agent_message, true)),
              bytes(H::obfuscate(mem(t), true, H::key_ctl_message, true)));
    EXPECT_EQ(bytes(H::obfuscate(H::obfuscate(mem(t), true, H::key_agent_message, true), false,
                                 H::key_agent_message, false)),
              t);
}

TEST(CtlBodyCipher, ADamagedBodyIsDropped) {
    const fileref enc = H::obfuscate(mem("<message text />"), true, H::key_ctl_message, true);
    // Not a multiple of 16.
    EXPECT_TRUE(H::obfuscate(enc.makeslice(0, enc.size() - 1), false, H::key_ctl_message, true).isnull());
    // Bad padding: the last block changed.
    std::string bad = bytes(enc);
    // Changing a byte of the last block changes that whole decoded block, so its padding no longer
    // checks.
    bad[bad.size() - 1] = static_cast<char>(bad[bad.size() - 1] ^ 0x5a);
    EXPECT_TRUE(H::obfuscate(mem(bad), false, H::key_ctl_message, true).isnull());
    // In a frame: a version-3 body of 15 bytes with a correct CRC.
    std::string f = frame("<message text />", H::version_3);
    // Cuts the 32-byte body to 31 bytes and recomputes the CRC for that length. The header is then
    // valid, and only the undecipherable body causes the refusal.
    f = f.substr(0, f.size() - 1);
    const unsigned crc = H::headercrc(0xA5, 3, static_cast<unsigned>(f.size() - 6));
    for (int i = 0; i < 4; ++i) f[2 + i] = static_cast<char>(crc >> (8 * i));
    EXPECT_EQ(check(f), H::version_nul);
}

TEST(CtlBodyKey, HexSettings) {
    unsigned char k[16];
    // Exactly 32 hex digits in either case fill the 16 bytes, with the first pair becoming k[0].
    // Empty, short, long or non-hex input is refused.
    EXPECT_TRUE(obk_setting::parsehex("2bb3d5aa91dfe074e850f25cada5ffa5", k));
    EXPECT_EQ(k[0], 0x2b);
    EXPECT_EQ(k[15], 0xa5);
    EXPECT_TRUE(obk_setting::parsehex("2BB3D5AA91DFE074E850F25CADA5FFA5", k));
    for (const char* bad : {"", "2bb3", "2bb3d5aa91dfe074e850f25cada5ffa5ff", "zzb3d5aa91dfe074e850f25cada5ffa5"})
        EXPECT_FALSE(obk_setting::parsehex(bad, k)) << bad;
}

// ---- key settings (each in a child: a key is read once) ----
const char* const testkey = "00112233445566778899aabbccddeeff";

// Builds a reference ciphertext directly with OpenSSL AES-128-ECB and its default padding. The
// output is sized text + 16 because padding adds at most one block.
std::string aes_apart(const std::string& text, const char* hexkey) {
    unsigned char k[16];
    obk_setting::parsehex(hexkey, k);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<unsigned char> out(text.size() + 16);
    int n = 0, fin = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, k, nullptr);
    EVP_EncryptUpdate(ctx, out.data(), &n, reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &fin);
    EVP_CIPHER_CTX_free(ctx);
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n + fin));
}

TEST(CtlBodyKeyChild, KeyFromTheEnvironment) {
    PN_CHILD_ONLY();
    // The key must be in the environment before the first frame is built, since it is read only
    // once.
    setenv("PNORACLE_CTL_KEY", testkey, 1);
    const std::string text = "<greeting mid=\"1/1/32\" />";
    const std::string f = frame(text, H::version_3);
    // The body after the 6-byte header must match the reference, which proves the environment key
    // was used.
    EXPECT_EQ(f.substr(6), aes_apart(text, testkey));
    std::string body;
    EXPECT_EQ(check(f, &body), H::version_3);
    EXPECT_EQ(body, text + '\0');
}

TEST(CtlBodyKeyChild, MalformedKey) {
    PN_CHILD_ONLY();
    outcapture out;
    // With a malformed key, version-3 framing fails and leaves both parts empty. Version 1 still
    // works because it does not encipher the body.
    setenv("PNORACLE_CTL_KEY", "not-a-key-0123456789", 1);
    fileref h, b;
    EXPECT_FALSE(H::genheader(mem("<a />"), h, b, H::version_3));
    EXPECT_EQ(h.size() + b.size(), 0);
    EXPECT_TRUE(H::genheader(mem("<a />"), h, b, H::version_1));
    EXPECT_TRUE(H::obfuscate(mem("<a />"), true, H::key_ctl_message, true).isnull());
    // The captured output must name the setting but must not echo the bad value.
    EXPECT_TRUE(out.has("PNORACLE_CTL_KEY"));
    EXPECT_FALSE(out.has("not-a-key"));
    // The agent key is a setting of its own and still works.
    EXPECT_FALSE(H::obfuscate(mem("<a />"), true, H::key_agent_message, true).isnull());
}

// Runs each child test by name in its own process. A child that reports "SKIPPED ]" counts as a
// failure, so a test that skipped itself cannot pass unnoticed.
TEST(CtlBodyKey, SettingsInChildren) {
    for (const char* name : {"CtlBodyKeyChild.KeyFromTheEnvironment", "CtlBodyKeyChild.MalformedKey"}) {
        const childrun r = runchild(name);
        EXPECT_TRUE(r.exitedok()) << name << "\n" << r.out << r.err;
        EXPECT_EQ(r.out.find("SKIPPED ]"), std::string::npos) << name;
        removechilddir(r);
    }
}

}  // namespace
