/*
 * Checks the in-place word scrambler in munge and the 32-byte folding hash in quickhash against
 * pinned values and edge cases. The munge tests pin one scrambled vector with its check word, then
 * show that only whole 4-byte words change, that a length under 4 is a no-op returning 0, that
 * only the low byte of the index matters, and that decrypt restores the bytes and returns the
 * check word encrypt gave. The quickhash tests hash 32 bytes from a pointer or from a fileref at
 * an offset, and expect a zero value and a stderr line when those 32 bytes do not fit.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "common/files/fileref.h"
#include "common/storage/munge.h"
#include "common/storage/quickhash.h"

namespace {

// Writes each byte as two lowercase hex digits, high nibble first, so byte 0x0a gives "0a".
// Reading bytes as unsigned char keeps a byte above 0x7f from shifting or indexing as a negative
// value.
std::string hexof(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

// Pinned under the committed table: a change of the table or of the word
// order breaks every scrambled connection, and this.
TEST(Munge, PinnedVector) {
    std::string buf = "scrambled words";  // three words and three bytes
    // The 15 bytes hold three whole words, so the first 12 bytes are scrambled; the next test
    // shows that a tail shorter than a word passes through unchanged.
    const int check = munge::encrypt(0x34, &buf[0], static_cast<int>(buf.size()));
    EXPECT_EQ(hexof(buf), "c06f6e58de6e705cd72c6b56726473");
    EXPECT_EQ(static_cast<uint32_t>(check), 0x52752dc9u);
}

TEST(Munge, CoversWholeWordsOnly) {
    std::string plain = "abcdefg";
    std::string buf = plain;
    // Seven bytes hold one whole word, so bytes 0 to 3 change and bytes 4 to 6 stay as they were.
    const int check = munge::encrypt(7, &buf[0], 7);
    EXPECT_NE(buf.substr(0, 4), plain.substr(0, 4));
    EXPECT_EQ(buf.substr(4), plain.substr(4));
    uint32_t first;
    // memcpy reads the scrambled word in host byte order, which is how the check word is compared
    // here.
    std::memcpy(&first, buf.data(), 4);
    EXPECT_EQ(static_cast<uint32_t>(check), first);  // the scrambled first word

    // Every length below one word, including zero and negatives, leaves the buffer alone and gives
    // 0 from both directions.
    for (int n : {3, 0, -1, -100}) {
        std::string b = plain;
        EXPECT_EQ(munge::encrypt(1, &b[0], n), 0) << n;
        EXPECT_EQ(munge::decrypt(1, &b[0], n), 0) << n;
        EXPECT_EQ(b, plain) << n;
    }
}

TEST(Munge, OnlyTheLowEightBitsOfTheIndexCount) {
    const struct {
        int index, same;
    } cases[] = {{0x1234, 0x34}, {-1, 0xff}, {0x100, 0}};
    for (const auto& c : cases) {
        std::string a = "0123456789ab", b = a;
        EXPECT_EQ(munge::encrypt(c.index, &a[0], 12), munge::encrypt(c.same, &b[0], 12)) << c.index;
        EXPECT_EQ(a, b) << c.index;
    }
}

TEST(Munge, DecryptRestoresWithTheSameCheckWord) {
    // 4 is one word, 7 is a word and a 3-byte tail, 8 and 64 are whole words, and 1027 is 256
    // words and a 3-byte tail.
    for (int n : {4, 7, 8, 64, 1027}) {
        std::string plain;
        // The bytes wrap through char, so the buffer holds varied values rather than a repeated
        // one.
        for (int i = 0; i < n; ++i) plain += static_cast<char>(i * 37 + 11);
        // 0x7fffffff has the same low byte as 0xff, so these two rows must agree.
        for (int index : {0, 0x34, 0xff, 0x7fffffff}) {
            std::string buf = plain;
            const int sent = munge::encrypt(index, &buf[0], n);
            EXPECT_NE(buf, plain) << n << " " << index;
            const int received = munge::decrypt(index, &buf[0], n);
            EXPECT_EQ(buf, plain) << n << " " << index;
            // The receiver gets the same check word as the sender, so both ends can compare it.
            EXPECT_EQ(received, sent) << n << " " << index;
        }
    }
}

TEST(QuickHash, Folds) {
    const char zeros[32] = {};
    quickhash h;
    EXPECT_EQ(h.value, 0u);
    h.compute(zeros);
    EXPECT_EQ(h.value, 0x7cf3caefu);  // the first table word folded in 32 times

    // The text is exactly 32 characters, so the hashed bytes are the text without its terminator.
    const char* text = "The quick brown fox jumps over t";
    quickhash fromtext;
    fromtext.compute(text);
    EXPECT_EQ(fromtext.value, 0x99f1f51cu);

    // The buffer form reads the same 32 bytes from its offset.
    fileref f;
    // Five filler bytes sit before the text, so offset 5 lands on its first character.
    f.initmem(std::string(5, 'x').append(text).c_str());
    quickhash frombuffer;
    frombuffer.compute(f, 5);
    EXPECT_EQ(frombuffer.value, fromtext.value);
}

TEST(QuickHash, RangeOutsideTheBufferIsRefused) {
    fileref f;
    f.initmem(std::string(40, 'a').c_str());
    // The buffer is 40 bytes, so only offsets 0 to 8 fit 32 bytes; 9 ends at 41, and 0x7fffffff is
    // the largest int, where adding 32 would overflow.
    for (int offset : {-1, 9, 40, 0x7fffffff}) {
        quickhash h;
        testing::internal::CaptureStderr();
        h.compute(f, offset);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(h.value, 0u) << offset;
        EXPECT_NE(err.find("quickhash::compute"), std::string::npos) << err;
    }
    quickhash empty;
    testing::internal::CaptureStderr();
    // An empty fileref is refused even at offset 0; stderr is captured only to keep the output
    // quiet.
    empty.compute(fileref(), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(empty.value, 0u);
    quickhash last;
    // 8 is the largest accepted offset, since 8 + 32 = 40.
    last.compute(f, 8);  // bytes 8 to 39: the last 32
    EXPECT_NE(last.value, 0u);
}

}  // namespace
