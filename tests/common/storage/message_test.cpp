/*
 * Checks the static message-code table against a golden text file, against cross-flag rules, and
 * through the lookups made via message. Each test either builds a local staticmessageinfolist with
 * init() or relies on message::libinit() for the process-wide table. Rows are compared through
 * their image, a fifteen-character 0/1 flag string and a priority. The table has to be built
 * before any lookup: a lookup made earlier logs a failed verification and answers a default row.
 * The golden file's row order must match the code numbering, because each row's code is also used
 * as the table index.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/storage/message.h"

namespace {

// Converts a ustring to std::string through tostr(), so gtest can compare it and print it on
// failure.
std::string str(const ustring& s) { return std::string(s.tostr()); }

// The golden file beside this test: one line per code with its name, its
// fifteen flags as 0/1 in the order of the row's fields, and its priority.
std::string goldenpath() { return PN_TEST_SOURCE_DIR "/common/storage/message_table.golden"; }

// Builds the flag string in the same field order as the golden file. For example, a row with only
// needslogin set gives "000000000001000", with the '1' in the twelfth place.
std::string flagsof(const staticmessageinfo& r) {
    const bool f[] = {r.isclientmessage,   r.isclientsupportmessage,
                      r.ismanagemessage,   r.iscontrollermessage,
                      r.isupdatemessage,   r.isparitydatamessage,
                      r.iswaitforstripetosyncmessage, r.issyncstripemessage,
                      r.issyncmessage,     r.iscondsyncmessage,
                      r.bigreadmessage,    r.needslogin,
                      r.isoobmessage,      r.isaccountingmessage,
                      r.isvalidwhenfreezing};
    std::string s;
    for (bool b : f) s += b ? '1' : '0';
    return s;
}

TEST(MessageCodeTable, EveryRowEqualsTheGoldenFile) {
    staticmessageinfolist table;
    table.init();
    std::ifstream in(goldenpath());
    ASSERT_TRUE(in) << goldenpath();
    std::string line;
    int rows = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        int code = -1;
        unsigned priority = 0;
        std::string name, flags;
        ASSERT_TRUE(fields >> code >> name >> flags >> priority) << line;
        // Each row's code must equal its position, so row n is compared with table[n] and no code
        // is skipped or repeated.
        ASSERT_EQ(code, rows) << "golden rows must run 0, 1, 2, ...";
        const staticmessageinfo& r = table[code];
        EXPECT_EQ(str(r.image), name) << code;
        EXPECT_EQ(flagsof(r), flags) << code << " " << name;
        EXPECT_EQ(r.priority, priority) << code << " " << name;
        ++rows;
    }
    // 481 rows cover codes 0 through LAST_COMMAND_VALUE, which codeimage reports as 480.
    EXPECT_EQ(rows, 481);
}

// The classes the storage server relies on hang together.
TEST(MessageCodeTable, ClassInvariants) {
    staticmessageinfolist table;
    table.init();
    // Checks every code up to and including LAST_COMMAND_VALUE. Each EXPECT states an implication:
    // an update code is a controller code, a controller code is neither manage nor
    // wait-for-stripe-to-sync, a sync-stripe code is a sync code, and a parity-data code is a
    // client-support code.
    for (int code = 0; code <= LAST_COMMAND_VALUE; ++code) {
        const staticmessageinfo& r = table[code];
        EXPECT_TRUE(!r.isupdatemessage || r.iscontrollermessage) << code;
        EXPECT_FALSE(r.iscontrollermessage && (r.ismanagemessage || r.iswaitforstripetosyncmessage)) << code;
        EXPECT_TRUE(!r.issyncstripemessage || r.issyncmessage) << code;
        EXPECT_TRUE(!r.isparitydatamessage || r.isclientsupportmessage) << code;
    }
}

TEST(MessageCodeTable, RowConstructors) {
    // The code-only constructor names the row UNKNOWN(code). It sets only needslogin, and its
    // priority is 0.
    staticmessageinfo unnamed(104);
    EXPECT_EQ(str(unnamed.image), "UNKNOWN(104)");
    EXPECT_EQ(flagsof(unnamed), "000000000001000");
    EXPECT_EQ(unnamed.priority, 0u);

    // With every other flag false, priority comes from oob and accounting alone: neither gives 0,
    // accounting alone gives 26, and oob gives 31 whether or not accounting is set.
    const struct {
        bool oob, accounting;
        unsigned priority;
    } cases[] = {{false, false, 0}, {false, true, 26}, {true, false, 31}, {true, true, 31}};
    for (const auto& c : cases) {
        // The arguments are the name followed by the fifteen flags in flagsof order. The true
        // before c.oob is needslogin.
        staticmessageinfo r("X", false, false, false, false, false, false, false, false, false, false, false, true,
                            c.oob, c.accounting, false);
        EXPECT_EQ(r.priority, c.priority) << c.oob << c.accounting;
    }
}

// Builds the process-wide table before each test and tears it down after, so message::codeimage
// has rows to read.
class MessageLib : public testing::Test {
protected:
    void SetUp() override { message::libinit(); }
    void TearDown() override { message::libterm(); }
};

TEST_F(MessageLib, CodeImages) {
    const struct {
        int code;
        const char* image;
    } cases[] = {
        {NO_MESSAGE, "NO_MESSAGE"},
        {ADD_HASH_DATA, "ADD_HASH_DATA"},
        {OBSOLETE_INDEXSPLITPROGRESS, "UNKNOWN(104)"},  // an enumerator without a row
        {331, "UNKNOWN(331)"},                          // no enumerator at all
        {MSGCDELETEPENDINGCHUNKS, "MSGCDELETEPENDINGCHUNKS"},
        {LAST_COMMAND_VALUE, "UNKNOWN(480)"},
        {481, "UNKNOWN(480)"},  // above the table: its last row
        {0xffff, "UNKNOWN(480)"},
        {-1, "UNKNOWN(480)"},  // compared as unsigned
    };
    // Codes are cast to messagecodes unchecked, so -1 and 0xffff reach the lookup. The expected
    // images show that any code above the last row answers that last row.
    for (const auto& c : cases)
        EXPECT_EQ(str(message::codeimage(static_cast<messagecodes>(c.code))), c.image) << c.code;
}

TEST(MessageCodeTable, Priorities) {
    staticmessageinfolist table;
    table.init();
    // HEARTBEAT is out of band, yet its expected priority is 28, not the 31 that the oob
    // constructor case gives.
    EXPECT_EQ(table[HEARTBEAT].priority, 28u);  // out of band, then overridden
    EXPECT_EQ(table[MSG_CMD_MOD].priority, 26u);
    EXPECT_EQ(table[READ_IOG].priority, 11u);
    EXPECT_EQ(table[NO_MESSAGE].priority, 0u);
    EXPECT_FALSE(table[MSG_CMD_LOGIN].needslogin);
    EXPECT_TRUE(table[NO_MESSAGE].needslogin);
}

TEST(MessageCodeTable, BuiltOnceFreedOnce) {
    staticmessageinfolist table;
    table.init();
    const staticmessageinfo* first = &table[0];
    // A second init must keep the existing storage, which is why the row address is compared
    // before and after it.
    table.init();
    EXPECT_EQ(&table[0], first);
    table.term();
    // A second term must do nothing, because the first one already released the rows.
    table.term();  // the sanitizer build would report a second free
}

// Before the table is built a lookup is a failed verification, and it
// answers the default row instead of reading a table that is not there.
TEST(MessageCodeTable, LookupBeforeBuildAnswersTheDefaultRow) {
    // Tears down whatever table an earlier test left, so the lookup below runs with no table.
    message::libterm();
    testing::internal::CaptureStderr();
    const ustring image = message::codeimage(ADD_HASH_DATA);
    const std::string err = testing::internal::GetCapturedStderr();
    // The default row answers UNKNOWN(code), and the failed verification text goes to stderr.
    EXPECT_EQ(str(image), "UNKNOWN(2)");
    EXPECT_NE(err.find("messageinfo != __null"), std::string::npos) << err;

    // A table that was never init()ed hands back a default row with an empty image, only
    // needslogin set and priority 0.
    staticmessageinfolist table;
    testing::internal::CaptureStderr();
    const staticmessageinfo& r = table[HEARTBEAT];
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r.image.isempty());
    EXPECT_EQ(flagsof(r), "000000000001000");
    EXPECT_EQ(r.priority, 0u);

    // Builds the table twice and terminates it twice, so a repeated libinit and libterm leave
    // lookups working in between.
    message::libinit();
    message::libinit();
    EXPECT_EQ(str(message::codeimage(HEARTBEAT)), "HEARTBEAT");
    message::libterm();
    message::libterm();
}

}  // namespace
