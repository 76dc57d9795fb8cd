// Zero tests, XOR, stdio copies and the debug dumps of byte containers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/files/filemem.h"
#include "common/files/fileref.h"
#include "support/filetest.h"
#include "support/ustring_text.h"

namespace {

// The trace lines that contain `mark`.
std::vector<std::string> lineswith(const std::string& out, const std::string& mark) {
    // Splits on '\n'. A last line without a newline is still checked, and at skips past each
    // newline.
    std::vector<std::string> res;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(at, end - at);
        if (line.find(mark) != std::string::npos) res.push_back(line);
        at = end + 1;
    }
    return res;
}

}  // namespace

// numzeros with true counts zero bytes from the start; with false it counts them back from the
// end.
TEST(Fileutil, ZeroCounts) {
    std::vector<char> twenty(20, 0);
    EXPECT_EQ(filebase::numzeros(twenty.data(), 20, true), 20u);
    EXPECT_EQ(filebase::numzeros(twenty.data(), 20, false), 20u);
    twenty[3] = 1;
    EXPECT_EQ(filebase::numzeros(twenty.data(), 20, true), 3u);
    std::vector<char> tail(30, 0);
    tail[20] = 7;
    // Byte 20 is nonzero, so 9 zeros follow it (20 to 29 exclusive of 20) and 20 zeros come before
    // it.
    EXPECT_EQ(filebase::numzeros(tail.data(), 30, false), 9u);
    EXPECT_EQ(filebase::numzeros(tail.data(), 30, true), 20u);
    // Every start alignment and length, against a plain count.
    std::vector<char> buf(80, 0);
    // Each start from 0 to 8 bytes into the buffer, with lengths in steps of 5, is compared with
    // the plain loops below.
    for (size_t lead = 0; lead < 9; ++lead) {
        for (size_t len = 0; len + lead <= 80; len += 5) {
            for (size_t nz : {size_t{0}, len / 3, len / 2}) {
                std::fill(buf.begin(), buf.end(), 0);
                // A single 1 is put at nz mod len. With nz 0 it sits first, so no bytes are zero
                // from the start.
                if (len > 0) buf[lead + nz % len] = 1;
                size_t fwd = 0, back = 0;
                while (fwd < len && buf[lead + fwd] == 0) ++fwd;
                while (back < len && buf[lead + len - 1 - back] == 0) ++back;
                EXPECT_EQ(filebase::numzeros(buf.data() + lead, len, true), fwd) << lead << " " << len;
                EXPECT_EQ(filebase::numzeros(buf.data() + lead, len, false), back) << lead << " " << len;
            }
        }
    }
    const char seven[7] = {0, 0, 0, 0, 0, 0, 1};
    // The 1 is the seventh byte, so the first six bytes are all zero.
    EXPECT_TRUE(filebase::bufallzeros(seven, 6));
    EXPECT_FALSE(filebase::bufallzeros(seven, 7));
}

TEST(Fileutil, Xor) {
    fileref a = membuf(std::string(1500, 'x') + "abc");
    fileref b = a;
    // XOR of the buffer with a handle to the same bytes clears every byte.
    a ^= fileref(b);
    EXPECT_TRUE(a.allzeros());

    // Against a byte-wise XOR, from a concatenation (made contiguous).
    std::string left(1029, 0), right(1029, 0), want(1029, 0);
    for (size_t i = 0; i < left.size(); ++i) {
        // The patterns i*7 and i*13+1 are cut to a char, so the bytes vary across all 1029
        // positions.
        left[i] = static_cast<char>(i * 7);
        right[i] = static_cast<char>(i * 13 + 1);
        want[i] = static_cast<char>(left[i] ^ right[i]);
    }
    fileref l = membuf(left);
    // Splitting at 500 puts the right-hand bytes in two parts of 500 and 529.
    l ^= catbuf({right.substr(0, 500), right.substr(500)});
    EXPECT_EQ(text(l), want);

    // A zero run changes nothing and is not read.
    fileref z;
    z.initzero(static_cast<int>(want.size()));
    *l.getbase() ^= z.getbase();
    EXPECT_EQ(text(l), want);

    fileref small = membuf("abcd");
    // Each call below fails verification and leaves the bytes unchanged. The first has a length
    // mismatch, the second runs past byte 4 (2 plus 3) and the third has a negative offset.
    EXPECT_GE(verifyfailures([&] { small ^= membuf("abc"); }), 1);
    EXPECT_GE(verifyfailures([&] { small.xorit(2, "xyz", 3); }), 1);
    EXPECT_GE(verifyfailures([&] { small.xorit(-1, "x", 1); }), 1);
    EXPECT_EQ(text(small), "abcd");
    // XOR with 0x20 flips the ASCII case bit, so 'b' and 'c' at offsets 1 and 2 become 'B' and
    // 'C'.
    small.xorit(1, "\x20\x20", 2);
    EXPECT_EQ(text(small), "aBCd");
}

TEST(Fileutil, StdioCopies) {
    const int saved = filebase::blocksize;
    // A block size of 7 makes printing and reading the 25 bytes take several blocks, which cross
    // the 10/15 split between the two parts.
    filebase::blocksize = 7;
    const std::string data = "the quick brown fox jumps";
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    catbuf({"the quick ", "brown fox jumps"}).print(f);
    rewind(f);
    fileref back;
    back.initmem(data.size());
    back.read(f);
    EXPECT_EQ(text(back), data);
    // Short input leaves zeros, not stale bytes.
    rewind(f);
    fileref longer;
    // The buffer is 5 bytes longer than the file holds; those 5 bytes must come back as zeros.
    longer.initmem(data.size() + 5);
    longer.read(f);
    EXPECT_EQ(text(longer), data + std::string(5, '\0'));
    fclose(f);
    filebase::blocksize = saved;
}

TEST(Fileutil, TextDumps) {
    fileref ten = membuf("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a");
    check({
        {"slice at 8", ten.slicedump(10, 8), "(2 from 8)09.0a"},
        {"slice past end", ten.slicedump(1, 20), "(0 from 10)"},
        {"slice negative", ten.slicedump(2, -4), "(2 from 0)01.02"},
        {"head", ten.headdump(3), "01.02.03"},
        {"head beyond", membuf("\xff").headdump(4), "ff"},
        {"head none", ten.headdump(0), ""},
    });
}

TEST(Fileutil, Hexdump) {
    std::string bytes(100, 'A');
    const std::string out = tracedby([&] { membuf(bytes).hexdump(true, ustring("t")); });
    // With 16 bytes per line, only 5 lines (80 bytes) are shown, and the dump reports the other 20
    // bytes as truncated.
    EXPECT_EQ(lineswith(out, "filebase::hexdump (t) 100 bytes").size(), 1u) << out;
    const std::vector<std::string> lines = lineswith(out, "}: ");
    ASSERT_EQ(lines.size(), 5u) << out;
    EXPECT_NE(lines[0].find("{    0}: 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41   AAAAAAAAAAAAAAAA"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(lineswith(out, "hexdump truncated with 20 bytes remaining").size(), 1u) << out;

    // Zero and blank lines are counted; a short last line is padded.
    std::string mixed = std::string(32, '\0') + std::string(16, ' ') + "xy";
    // The bytes are 32 zeros, 16 blanks and "xy". The last line, at offset 48, holds 2 bytes and
    // is padded by 14 missing columns of 3 characters plus one more space.
    const std::string out2 = tracedby([&] { membuf(mixed).hexdump(true, ustring("m")); });
    EXPECT_EQ(lineswith(out2, "{3 zeros}").size(), 1u) << out2;
    const std::vector<std::string> last = lineswith(out2, "{   48}: ");
    ASSERT_EQ(last.size(), 1u) << out2;
    EXPECT_NE(last[0].find("78 79" + std::string(14 * 3 + 1, ' ') + "  xy"), std::string::npos) << last[0];
    // With false nothing is folded, so all four lines of the 50 bytes are printed: three full ones
    // and one short one.
    const std::string out3 = tracedby([&] { membuf(mixed).hexdump(false, ustring("m")); });
    EXPECT_EQ(lineswith(out3, "}: ").size(), 4u) << out3;

    fileref z;
    z.initzero(40);
    // A zero buffer is described by its count instead of being dumped line by line.
    const std::string out4 = tracedby([&] { z.hexdump(true, ustring("z")); });
    EXPECT_EQ(lineswith(out4, "  filezero instance with 40 zeros").size(), 1u) << out4;
}

TEST(Fileutil, Showblock) {
    std::string bytes;
    for (int i = 0; i < 71; ++i) bytes += static_cast<char>(i);
    // Bytes are printed in 4-byte groups with the highest byte first, so bytes 0 to 3 show as
    // 3020100 with the leading zero dropped.
    const std::string out = tracedby([&] { membuf(bytes).showblock(0, 0); });
    EXPECT_EQ(lineswith(out, "3020100 7060504").size(), 1u) << out;
    // 71 bytes: 16 groups, then one line of 1 group + "4544" "46".
    EXPECT_EQ(lineswith(out, "43424140 4544 46").size(), 0u) << out;
    // The last 7 bytes, 0x40 to 0x46, give one full group. The remaining 0x44, 0x45 and 0x46
    // follow as 454446 with no space inside.
    EXPECT_EQ(lineswith(out, "43424140 454446").size(), 1u) << out;
    const std::string part = tracedby([&] { membuf(bytes).showblock(5, 69); });
    // 4645 is bytes 69 and 70 (0x45 and 0x46), highest first.
    EXPECT_EQ(lineswith(part, "4645").size(), 1u) << part;
}
