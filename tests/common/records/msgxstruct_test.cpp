// Tests of the extended request structures: their layout, the texts and
// lists placed behind them, readers that stay inside the request, and the
// dumps that never show credentials.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/records/msgxstruct.h"
#include "support/tracecapture.h"

namespace {

// A request buffer of n bytes starting with a T.
template <typename T>
struct request {
    // The zeroed buffer may be larger than T, so texts and lists can follow the struct. T is built
    // in place at its start, so the header fields get their constructor values while the tail
    // stays zero.
    explicit request(size_t n) : bytes(n, 0) { new (bytes.data()) T(); }
    T* operator->() { return reinterpret_cast<T*>(bytes.data()); }
    T& operator*() { return *reinterpret_cast<T*>(bytes.data()); }
    // Passed to the accessors as the request's buffer length, which bounds every read of trailing
    // data.
    unsigned size() const { return static_cast<unsigned>(bytes.size()); }
    std::vector<char> bytes;
};

// The byte offset of a member in T's layout.
template <typename T, typename M>
size_t at(M T::*member) {
    // Finds a member's offset through a member pointer by subtracting the buffer's start from the
    // member's address in a fresh request.
    request<T> r(sizeof(T));
    return static_cast<size_t>(reinterpret_cast<const char*>(&((*r).*member)) - r.bytes.data());
}

// Reads four bytes at the offset in native byte order; memcpy works whatever the offset's
// alignment.
uint32_t word(const std::vector<char>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

blktraj trajectory(const char* path, uint32_t level) {
    blktraj t;
    t.path = blkpath(path);
    t.curlevel = level;
    return t;
}

TEST(MsgxStruct, LayoutsAndOffsets) {
    // The sizes and offsets fix the wire layout; any change to a member's type or order in the
    // header would move every field after it.
    EXPECT_EQ(sizeof(MSGX_HDR_T), 140u);
    EXPECT_EQ(sizeof(MSGX_MODHDR_T), 144u);
    EXPECT_EQ(sizeof(MSGX_NR_T), 252u);
    EXPECT_EQ(sizeof(MSGX_MOVE_T), 672u);
    EXPECT_EQ(sizeof(MSGX_LIST_REQ_T), 276u);
    EXPECT_EQ(at<MSGX_HDR_T>(&MSGX_HDR_T::blknmoffst), 120u);
    EXPECT_EQ(at<MSGX_HDR_T>(&MSGX_HDR_T::operation), 136u);
    EXPECT_EQ(at<MSGX_MOVE_T>(&MSGX_MOVE_T::oldchild), 252u);
    EXPECT_EQ(at<MSGX_MOVE_T>(&MSGX_MOVE_T::origAuth), 468u);
    EXPECT_EQ(at<MSGX_MOVE_T>(&MSGX_MOVE_T::revLink), 584u);
    EXPECT_EQ(at<MSGX_MOVE_T>(&MSGX_MOVE_T::statsz), 668u);
    EXPECT_EQ(at<MSGX_LIST_REQ_T>(&MSGX_LIST_REQ_T::range), 140u);

    request<MSGX_MOVE_T> r(672);
    EXPECT_EQ(r->getVersion(), AUTH_MSG_VERSION);
    r->setOperation(7);
    r->setAction(3);
    r->setMvmode(2);
    r->auth.pathlevel = 5;
    // Each setter lands at a fixed byte offset: pathlevel at 116 inside auth, operation at 136,
    // action at 140 and mvmode at 580.
    EXPECT_EQ(word(r.bytes, 0), 10u);
    EXPECT_EQ(word(r.bytes, 116), 5u);
    EXPECT_EQ(word(r.bytes, 136), 7u);
    EXPECT_EQ(word(r.bytes, 140), 3u);
    EXPECT_EQ(word(r.bytes, 580), 2u);
}

TEST(MsgxStruct, BlockPathAtTheEnd) {
    request<MSGX_HDR_T> r(300);
    // The block path goes at the end of the buffer: the four-character path with NUL padding takes
    // 8 bytes, so its offset is 300 - 8 = 292.
    ASSERT_TRUE(r->setBlkname(trajectory("/a/b", 2), r.size()));
    EXPECT_EQ(r->getTrajsz(), 8u);
    EXPECT_EQ(r->getBlknmoffst(), 292u);
    EXPECT_EQ(r->getTrajlevel(), 2u);
    EXPECT_EQ(std::string(r.bytes.data() + 292, 8), std::string("/a/b\0\0\0\0", 8));
    EXPECT_EQ(std::string(r->getBlkname(r.size()).tostr()), "/a/b");

    // Too small: 140 + 8 bytes are needed.
    tracecapture trace;
    // 147 is one byte short of 140 + 8. The call fails, traces, and leaves the buffer byte for
    // byte as it was built; 148 fits exactly.
    request<MSGX_HDR_T> small(147);
    EXPECT_FALSE(small->setBlkname(trajectory("/a/b", 2), small.size()));
    EXPECT_TRUE(trace.has("MSGX_HDR_T::setBlkname  Insufficent space allocated to append blkname"));
    EXPECT_EQ(small->getTrajsz(), 0u);
    EXPECT_EQ(small->getBlknmoffst(), 0u);
    EXPECT_EQ(small.bytes, request<MSGX_HDR_T>(147).bytes);
    request<MSGX_HDR_T> exact(148);
    EXPECT_TRUE(exact->setBlkname(trajectory("/a/b", 2), exact.size()));

    // A request with no block path gives an empty path rather than reading from offset 0.
    EXPECT_EQ(request<MSGX_HDR_T>(300)->getBlkname(300).bytelength(), 0);
}

TEST(MsgxStruct, BlockPathReaderStaysInsideTheRequest) {
    // Each case corrupts the offset or size after a valid set. In the wrapping case, 292 +
    // 0xFFFFFF00 overflows 32 bits to 36, which is below 300, so the reader must not trust the sum
    // alone.
    const struct {
        const char* name;
        uint32_t off, size;
        unsigned buflen;
    } cases[] = {
        {"offset past the end", 400, 8, 300},
        {"size past the end", 292, 9, 300},
        {"wrapping sum", 292, 0xFFFFFF00u, 300},
        {"no NUL within the size", 292, 4, 300},
    };
    for (const auto& c : cases) {
        request<MSGX_HDR_T> r(300);
        ASSERT_TRUE(r->setBlkname(trajectory("/a/b", 2), r.size()));
        r->blknmoffst = c.off;
        r->trajsz = c.size;
        tracecapture trace;
        EXPECT_EQ(r->getBlkname(c.buflen).bytelength(), 0) << c.name;
        EXPECT_TRUE(trace.has("MSGX_HDR_T::getBlkname  no block path within the request")) << c.name;
    }
}

TEST(MsgxStruct, MoveCarriesDestinationAndStatistics) {
    // The destination "/x" takes 6 bytes directly after the 672-byte struct, so the list starts at
    // 678, where its start marker LIST_SOL is checked.
    statlist stats(10, statlistrec("atb1", 42, LIST_FLG_USED));
    ASSERT_EQ(stats.size(), 184u);
    request<MSGX_MOVE_T> r(672 + 6 + 184);
    r->setDestination(blkpath("/x"));
    r->setStatistics(stats);
    EXPECT_EQ(r->getDestsz(), 6u);
    EXPECT_EQ(r->getStatsz(), 184u);
    EXPECT_EQ(word(r.bytes, 678), LIST_SOL);
    EXPECT_EQ(std::string(r->getDestination(r.size()).tostr().tostr()), "/x");
    statlist back = r->getStatistics(r.size());
    ASSERT_TRUE(back.isdefined());
    statlistrec* rec = nullptr;
    ASSERT_GE(back.search("atb1", &rec), 0);
    EXPECT_EQ(uint32_t{rec->value}, 42u);

    tracecapture trace;
    // A buffer cut short holds neither the list nor, below 678, the text.
    EXPECT_FALSE(r->getStatistics(r.size() - 1).isdefined());
    EXPECT_TRUE(trace.has("MSGX_MOVE_T::getStatistics  statistics outside the request"));
    EXPECT_TRUE(r->getDestination(677).tostr().isempty());
    EXPECT_TRUE(trace.has("MSGX_MOVE_T::getDestination  no destination within the request"));

    // A statistics size shorter than the list's own.
    r->statsz = 100;
    EXPECT_FALSE(r->getStatistics(r.size()).isdefined());

    // Without any list the reader fails with a different trace, and the destination is empty.
    request<MSGX_MOVE_T> empty(672);
    trace.clear();
    EXPECT_FALSE(empty->getStatistics(empty.size()).isdefined());
    EXPECT_TRUE(trace.has("MSGX_MOVE_T::getStatistics  Failed to retrieve stats!"));
    EXPECT_TRUE(empty->getDestination(empty.size()).tostr().isempty());

    // A destination without its NUL within destsz.
    request<MSGX_MOVE_T> nonul(700);
    nonul->setDestination(blkpath("/abc"));
    // destsz 4 covers "/abc" but not its NUL, so no destination is returned.
    nonul->destsz = 4;
    EXPECT_TRUE(nonul->getDestination(nonul.size()).tostr().isempty());
}

TEST(MsgxStruct, ListRequestRoundTrip) {
    statlist s(3, statlistrec("afd1", 9, LIST_FLG_USED));
    // The list follows the 276-byte struct. getList needs all of it: one byte short fails, and 100
    // is shorter than the struct itself.
    request<MSGX_LIST_REQ_T> r(276 + s.size());
    MSGX_RANGE_T range;
    range.start.set("a");
    range.stop.set("z");
    range.maxRec = 5;
    r->setRange(range);
    r->setList(s);
    listbase got = r->getList(r.size());
    ASSERT_TRUE(got.isdefined());
    EXPECT_EQ(got.cnt(), 1u);
    EXPECT_EQ(got.size(), s.size());
    EXPECT_EQ(r->getRange().maxRec, 5u);
    EXPECT_EQ(r->getRange().stop, range.stop);

    tracecapture trace;
    EXPECT_FALSE(r->getList(r.size() - 1).isdefined());
    EXPECT_FALSE(r->getList(100).isdefined());
    EXPECT_TRUE(trace.has("MSGX_LIST_REQ_T::getList"));
}

TEST(MsgxStruct, DumpsMaskCredentials) {
    // The credential bytes, the second credential and the hashed link credential all contain
    // "secret". The dump of the header, modifier and move parts must show none of them, nor the
    // hash's image, and must print ***** in their place.
    request<MSGX_MOVE_T> r(800);
    r->auth.setUser(ustring("alice"));
    std::memcpy(r->auth.cred.cred, "topsecretcredential", 19);
    r->auth.domainname.set("corp");
    r->auth.pathlevel = 3;
    std::memcpy(r->origAuth.cred.cred, "othersecret", 11);
    r->revLink.user.cred = hashcode("secret", 6);
    r->elem.flags = LIST_FLG_USED;
    r->elem.name.set("child");
    ASSERT_TRUE(r->setBlkname(trajectory("/a/b", 2), 800));
    tracecapture trace;
    r->dump(800);
    const std::string t = trace.text();
    EXPECT_EQ(t.find("secret"), std::string::npos);
    EXPECT_EQ(t.find(hashcode("secret", 6).image().tostr()), std::string::npos);
    EXPECT_NE(t.find("revLink:     location: "), std::string::npos);
    EXPECT_NE(t.find(",  credentials: *****\n"), std::string::npos);
    EXPECT_NE(t.find("MSGX_HDR_T:"), std::string::npos);
    EXPECT_NE(t.find("auth:       username: alice,  domainid: 0,  privilege: ,  credentials: *****,  domainname: "
                     "corp,  pathlevel: 3"),
              std::string::npos);
    EXPECT_NE(t.find("blkpath:    /a/b  (length: 4)"), std::string::npos);
    EXPECT_NE(t.find("MSGX_MODHDR_T:"), std::string::npos);
    EXPECT_NE(t.find("elem:        (flags: 0x1)  name: child,  location: 0000000000"), std::string::npos);
    EXPECT_NE(t.find("MSGX_MOVE_T:"), std::string::npos);
    EXPECT_NE(t.find("origAuth:    "), std::string::npos);
    EXPECT_NE(t.find("destsz:      0"), std::string::npos);

    // The list request's dump includes its range.
    request<MSGX_LIST_REQ_T> l(276);
    trace.clear();
    l->dump(276);
    EXPECT_TRUE(trace.has("MSGX_LIST_REQ_T:"));
    EXPECT_TRUE(trace.has("range:      start: "));
}

}  // namespace
