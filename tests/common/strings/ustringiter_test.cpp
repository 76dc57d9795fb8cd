/*
 * Checks the string's character iterator, which steps by character over valid UTF-8 and by byte
 * over anything else, and yields NOCHAR where no character is. Iterators from different buffers
 * never compare or measure against each other, while copies that share a buffer do. Arithmetic
 * clamps at both ends, and substr takes either a count from the position or a character range.
 * UTF-8 distances return 0 once the application has stopped, which is tested in a child process
 * because the application object takes process-wide services down.
 */
#include "common/strings/ustringiter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/log/debug.h"
#include "common/app/uapp.h"

namespace {

// Value the iterator yields before the start, at the end and on empty text.
constexpr unsigned NOCHAR = 0xFFEF;

// "é" (U+00E9) then "x": two characters in three bytes.
const ustring& eacute_x() {
    // Built once on first call and kept for every test that uses it.
    static const ustring s("\xC3\xA9x");
    return s;
}

}  // namespace

TEST(UstringIter, EmptyStringHasNoPosition) {
    // Null and "" behave alike: every read gives NOCHAR and the distance is 0.
    for (const ustring& s : {ustring(), ustring("")}) {
        ustring::const_iterator it = s.begin();
        EXPECT_EQ(*it, NOCHAR);
        EXPECT_EQ(it++, NOCHAR);
        EXPECT_EQ(--it, NOCHAR);
        EXPECT_EQ(s.end() - s.begin(), 0);
        EXPECT_TRUE(it.substr().isempty());
        EXPECT_EQ(it[1], NOCHAR);
    }
}

TEST(UstringIter, WalksCharactersNotBytesOverMixedText) {
    // a, é, €, 😀, z: 1 + 2 + 3 + 4 + 1 bytes, five characters.
    const ustring s("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z");
    const unsigned want[] = {'a', 0xE9, 0x20AC, 0x1F600, 'z'};

    ustring::const_iterator it = s.begin();
    for (unsigned w : want) {
        // Postfix increment returns the character at the old position.
        EXPECT_EQ(it++, w);
    }
    EXPECT_TRUE(it == s.end());
    EXPECT_EQ(*it, NOCHAR);
    EXPECT_EQ(it++, NOCHAR);

    // And backwards from the end.
    for (int i = 4; i >= 0; --i) {
        EXPECT_EQ(--it, want[i]) << i;
    }
    // One step before the start reads NOCHAR.
    EXPECT_EQ(--it, NOCHAR);

    EXPECT_EQ(s.end() - s.begin(), 5);
    EXPECT_EQ(s.begin() - s.end(), -5);
    EXPECT_EQ((s.begin() + 3).substr().tostdstr(), "\xF0\x9F\x98\x80z");
    // Two integer arguments select characters 1 up to 3, exclusive: é and €; a single unsigned
    // count takes that many characters, clamped at the end.
    EXPECT_EQ(s.begin().substr(1, 3).tostdstr(), "\xC3\xA9\xE2\x82\xAC");
    EXPECT_EQ(s.begin().substr(2u).tostdstr(), "a\xC3\xA9");
    EXPECT_EQ((s.end() - 2).substr(10u).tostdstr(), "\xF0\x9F\x98\x80z");
}

TEST(UstringIter, Utf8IndexAndSteps) {
    const ustring& s = eacute_x();
    ustring::const_iterator it = s.begin();
    EXPECT_EQ(*it, 0xE9u);
    EXPECT_EQ(it[1], 0x78u);
    EXPECT_EQ(it[2], NOCHAR);
    // Indexes are relative to the iterator; before the start reads NOCHAR.
    EXPECT_EQ(it[-1], NOCHAR);
    EXPECT_EQ(s.end() - s.begin(), 2);
    EXPECT_EQ((s.begin() + 1).substr().tostdstr(), "x");
    EXPECT_EQ(++it, 0x78u);
    EXPECT_EQ(++it, NOCHAR);
    // Postfix decrement at the end of UTF-8 text reads no character.
    EXPECT_EQ(it--, NOCHAR);
    EXPECT_EQ(*it, 0x78u);
}

TEST(UstringIter, ByteWiseText) {
    const ustring s("ab");
    ustring::const_iterator e = s.end();
    // Postfix decrement at the end reads the zero byte itself.
    EXPECT_EQ(e--, 0u);
    EXPECT_EQ(*e, 0x62u);
    ustring::const_iterator b = s.begin();
    EXPECT_EQ(b[-1], NOCHAR);
    EXPECT_EQ(b.substr(1, 2).tostdstr(), "b");
    // A range whose end is not past its start is empty.
    EXPECT_EQ(b.substr(2, 1).tostdstr(), "");
    EXPECT_EQ(s.end() - s.begin(), 2);

    // Invalid UTF-8 is walked byte by byte.
    const ustring bad("\xC3x\xFF");
    // Three bytes that are not valid UTF-8 give three positions, each read as its raw byte.
    EXPECT_EQ(bad.end() - bad.begin(), 3);
    EXPECT_EQ(*bad.begin(), 0xC3u);
    EXPECT_EQ(bad.begin()[2], 0xFFu);
}

TEST(UstringIter, ArithmeticClampsAtBothEnds) {
    const ustring& s = eacute_x();
    EXPECT_TRUE(s.begin() + 10 == s.end());
    EXPECT_TRUE(s.end() - 10 == s.begin());
    EXPECT_TRUE(s.begin() + (-3) == s.begin());
    EXPECT_TRUE(s.end() - (-3) == s.end());
    ustring::const_iterator it = s.begin();
    it += 1;
    EXPECT_EQ(*it, 0x78u);
    it -= 1;
    EXPECT_EQ(*it, 0xE9u);
}

TEST(UstringIter, ComparisonOnlyWithinOneBuffer) {
    const ustring a("abc");
    const ustring shared(a);
    const ustring other("abc");
    // A copy shares the buffer, so its iterators compare with the original's.
    EXPECT_TRUE(a.begin() == shared.begin());
    EXPECT_TRUE(a.begin() < shared.end());
    EXPECT_TRUE(a.end() >= shared.begin());
    EXPECT_FALSE(a.begin() == other.begin());
    // Across different buffers every comparison is false, even !=, the distance is 0 and a range
    // is empty.
    EXPECT_FALSE(a.begin() != other.begin());
    EXPECT_FALSE(a.begin() < other.end());
    EXPECT_EQ(a.end() - other.begin(), 0);
    EXPECT_TRUE(ustring::const_iterator::substr(a.begin(), other.end()).isempty());
    EXPECT_EQ(ustring::const_iterator::substr(a.begin() + 1, shared.end()).tostdstr(), "bc");
    EXPECT_TRUE(ustring::const_iterator::substr(a.end(), a.begin()).isempty());
}

TEST(UstringIter, InnerZeroByteEndsTheText) {
    const ustring s("ab\0d", 4);
    ustring::const_iterator e = s.end();
    // The end sits at the inner zero, so the last character read is 'b'.
    EXPECT_EQ(*(e - 1), 0x62u);
    EXPECT_EQ(s.begin().substr().tostdstr(), "ab");
}

namespace {

class stoppedapp : public uapp {
public:
    // Registers itself as the process's application object.
    stoppedapp() : uapp(0, nullptr) { app = this; }
    int run() override { return 0; }
    RunStage& staging_object() override { return stage; }
    RunStage stage;
};

}  // namespace

// An application object owns the process's memory manager and logs, which
// its end takes down: it lives in a child process.
void distancewithstoppedapp() {
    const ustring& s = eacute_x();
    bool ok = true;
    {
        stoppedapp a;
        // Marks the final stage; from then on the UTF-8 distance is 0, while byte-wise text still
        // gives 3.
        a.stage.setStageFinal(ustring("test"), false);
        ok = ok && s.end() - s.begin() == 0;
        // Byte-wise text is not walked, so it still measures.
        const ustring plain("abc");
        ok = ok && plain.end() - plain.begin() == 3;
        a.stage.reset();
    }
    // After the object is gone, uapp::app is null and the distance is 2 again.
    ok = ok && uapp::app == nullptr && s.end() - s.begin() == 2;
    // _exit skips exit handlers and static destructors, so the result reaches the parent only
    // through the exit code.
    _exit(ok ? 0 : 1);
}

TEST(UstringIter, Utf8DistanceStopsOnceTheProcessEnds) {
    // The threadsafe style starts the child by re-running the test binary instead of forking this
    // process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(distancewithstoppedapp(), testing::ExitedWithCode(0), "");
}
