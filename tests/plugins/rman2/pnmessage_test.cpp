// SBT messages: parsing received texts, building our own, the parameter's
// name=value lookup, the command table, the message queue, and the
// kernel-table lines from which the listener learns a peer's owner.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rman2/pnconnect.h"

namespace {

// Each row pairs a text as a peer sends it with the command, id and parameter the parsed message
// should show. A text that cannot be parsed gives SBTSOCK_INVALID with an empty id and parameter.
// The literal word "invalid" is a table entry, so it keeps its id and parameter. The command word
// is matched whole and in any case, so "hell" is refused even though it begins "hello".
TEST(SbtMessage, ParsesReceivedTexts) {
    struct Case {
        const char* name;
        const char* text;
        int cmd;
        const char* id;
        const char* parm;
    } cases[] = {
        {"two words", "hello lib0", SBTSOCK_HELLO, "lib0", ""},
        {"capitals", "HELLO lib0", SBTSOCK_HELLO, "lib0", ""},
        {"mixed case", "GoodBye c1", SBTSOCK_GOODBYE, "c1", ""},
        {"blanks in the parameter", "startpntar lib0 P1 P2", SBTSOCK_STARTPNTAR, "lib0", "P1 P2"},
        {"trailing blank", "endpntar lib0 ", SBTSOCK_ENDPNTAR, "lib0", ""},
        {"no blank", "hello", SBTSOCK_INVALID, "", ""},
        {"unknown word", "fetch lib0 x", SBTSOCK_INVALID, "", ""},
        {"prefix of a name", "hell lib0", SBTSOCK_INVALID, "", ""},
        {"empty", "", SBTSOCK_INVALID, "", ""},
        {"leading blank", " hello lib0", SBTSOCK_INVALID, "", ""},
        {"empty id", "hello ", SBTSOCK_HELLO, "", ""},
        // The id is at least one byte, even a blank.
        {"double blank", "info  a b", SBTSOCK_INFO, " a", "b"},
        {"last code", "cancel server", SBTSOCK_CANCEL, "server", ""},
        {"first code", "invalid x y", SBTSOCK_INVALID, "x", "y"},
    };
    // image() must give back the received text unchanged, even for refused rows and the trailing
    // blank of "endpntar lib0 ". So the image is the text as it came in, not one rebuilt from its
    // parts.
    for (const Case& c : cases) {
        const pnmessage m{ustring(c.text)};
        EXPECT_EQ(m.getcmd(), c.cmd) << c.name;
        EXPECT_STREQ(m.getid().tostr(), c.id) << c.name;
        EXPECT_STREQ(m.getparm().tostr(), c.parm) << c.name;
        EXPECT_STREQ(m.image().tostr(), c.text) << c.name;
    }
}

// The outgoing text is the command's name, a blank and the id, plus a blank and the parameter only
// when the parameter is not empty. Codes outside the table (99, -1) are written as "invalid", yet
// getcmd() still returns the code that was given.
TEST(SbtMessage, BuildsOutgoingTexts) {
    struct Case {
        int cmd;
        const char* id;
        const char* parm;
        const char* text;
    } cases[] = {
        {SBTSOCK_HELLO, "server", "", "hello server"},
        {SBTSOCK_STARTPNTAR, "server", "1054-W1#1", "startpntar server 1054-W1#1"},
        {SBTSOCK_CANCEL, "server", "", "cancel server"},
        {SBTSOCK_GOODBYE, "server", "a b", "goodbye server a b"},
        {99, "server", "", "invalid server"},
        {-1, "server", "", "invalid server"},
    };
    for (const Case& c : cases) {
        const pnmessage m(c.cmd, ustring(c.id), ustring(c.parm));
        EXPECT_STREQ(m.image().tostr(), c.text);
        // size() counts the bytes of the image without a terminator, e.g. "hello server" gives 12.
        EXPECT_EQ(m.size(), static_cast<int>(std::strlen(c.text)));
        EXPECT_EQ(m.getcmd(), c.cmd);
        EXPECT_STREQ(m.getparm().tostr(), c.parm);
        // What we send reads back as sent.
        const pnmessage back(m.image());
        // Only codes inside the table survive the round trip. "invalid server", built from 99,
        // reads back as table code 0, not 99, so those rows skip the check.
        if (c.cmd >= 0 && c.cmd < sbt_cmd_count) {
            EXPECT_EQ(back.getcmd(), c.cmd);
            EXPECT_STREQ(back.getid().tostr(), c.id);
            EXPECT_STREQ(back.getparm().tostr(), c.parm);
        }
    }
    // A default message carries code 0, the table's "invalid" entry, and its image has neither id
    // nor parameter.
    const pnmessage none;
    EXPECT_EQ(none.getcmd(), 0);
    EXPECT_STREQ(none.image().tostr(), "invalid");
    // A message made from a temporary still keeps its id and parameter apart, and its image
    // rebuilt.
    const pnmessage copy(pnmessage(SBTSOCK_INFO, ustring("lib0"), ustring("hi there")));
    EXPECT_STREQ(copy.image().tostr(), "info lib0 hi there");
    EXPECT_STREQ(copy.getid().tostr(), "lib0");
    EXPECT_STREQ(copy.getparm().tostr(), "hi there");
}

// The parameter is read as comma-separated name=value pairs. A missing name yields the text
// "error", so an empty value ("a=") can be told from an absent one. Names are case-sensitive, and
// a value runs to the next comma, blanks included. "xa=1,a=2" gives "1": the first "a=" found
// anywhere, even inside "xa=", wins.
TEST(SbtMessage, ParameterValuesByName) {
    struct Case {
        const char* parm;
        const char* name;
        const char* value;
    } cases[] = {
        {"a=1,b=2", "b", "2"},
        {"a=1,b=2", "a", "1"},
        {"a=1,b=2", "c", "error"},
        {"a=1,b=2,c=3", "b", "2"},
        {"a=,b=2", "a", ""},
        {"a=1,b=", "b", ""},
        {"A=1", "a", "error"},
        {"xa=1,a=2", "a", "1"},  // the first occurrence, anywhere
        {"a=1 2,b", "a", "1 2"},
        {"", "a", "error"},
    };
    for (const Case& c : cases) {
        const pnmessage m(SBTSOCK_INFO, ustring("id"), ustring(c.parm));
        EXPECT_STREQ(m.getparm(ustring(c.name)).tostr(), c.value) << c.parm << " / " << c.name;
    }
}

// sbt_cmds is indexed by code, so this list fixes the wire words for codes 0 to 11. tostr() falls
// back to "invalid" one past the end and for negative codes.
TEST(SbtMessage, CommandTable) {
    const char* names[] = {"invalid", "init",   "hello", "startpntar", "endpntar", "goodbye",
                           "backupfile", "status", "info", "debug",      "error",    "cancel"};
    for (int i = 0; i < sbt_cmd_count; ++i) {
        EXPECT_STREQ(sbt_cmds[i], names[i]);
        EXPECT_STREQ(pnmessage::tostr(i), names[i]);
    }
    EXPECT_STREQ(pnmessage::tostr(12), "invalid");
    EXPECT_STREQ(pnmessage::tostr(-5), "invalid");
}

// enqueue() returns how many messages are queued after adding. dequeue() returns false when it
// hands a message out, and true when none came within the wait; in that case m is left as it was.
TEST(SbtQueue, HandsOutInOrderAndWakesOnTermination) {
    pnqueuep q(new pnqueue(1, 0));
    EXPECT_EQ(q->enqueue(pnmessagep(new pnmessage(SBTSOCK_HELLO, ustring("a"), ustring()))), 1);
    EXPECT_EQ(q->enqueue(pnmessagep(new pnmessage(SBTSOCK_INFO, ustring("b"), ustring()))), 2);
    pnmessagep m;
    EXPECT_FALSE(q->dequeue(m, 5));
    EXPECT_STREQ(m->image().tostr(), "hello a");
    EXPECT_FALSE(q->dequeue(m, 5));
    EXPECT_STREQ(m->image().tostr(), "info b");
    EXPECT_TRUE(q->dequeue(m, 5));
    EXPECT_STREQ(m->image().tostr(), "info b");  // untouched
    // A message still queued at terminate() is handed out first. Only after it does dequeue()
    // report the termination, at once even with a zero wait.
    q->enqueue(pnmessagep(new pnmessage()));
    q->terminate();
    EXPECT_FALSE(q->dequeue(m, 5));  // what was queued is still handed out
    EXPECT_TRUE(q->dequeue(m, 0));   // then the termination, without waiting
    // Left-over messages go with the queue.
    q->enqueue(pnmessagep(new pnmessage()));
}

TEST(SbtPeerOwner, ReadsTheOwnerOfTheMatchingSocket) {
    const IPADDR peer(tipaddr(ustring("127.0.0.1")), 0xA001);
    const IPADDR listener(tipaddr::localhost, 0x1F90);
    struct Case {
        const char* name;
        const char* line;
        bool found;
        unsigned uid;
    } cases[] = {
        {"ipv4 table",
         "   3: 0100007F:A001 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1001        0 4711 1 "
         "0000000000000000 20 4 30 10 -1\n",
         true, 1001},
        {"ipv6 table, mapped",
         "   0: 0000000000000000FFFF00000100007F:A001 0000000000000000FFFF00000100007F:1F90 01 00000000:00000000 "
         "00:00000000 00000000     0        0 99 1 0000000000000000 20 4 0 10 -1\n",
         true, 0},
        {"time-wait, no process", "   3: 0100007F:A001 0100007F:1F90 06 00000000:00000000 03:00001000 00000000     0 "
                                  "       0 0 3 0000000000000000\n",
         false, 0},
        {"our own end", "   4: 0100007F:1F90 0100007F:A001 01 00000000:00000000 00:00000000 00000000     0        0 "
                        "77 1\n",
         false, 0},
        {"other port", "   3: 0100007F:A002 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1001        0 "
                       "4711 1\n",
         false, 0},
        {"header", "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n",
         false, 0},
        {"cut short", "   3: 0100007F:A001 0100007F:1F90 01 00000000:00000000", false, 0},
        {"bad hex", "   3: 0100007G:A001 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1001 0 4711 1\n", false,
         0},
        {"empty", "", false, 0},
    };
    for (const Case& c : cases) {
        // uid starts at a value no row holds, so a found row proves it was written over, even with
        // 0.
        uid_t uid = 12345;
        EXPECT_EQ(sbt_bouncer::owner_in_line(c.line, peer, listener, uid), c.found) << c.name;
        if (c.found) {
            EXPECT_EQ(uid, c.uid) << c.name;
        }
    }
}

}  // namespace
