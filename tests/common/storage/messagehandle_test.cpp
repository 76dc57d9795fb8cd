// ctest-label: threads

// Tests of storage-server messages: the wire layout of the header parts,
// the handle's sharing across threads, flags and codes, the class tests,
// the text forms, response codes and the process-wide size limit with its
// change window.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/log/uexception.h"
#include "common/storage/message.h"
#include "support/ustring_text.h"

namespace {

// Runs fn with stderr redirected and returns what it wrote. The trace and verification lines are
// checked this way.
std::string captured(const std::function<void()>& fn) {
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

bool has(const std::string& out, const std::string& part) { return out.find(part) != std::string::npos; }

// Writes each byte as two lowercase hex digits in memory order, so a little-endian word 0x01020304
// appears as "04030201".
std::string hexof(const void* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<const unsigned char*>(p)[i];
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// The header parts as the socket layer sends them.
std::string wireof(const message& m) {
    // Lays out the head, then the body, and adds the extra part only when MSGFLAG_EXTRA is set.
    // This mirrors what the socket layer sends, so the string's length is twice the sent header
    // size.
    std::string s = hexof(&m.head(), sizeof(MSGHEAD)) + hexof(&m.body(), sizeof(MSGBODY));
    if (m.isflagset(MSGFLAG_EXTRA))
        s += hexof(&m.extra(), sizeof(MSGEXTRA));
    return s;
}

// Each test gets a freshly built code table, because the image, priority and class lookups all
// read it.
class MessageTest : public testing::Test {
protected:
    void SetUp() override { message::libinit(); }
    void TearDown() override { message::libterm(); }
};

// ---- header layout ----------------------------------------------------------------
TEST_F(MessageTest, HeaderIs56BytesOr94WithExtra) {
    // 56 bytes are the 16-byte head plus the 40-byte body. The extra part adds 38 bytes, for 94,
    // matching the slices hashed in NewMessageDefaults.
    EXPECT_EQ(message::headsize, 56u);
    EXPECT_EQ(message::extraheadsize, 94u);
    message m(HEARTBEAT);
    EXPECT_EQ(wireof(m).size(), 2 * 56u);
    m.setflag(MSGFLAG_EXTRA);
    EXPECT_EQ(wireof(m).size(), 2 * 94u);
}

// Every field at its offset, little-endian, without gaps.
TEST_F(MessageTest, WireLayoutOfEveryField) {
    // Uses a distinct byte in each field, so any wrong offset, wrong width or padding would show
    // up in the hex string.
    message m(static_cast<messagecodes>(0x1234));
    m.head().crc = 0x04030201u;
    m.head().serial = 0x08070605u;
    m.head().sequence = 1.0;
    m.body().auxfield1 = -2;
    m.setflag(MSGFLAG_EXTRA);
    m.body().found = 0x21;
    m.body().kind = 0x22;
    for (int i = 0; i < 20; ++i) m.body().hash.data[i] = static_cast<unsigned char>(0xa0 + i);
    m.body().offset = 0x31323334;
    m.body().size = 0x41424344;
    m.extra().stripeid = tstripeid(0x0102030405060708ull);
    m.extra().target_stripeid = tstripeid(0x1112131415161718ull);
    m.extra().srcnodeid = tnodeid(0x21222324u);
    m.extra().srcnodeip = IPADDR4(htonl(0x0a010203u), 80);
    m.extra().srcthreadid = 0x51525354;
    m.extra().forward_to = tstripeid(0x6162636465666768ull);
    // Every multi-byte field reads back in reverse byte order, which shows the layout is
    // little-endian. The sequence 1.0 appears as the IEEE double 0x3ff0000000000000.
    const std::string expected = std::string("01020304")  // crc
                                 + "05060708"               // serial
                                 + "000000000000f03f"       // sequence 1.0
                                 + "feffffff"               // auxfield1 -2
                                 + "00020000"               // flags: MSGFLAG_EXTRA
                                 + "3412"                   // command
                                 + "21" + "22"              // found, kind
                                 + "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3"  // hash
                                 + "34333231"                                  // offset
                                 + "44434241"                                  // size
                                 + "0807060504030201"                          // stripeid
                                 + "1817161514131211"                          // target_stripeid
                                 + "24232221"                                  // srcnodeid
                                 + "0302010a" + "5000"                         // srcnodeip: address, port
                                 + "54535251"                                  // srcthreadid
                                 + "6867666564636261";                         // forward_to
    EXPECT_EQ(wireof(m), expected);
}

// A new message has no connection (-1), no send time, no resolved peer address and no payload.
TEST_F(MessageTest, NewMessageDefaults) {
    message m(ECHO);
    EXPECT_EQ(m.info().connection, -1);
    EXPECT_EQ(m.info().sendtime, 0);
    EXPECT_FALSE(m.info().addr.isResolved()) << "no peer until the message is received";
    EXPECT_TRUE(m.data().isnull());
    EXPECT_EQ(m.requestcode(), ECHO);
    // The source node id defaults to all ones, not zero. This is why it has to be cleared before
    // the all-zero comparison below.
    EXPECT_EQ(m.extra().srcnodeid.nodeid, 0xFFFFFFFFu);
    // With the code and the node id cleared, every header byte is 0.
    m.body().command = 0;
    m.extra().srcnodeid = tnodeid(0u);
    // The three slices together are 16 + 40 + 38 = 94 bytes, written out as 188 '0' characters.
    EXPECT_EQ(hexof(&m.head(), 16) + hexof(&m.body(), 40) + hexof(&m.extra(), 38), std::string(2 * 94, '0'));
}

// The auxiliary value is carried as unsigned: every bit pattern goes to
// the wire's first body word and back.
TEST_F(MessageTest, AuxiliaryValueAsUnsigned) {
    // Each case pairs a stored value with its first four body bytes and its int32 view. For
    // example, 0xfffffffe is stored as "feffffff" and reads back as -2 when signed.
    const struct {
        uint32_t value;
        const char* wire;
        int32_t signedview;
    } cases[] = {{0u, "00000000", 0},
                 {0x01020304u, "04030201", 0x01020304},
                 {0xfffffffeu, "feffffff", -2},
                 {0x80000000u, "00000080", INT32_MIN}};
    for (const auto& c : cases) {
        message m(ECHO);
        m.setauxfield1(c.value);
        EXPECT_EQ(m.getauxfield1(), c.value);
        EXPECT_EQ(hexof(&m.body(), 4), c.wire);
        EXPECT_EQ(static_cast<int32_t>(m.body().auxfield1), c.signedview);
    }
    // A default-constructed message is null until first use. getauxfield1 fills it as a
    // NO_MESSAGE, which is why isnull is false afterwards.
    message empty;
    EXPECT_EQ(empty.getauxfield1(), 0u);  // a NO_MESSAGE's
    EXPECT_FALSE(empty.isnull());
}

// The statistics hooks gather nothing: the message, a null handle and the
// trace stay as they were.
TEST_F(MessageTest, StatisticsHooksChangeNothing) {
    // The snapshot taken before the stat calls must equal the wire form afterwards. Stat calls on
    // a null handle must not fill it, and nothing may be written to stderr.
    message m(ADD_HASH_DATA);
    m.setauxfield1(7);
    const std::string before = wireof(m);
    message none;
    const std::string out = captured([&] {
        for (msgstatcodes c : {mstat_none, mstat_addhashmultiple}) {
            m.startstat(c);
            m.endstat(c);
            none.startstat(c);
            none.endstat(c);
        }
        message::dumpstats();
        message::clearstats();
    });
    EXPECT_EQ(wireof(m), before);
    EXPECT_TRUE(none.isnull());
    EXPECT_EQ(out, "");
}

// ---- the handle -------------------------------------------------------------------
TEST_F(MessageTest, NullHandleFillsOnFirstUseButNotForXimage) {
    // ximage on a null handle answers "null message" and leaves the handle null. image() fills it
    // with a NO_MESSAGE, after which ximage shows the full trace form.
    message m;
    EXPECT_TRUE(m.isnull());
    EXPECT_EQ(str(m.ximage()), "null message");
    EXPECT_TRUE(m.isnull());
    EXPECT_EQ(str(m.image()), "NO_MESSAGE");
    EXPECT_FALSE(m.isnull());
    EXPECT_EQ(str(m.ximage()), "NO_MESSAGE=0 serial=0 seq=0 flags=:N:0 kind=0");
    EXPECT_EQ(str(message(HEARTBEAT).ximage()), "HEARTBEAT=72 serial=0 seq=0 flags=:N:0 kind=0");
}

// Copying a null handle once read the count of no message.
TEST_F(MessageTest, CopiesOfANullHandleStayNull) {
    message none;
    std::string out = captured([&] {
        // Copy construction, assignment and copy(true) from a null handle all yield null handles
        // and print nothing.
        message copy(none);
        EXPECT_TRUE(copy.isnull());
        message assigned(ECHO);
        assigned = none;
        EXPECT_TRUE(assigned.isnull());
        EXPECT_TRUE(none.copy(true).isnull());
    });
    EXPECT_EQ(out, "");
    EXPECT_TRUE(none.isnull());
}

// Copies are handles to one message: the offset written through b is read back through a.
// Assigning a over c drops c's HEARTBEAT, and self-assignment keeps the message intact.
TEST_F(MessageTest, CopiesShareAssignmentReleases) {
    message a(ECHO);
    message b(a);
    b.body().offset = 7;
    EXPECT_EQ(a.body().offset, 7);

    message c(HEARTBEAT);
    c = a;
    EXPECT_EQ(c.requestcode(), ECHO);  // HEARTBEAT released: the sanitizer build sees no leak
    c = c;
    EXPECT_EQ(c.body().offset, 7);

    // The priority subclasses set the priority field at construction. A plain message is NORMAL.
    highprioritymessage high(ECHO);
    lowprioritymessage low;
    EXPECT_EQ(high.getpriority(), MSGPRI_HIGH);
    EXPECT_EQ(low.getpriority(), MSGPRI_LOW);
    EXPECT_EQ(low.requestcode(), NO_MESSAGE);
    EXPECT_EQ(message(ECHO).getpriority(), MSGPRI_NORMAL);
}

// copy(false) duplicates the header parts and info but leaves data null. copy(true) also shares
// the payload buffer, while its header stays a separate copy.
TEST_F(MessageTest, CopyWithAndWithoutData) {
    message m(GET_HASH_DATA);
    m.head().serial = 9;
    m.setflag(MSGFLAG_EXTRA);
    m.extra().srcthreadid = 3;
    m.info().connection = 4;
    m.data().initmem("payload");

    message bare = m.copy(false);
    EXPECT_EQ(wireof(bare), wireof(m));
    EXPECT_EQ(bare.info().connection, 4);
    EXPECT_TRUE(bare.data().isnull());
    EXPECT_EQ(text(m.data()), "payload");

    message full = m.copy(true);
    EXPECT_EQ(full.data().getbase(), m.data().getbase());  // the payload is shared
    full.head().serial = 10;
    EXPECT_EQ(m.head().serial, 9u);  // the header is not
}

// Threads that copy, assign and drop handles of one message, and threads
// that fill one null handle at once: each message is released exactly
// once (the sanitizer build reports a double release or a leak).
TEST_F(MessageTest, HandlesAcrossThreads) {
    message shared(ECHO);
    message target;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                // Each iteration copies, assigns over another live message and overwrites the
                // shared target. The count on shared's message keeps changing from all threads at
                // once.
                message local(shared);
                message other(HEARTBEAT);
                other = local;
                // Alternates between assigning a copy of shared and a new STATISTICS message, so
                // target's old message is released on each pass.
                target = (i & 1) != 0 ? local : message(STATISTICS);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(shared.requestcode(), ECHO);

    // Four threads call body() on one null handle at the same moment. Each must see the same body
    // address, so the null message is filled only once.
    for (int round = 0; round < 50; ++round) {
        message empty;
        std::vector<std::thread> fillers;
        std::vector<const MSGBODY*> seen(4);
        for (int t = 0; t < 4; ++t)
            fillers.emplace_back([&, t] { seen[t] = &empty.body(); });
        for (std::thread& t : fillers) t.join();
        for (const MSGBODY* b : seen) EXPECT_EQ(b, &empty.body());
    }
}

// A code beyond the 16-bit field would have become another code.
TEST_F(MessageTest, CodeBeyond16BitsIsANoMessage) {
    // Code 0x10000 + ECHO would truncate to ECHO in the 16-bit command field. Instead, the
    // constructor and setrequestcode fail verification and store NO_MESSAGE.
    std::string out = captured([] {
        message m(static_cast<messagecodes>(0x10000 + ECHO));
        EXPECT_EQ(m.requestcode(), NO_MESSAGE);
        message n(ECHO);
        n.setrequestcode(static_cast<messagecodes>(0x10000 + HEARTBEAT));
        EXPECT_EQ(n.requestcode(), NO_MESSAGE);
    });
    EXPECT_TRUE(has(out, "int(command) < 0x10000")) << out;
}

// ---- flags ------------------------------------------------------------------------
TEST_F(MessageTest, FlagWord) {
    message m(ECHO);
    // assignflag returns the flag's previous state. The first call returns false, and setting it
    // again returns true and leaves the word unchanged.
    EXPECT_FALSE(m.assignflag(MSGFLAG_NOACK, true));
    const uint32_t before = m.getflagsword();
    EXPECT_TRUE(m.assignflag(MSGFLAG_NOACK, true));
    EXPECT_EQ(m.getflagsword(), before);
    EXPECT_TRUE(m.assignflag(MSGFLAG_NOACK, false));
    EXPECT_FALSE(m.isflagset(MSGFLAG_NOACK));

    // setworkingstatus likewise returns the previous state: false first, then true.
    EXPECT_FALSE(m.setworkingstatus(true));
    EXPECT_TRUE(m.setworkingstatus(false));

    m.setflag(MSGFLAG_REPLY);
    // With several bits in the mask, isflagset is true only when all of them are set.
    EXPECT_FALSE(m.isflagset(static_cast<msgflags>(MSGFLAG_REPLY | MSGFLAG_EXTRA)));  // every bit counts
    m.setflag(MSGFLAG_EXTRA);
    EXPECT_TRUE(m.isflagset(static_cast<msgflags>(MSGFLAG_REPLY | MSGFLAG_EXTRA)));

    m.setpriority(MSGPRI_HIGH);
    // Priority occupies a bit field inside the flags word; MSGPRI_HIGH is stored as 3 shifted left
    // by 10. The data pad likewise sits at bit 18.
    EXPECT_EQ(m.getflagsword() & MSGFLAG_PRIORITY_MASK, 3u << 10);
    EXPECT_EQ(m.getpriority(), MSGPRI_HIGH);
    m.setpriority(MSGPRI_LOW);
    EXPECT_EQ(m.getpriority(), MSGPRI_LOW);

    m.body().setdatapad(3);
    EXPECT_EQ(m.body().getdatapad(), 3u);
    EXPECT_EQ(m.getflagsword() & MSGFLAG_DATAPAD_MASK, 3u << 18);
    m.body().clrdatapad();
    EXPECT_EQ(m.body().getdatapad(), 0u);
}

TEST_F(MessageTest, ThreadField) {
    message m(ECHO);
    // Fills the low 20 bits so that the thread field's effect on the rest of the word is visible.
    m.body().flags = 0xFFFFFu;
    m.setthread(4095);
    EXPECT_EQ(m.getthread(), 4095);
    EXPECT_EQ(m.getflagsword(), 0xFFFFFFFFu);
    m.setthread(1);
    // Setting the thread to 4095 gave 0xFFFFFFFF, so the thread is the top 12 bits. Thread 1 gives
    // 0x00100000 | 0xFFFFF = 0x001FFFFF.
    EXPECT_EQ(m.getflagsword(), 0x001FFFFFu);
    // Out of range: the verification fails and the flags stay as they are.
    for (int bad : {4096, 0x7FFFFFFF, -1}) {
        // 4096, 0x7FFFFFFF and -1 all fail the 12-bit bound check, which is logged to stderr.
        std::string out = captured([&] { m.setthread(bad); });
        EXPECT_TRUE(has(out, "thread_ <= ((1<<(12))-1)")) << bad << out;
        EXPECT_EQ(m.getflagsword(), 0x001FFFFFu) << bad;
    }
}

// ---- responses and classes ----------------------------------------------------------
TEST_F(MessageTest, Responses) {
    // setresponse must also set MSGFLAG_REPLY. A good response needs MSG_ERR_NONE without
    // RECVERROR. Some codes accept more as normal: MISC for HASH_IS_PRESENT, UNNECESSARY or
    // RECVERROR for ADD_HASH_DATA, and ENTER_INCOMPLETE for ADD_COMP_DATA.
    const struct {
        messagecodes command;
        msgerrors found;
        bool recverror;
        bool good, normal;
    } cases[] = {
        {ECHO, MSG_ERR_NONE, false, true, true},
        {ECHO, MSG_ERR_NONE, true, false, false},
        {ECHO, MSG_ERR_MISC, false, false, false},
        {HASH_IS_PRESENT, MSG_ERR_MISC, false, false, true},
        {ADD_HASH_DATA, MSG_ERR_UNNECESSARY, false, false, true},
        {ADD_HASH_DATA, MSG_ERR_NONE, true, false, true},
        {ADD_COMP_DATA, MSG_ERR_NONE, false, true, true},
        {ADD_COMP_DATA, MSG_ERR_ENTER_INCOMPLETE, false, false, true},
        {ADD_COMP_DATA, MSG_ERR_CMD_FAIL, false, false, false},
        {ADD_COMP_DATA, MSG_ERR_UNNECESSARY, false, false, false},
    };
    for (const auto& c : cases) {
        message m(c.command);
        m.setresponse(c.found);
        if (c.recverror) m.setflag(MSGFLAG_RECVERROR);
        EXPECT_TRUE(m.isflagset(MSGFLAG_REPLY));
        EXPECT_EQ(m.responsecode(), c.found);
        EXPECT_EQ(m.isgoodresponse(), c.good) << c.command << " " << c.found;
        EXPECT_EQ(m.isnormalresponse(), c.normal) << c.command << " " << c.found;
    }
}

TEST_F(MessageTest, ProxyAndClientInternalMessages) {
    message m(ECHO);
    EXPECT_FALSE(m.isproxymessage());
    // Setting a target stripe id is enough to make the message a proxy message.
    m.extra().target_stripeid = tstripeid(1, 2, 3);
    EXPECT_TRUE(m.isproxymessage());

    // isclientinternalmessage(true) is expected true only for the first two client-only codes.
    // With false it is true for all four, and never for ADD_HASH_DATA.
    const struct {
        messagecodes command;
        bool throttled, all;
    } cases[] = {
        {CLIENTONLY_COMPUTEHASH, true, true},       {CLIENTONLY_CHUNKANDHASHFLUSH, true, true},
        {CLIENTONLY_GETNDMPHISTLIST, false, true},  {CLIENTONLY_RESERVED5, false, true},
        {ADD_HASH_DATA, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message(c.command).isclientinternalmessage(true), c.throttled) << c.command;
        EXPECT_EQ(message(c.command).isclientinternalmessage(false), c.all) << c.command;
    }
}

TEST_F(MessageTest, CodeTableLookups) {
    // These calls read the code table: priority 28 and out of band for HEARTBEAT, and no login but
    // accounting for MSG_CMD_LOGIN.
    EXPECT_EQ(message(HEARTBEAT).execpriority(), 28u);
    EXPECT_TRUE(message(HEARTBEAT).isoobmessage());
    EXPECT_FALSE(message(MSG_CMD_LOGIN).needslogin());
    EXPECT_TRUE(message(MSG_CMD_LOGIN).isaccountingmessage());
    EXPECT_EQ(str(message(static_cast<messagecodes>(0xFFFF)).image()), "UNKNOWN(480)");

    std::string out = captured([] {
        message m(ADD_HASH_DATA);
        EXPECT_TRUE(m.iscontrollermessage());
    });
    EXPECT_EQ(out, "");
    // With MSGFLAG_NOREDIRECT set, iscontrollermessage still answers true but writes a trace line
    // with the message's ximage.
    out = captured([] {
        message m(ADD_HASH_DATA);
        m.setflag(MSGFLAG_NOREDIRECT);
        EXPECT_TRUE(m.iscontrollermessage());
    });
    EXPECT_TRUE(has(out, "message::iscontrollermessage with NOREDIRECT ADD_HASH_DATA=2 serial=0 seq=0 flags=N:N:0"))
        << out;
    out = captured([] { EXPECT_FALSE(message(STATISTICS).isupdatemessage()); });
    EXPECT_EQ(out, "");
    // Every update code is also a controller code: true, silently.
    for (int code = 0; code <= LAST_COMMAND_VALUE; ++code) {
        // Runs isupdatemessage on every code, so that no code with the update flag lacks the
        // controller flag and triggers the warning.
        message m(static_cast<messagecodes>(code));
        out = captured([&] { (void)m.isupdatemessage(); });
        EXPECT_EQ(out, "") << code;
    }
}

// ---- text forms -------------------------------------------------------------------
TEST_F(MessageTest, ErrorImages) {
    // Aliased codes print the name of the value they share, and values without a name print as
    // "error (N)".
    const struct {
        int code;
        const char* image;
    } shorts[] = {
        {MSG_ERR_ENTER_SUCCEEDED, "MSG_ERR_NONE"},
        {MSG_ERR_ENTER_FAILED, "MSG_ERR_MISC"},
        {95, "MSG_ERR_CDORN_FAILED"},
        {50, "error (50)"},
        {96, "error (96)"},
        {120, "error (120)"},
        {255, "error (255)"},
    };
    for (const auto& c : shorts) EXPECT_EQ(str(message::err_image(static_cast<msgerrors>(c.code))), c.image);
    // err_longimage gives descriptive text where there is one, falls back to the short name, and
    // prints "error (N)" for unknown values.
    EXPECT_EQ(str(message::err_longimage(MSG_ERR_VERSION)), "Client/server accounting system version mismatch");
    EXPECT_EQ(str(message::err_longimage(MSG_ERR_TIMEOUT)), "MSG_ERR_TIMEOUT");
    EXPECT_EQ(str(message::err_longimage(static_cast<msgerrors>(200))), "error (200)");

    message answer(ECHO);
    answer.body().found = MSG_ERR_PRIV_FAIL;
    EXPECT_EQ(str(answer.found_image()), "MSG_ERR_PRIV_FAIL");
    EXPECT_EQ(str(server_exception(answer).image()), "server_exception(MSG_ERR_PRIV_FAIL)");
    // Constructed from a null message, server_exception reports MSG_ERR_MISC.
    EXPECT_EQ(server_exception(message()).get_errno(), MSG_ERR_MISC);
}

// The flag text is the set-flag letters, then the priority letter, then the thread number,
// separated by colons. A new message gives ":N:0".
TEST_F(MessageTest, FlagTexts) {
    message fresh(ECHO);
    EXPECT_EQ(str(fresh.flags()), ":N:0");

    message reply(ECHO);
    reply.setflag(MSGFLAG_NOACK);
    reply.setflag(MSGFLAG_EXTRA);
    reply.setresponse(MSG_ERR_NONE);
    reply.setpriority(MSGPRI_LOW);
    reply.extra().srcthreadid = 7;
    // Because MSGFLAG_EXTRA is set, the text shows the extra part's srcthreadid, 7, instead of the
    // thread field's 9.
    reply.setthread(9);  // the extra's thread number is shown instead
    // A for NOACK, R for the reply, X for EXTRA, and L for low priority.
    EXPECT_EQ(str(reply.flags()), "ARX:L:7");

    message multipart(ECHO);
    // MULTIPART adds no letter to the flag text.
    multipart.setflag(MSGFLAG_MULTIPART);
    EXPECT_EQ(str(multipart.flags()), ":N:0");

    message thread(ECHO);
    thread.setthread(4095);
    EXPECT_EQ(str(thread.flags()), ":N:4095");
}

TEST_F(MessageTest, TraceLines) {
    message m(GET_HASH_DATA);
    m.head().serial = 5;
    m.head().sequence = 123456789012.0;
    // The sequence double prints as a whole number, and rsp= is added only once a response is set.
    EXPECT_EQ(str(m.ximage()), "GET_HASH_DATA=3 serial=5 seq=123456789012 flags=:N:0 kind=0");
    m.setresponse(MSG_ERR_NOT_PRESENT);
    m.body().kind = 2;
    EXPECT_EQ(str(m.ximage()), "GET_HASH_DATA=3 serial=5 seq=123456789012 flags=R:N:0 kind=2 rsp=MSG_ERR_NOT_PRESENT");

    // With the extra part, the trace adds TO for a request or FROM for a reply, both stripe ids,
    // the origin node and address, and the code table's priority.
    message x(HEARTBEAT);
    x.setflag(MSGFLAG_EXTRA);
    x.extra().stripeid = tstripeid(1, 2, 0x1F);
    x.extra().target_stripeid = tstripeid(1, 3, 1);
    x.extra().srcnodeid = tnodeid(1, 2);
    x.extra().srcnodeip = IPADDR4(htonl(0x0a010203u), 80);
    x.extra().srcthreadid = 4;
    EXPECT_EQ(str(x.ximage()),
              "HEARTBEAT=72 TO stripeid=1.2-1F targetstripeid=1.3-1 origin=[1.2,10.1.2.3:80] seq=0 flags=X:N:4 "
              "kind=0 pri=28");
    // Cleared node ids, addresses and stripe ids print as "(none)".
    x.setresponse(MSG_ERR_NONE);
    x.extra().srcnodeid = tnodeid::none;
    x.extra().srcnodeip = IPADDR4();
    x.extra().stripeid = tstripeid::none;
    EXPECT_EQ(str(x.ximage()),
              "HEARTBEAT=72 FROM stripeid=(none) targetstripeid=1.3-1 origin=[(none),(none)] seq=0 flags=RX:N:4 "
              "kind=0 pri=28 rsp=MSG_ERR_NONE");
}

TEST(IPAddr4Image, Texts) {
    const struct {
        uint32_t addr;  // host order
        unsigned port;
        bool showport;
        const char* image;
    } cases[] = {
        {0x0a010203u, 80, true, "10.1.2.3:80"}, {0x0a010203u, 80, false, "10.1.2.3"},
        {0x7f000001u, 0, true, "127.0.0.1"},    {0, 0, true, "(none)"},
        {0, 80, true, "(none):80"},             {0xffffffffu, 65535, true, "255.255.255.255:65535"},
    };
    // The address is given in host order and converted with htonl. Port 0 is never shown, and
    // address 0 prints "(none)" but keeps a nonzero port.
    for (const auto& c : cases)
        EXPECT_EQ(str(IPADDR4(htonl(c.addr), c.port).image(c.showport)), c.image) << c.image;
    EXPECT_EQ(str(IPADDR4::none.image(true)), "(none)");
}

// ---- size limits ------------------------------------------------------------------
epoch_t fakenow = 0;
// Replaces the message clock, so the tests can step through the change window by editing fakenow.
epoch_t fakeclock() { return fakenow; }

class MessageSizeTest : public testing::Test {
protected:
    // Moves the fake time a million ticks ahead, so any window opened by an earlier test has
    // ended. The limit is reset to the default.
    void SetUp() override {
        // Far beyond any window an earlier test opened.
        fakenow += 1000000;
        message::setclock(fakeclock);
        message::setmaxmessagedatasize(message::defaultmaxdatasize);
    }
    void TearDown() override {
        // Restores the clock given to setclock and the default limit, so later tests see the
        // standard settings.
        message::setclock(nullptr);
        message::setmaxmessagedatasize(message::defaultmaxdatasize);
    }
};

TEST_F(MessageSizeTest, DefaultMaximum) {
    EXPECT_EQ(message::maxmessagedatasize(), 65412u);
    // The whole-message limit is the data limit plus the 94-byte extended header: 65412 + 94 =
    // 65506, so 65507 fails.
    const struct {
        tmessagesize size;
        bool data, whole;
    } cases[] = {
        {0, true, true},          {94, true, true},        {65412, true, true},
        {65413, false, true},     {65506, false, true},     {65507, false, false},
        {0xFFFFFFFFu, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message::checkmaxmessagedatasize(c.size), c.data) << c.size;
        EXPECT_EQ(message::checkmaxmessagesize(c.size), c.whole) << c.size;
    }
}

TEST_F(MessageSizeTest, ChangeWindow) {
    // Opens a change window toward 100000 and logs the old and new maxima with the window's end
    // time.
    std::string out = captured([] { EXPECT_TRUE(message::changingmaxmessagedatasize(100000)); });
    EXPECT_TRUE(has(out, "message::changingmaxmessagedatasize maxsize=100000 mmaxmessagedatasize=65412 "
                         "fluxmaxmessagedatasize=100000 fluxendtime="))
        << out;
    // Setting the maximum back to 65412 inside the window mimics a peer still on the old value.
    // The window still admits sizes up to 100000.
    message::setmaxmessagedatasize(100000);
    message::setmaxmessagedatasize(65412);  // as a peer still on the old maximum would be

    out = captured([] { EXPECT_TRUE(message::checkmaxmessagedatasize(100000)); });
    EXPECT_TRUE(has(out, "message::checkmaxmessagedatasize maxsize=100000 mmaxmessagedatasize=65412 "
                         "fluxmaxmessagedatasize=100000"))
        << out;
    // Inside the window the data check admits up to the window's maximum, 100000, and logs each
    // use. The whole-message check admits 100000 + 94.
    EXPECT_FALSE(message::checkmaxmessagedatasize(100001));
    EXPECT_TRUE(message::checkmaxmessagesize(100094));

    // While a window is open, a second change is refused and leaves the window's maximum as it
    // was.
    out = captured([] { EXPECT_FALSE(message::changingmaxmessagedatasize(200000)); });
    EXPECT_TRUE(has(out, "message::changingmaxmessagedatasize in progress maxsize=200000")) << out;
    EXPECT_FALSE(message::checkmaxmessagedatasize(100001));  // the second call changed nothing

    // At 299 ticks after opening, the window is still open. At 300 it closes, and going back in
    // time does not reopen it, leaving only the set maximum of 65412.
    fakenow += 299;
    EXPECT_TRUE(message::checkmaxmessagedatasize(100000));
    fakenow += 1;
    EXPECT_FALSE(message::checkmaxmessagedatasize(100000));  // over, and now closed
    fakenow -= 1;
    EXPECT_FALSE(message::checkmaxmessagedatasize(100000));  // closed stays closed
    EXPECT_TRUE(message::checkmaxmessagedatasize(65412));
}

TEST_F(MessageSizeTest, WindowBelowTheMaximumKeepsTheMaximum) {
    // A window toward a smaller size keeps the larger current maximum, 70000, in force, even after
    // the maximum is set to 50000.
    message::setmaxmessagedatasize(70000);
    EXPECT_TRUE(message::changingmaxmessagedatasize(50000));
    message::setmaxmessagedatasize(50000);
    EXPECT_TRUE(message::checkmaxmessagedatasize(70000));
    EXPECT_FALSE(message::checkmaxmessagedatasize(70001));
    // A window whose end has passed is replaced by the next change.
    fakenow += 300;
    // Once 300 ticks have passed, a new change is accepted and its size is admitted at once.
    EXPECT_TRUE(message::changingmaxmessagedatasize(80000));
    EXPECT_TRUE(message::checkmaxmessagedatasize(80000));
}

}  // namespace
