// Output pipe reader: lines of a real pipe collected without their line
// ends (and with one "\n" under donewline), whole whatever their length
// and bytes, and the reader's ownership of the descriptor it reads.
// ctest-label: threads
#include "pnclient/pnspawnpipe.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <thread>

namespace {

std::string bytes(const fileref& f) {
    std::string out(static_cast<size_t>(f.size()), '\0');
    if (f.size() > 0) f.getdata(&out[0]);
    return out;
}

void writeall(int fd, const std::string& s) {
    size_t at = 0;
    while (at < s.size()) {
        const ssize_t w = write(fd, s.data() + at, s.size() - at);
        if (w <= 0) return;
        at += static_cast<size_t>(w);
    }
}

// What a reader of the read end collects when `input` is written and the
// write end closed.
std::string collect(const std::string& input, bool donewline) {
    int p[2];
    if (pipe(p) != 0) return "pipe failed";
    std::thread writer([&] {
        writeall(p[1], input);
        close(p[1]);
    });
    std::string got;
    {
        pnspawnpipe r(p[0], ustring("stdout"), donewline, false);
        r.wait();
        got = bytes(r.data);
    }
    writer.join();
    return got;
}

struct linecase {
    const char* name;
    std::string input;
    std::string withnewline;
    std::string without;
};

void PrintTo(const linecase& c, std::ostream* os) { *os << c.name; }

class PipeLines : public testing::TestWithParam<linecase> {};

TEST_P(PipeLines, Collected) {
    const linecase& c = GetParam();
    EXPECT_EQ(collect(c.input, true), c.withnewline);
    EXPECT_EQ(collect(c.input, false), c.without);
}

const std::string longline(5000, 'x');

INSTANTIATE_TEST_SUITE_P(Cases, PipeLines,
                         testing::Values(linecase{"crlf_and_lf", "a\r\nb\n", "a\nb\n", "ab"},
                                         linecase{"last_line_unended", "a\nlast", "a\nlast\n", "alast"},
                                         linecase{"nothing", "", "", ""},
                                         linecase{"empty_line", "\n", "\n", ""},
                                         linecase{"two_cr_at_end", "a\r\r", "a\n", "a"},
                                         linecase{"lf_then_cr", "a\n\rb\n", "a\n\rb\n", "a\rb"},
                                         linecase{"nul_bytes_kept", std::string("a\0b\nc", 5),
                                                  std::string("a\0b\nc\n", 6), std::string("a\0bc", 4)},
                                         linecase{"long_line_whole", longline + "\nz", longline + "\nz\n",
                                                  longline + "z"}),
                         [](const testing::TestParamInfo<linecase>& i) { return std::string(i.param.name); });

// More than a pipe holds: the reader keeps draining while the writer writes.
TEST(PipeReader, ManyLinesThroughAFullPipe) {
    std::string input;
    std::string expected;
    for (int i = 0; i < 20000; ++i) {
        const std::string line = "line " + std::to_string(i);
        input += line + "\r\n";
        expected += line + "\n";
    }
    EXPECT_EQ(collect(input, true), expected);
}

TEST(PipeReader, NoDescriptorStartsNoThread) {
    pnspawnpipe r(-1, ustring(), true, false);
    EXPECT_FALSE(r.isreading());
    EXPECT_EQ(r.descriptor(), -1);
    EXPECT_EQ(r.data.size(), 0);
    EXPECT_EQ(std::string(r.getdesc().tostr()), "pnspawnpipe");
}

TEST(PipeReader, OwnsTheDescriptorItReads) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[1]);
    {
        pnspawnpipe r(p[0], ustring("stderr"), true, false);
        EXPECT_EQ(r.descriptor(), p[0]);
        EXPECT_EQ(std::string(r.getdesc().tostr()), "stderr");
    }
    EXPECT_EQ(fcntl(p[0], F_GETFD), -1);  // closed with the reader

    ASSERT_EQ(pipe(p), 0);
    writeall(p[1], "dup\n");
    close(p[1]);
    {
        pnspawnpipe r(p[0], ustring("dup"), false, true);
        EXPECT_NE(r.descriptor(), p[0]);
        r.wait();
        EXPECT_EQ(bytes(r.data), "dup");
    }
    EXPECT_NE(fcntl(p[0], F_GETFD), -1);  // the caller's own stays open
    close(p[0]);
}

}  // namespace
