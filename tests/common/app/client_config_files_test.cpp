// The client id file and session ticket files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "common/app/client_config_flags.h"
#include "common/log/output.h"

namespace {

class Files : public ::testing::Test {
protected:
    // Each test gets its own temporary directory. Out points at a local engine at info level so
    // the code under test has somewhere to write. TearDown clears Out and deletes the directory.
    void SetUp() override {
        char tmpl[] = "/tmp/pncidXXXXXX";
        dir = mkdtemp(tmpl);
        Out = &engine;
        engine.enable(output::SEV_INFO, 3);
    }
    void TearDown() override {
        Out = nullptr;
        EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
    }
    // Replaces the file in the test directory with the given text.
    void write(const std::string& name, const std::string& text) { std::ofstream(dir + "/" + name) << text; }
    std::string dir;
    output engine{ustring("pnoracle")};
};

// The id 4711 is expected as the session id; the key text must never show in any output.
const char plain_ticket[] = "<session-ticket id=\"4711\" key=\"topsecretkey\"/>";
// 40 characters is the hash size accepted; 39 and 41 are refused below.
const std::string hash40(40, 'a');

}  // namespace

// With no file, read_clientid fails and clears hfsid. The old one-line form, with a comment and
// spaces, gives the trimmed id and keeps the given address. The three-field form written by
// write_clientid reads back in full.
TEST_F(Files, ClientIdForms) {
    client_config_flags f;
    f.vardir = ustring(dir.c_str());
    ustring hfsid("stale");
    EXPECT_FALSE(f.read_clientid(hfsid));  // no file yet
    EXPECT_STREQ(hfsid.tostr(), "");

    write("cid.bin", "# old form\n  1a2b  \n");
    f.hfsaddr = ustring("given");
    EXPECT_TRUE(f.read_clientid(hfsid));
    EXPECT_STREQ(f.clientid.tostr(), "1a2b");
    EXPECT_STREQ(f.hfsaddr.tostr(), "given");
    EXPECT_STREQ(hfsid.tostr(), "");

    ASSERT_TRUE(client_config_flags::write_clientid(ustring("srv"), ustring("c0ffee"), f.vardir, ustring("beef")));
    f.hfsaddr = ustring();
    EXPECT_TRUE(f.read_clientid(hfsid));
    EXPECT_STREQ(f.hfsaddr.tostr(), "srv");
    EXPECT_STREQ(f.clientid.tostr(), "c0ffee");
    EXPECT_STREQ(hfsid.tostr(), "beef");

    // An option's address wins over the file's; the file's blank address
    // only counts when none was given.
    write("cid.bin", "two words\nabc\n\n");
    f.hfsaddr = ustring("opt");
    EXPECT_TRUE(f.read_clientid(hfsid));
    f.hfsaddr = ustring();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(f.read_clientid(hfsid));
    const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Corrupted local CID: id=\"abc\", hfsaddr=\"two words\", hfsid=\"\" read from \"" + dir +
                       "/cid.bin\""),
              std::string::npos)
        << out;

    // This form is refused too, but the id read is still stored.
    write("cid.bin", "srv\nxyz\n");
    EXPECT_FALSE(f.read_clientid(hfsid));
    EXPECT_STREQ(f.clientid.tostr(), "xyz");  // kept though corrupt
}

// The file starts at mode 0644 and write_ticket leaves it at 0600. Reading with the last argument
// false takes the session id from the ticket's id attribute.
TEST_F(Files, TicketRoundTripIsPrivate) {
    const ustring path((dir + "/ticket").c_str());
    write("ticket", "");
    chmod(path.tostr(), 0644);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(client_config_flags::write_ticket(path, ustring(plain_ticket), ustring(hash40.c_str())));
    ustring ticket, hash;
    tsessionid sid = 1;
    EXPECT_TRUE(client_config_flags::read_ticket(path, ticket, hash, sid, false));
    const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_STREQ(ticket.tostr(), plain_ticket);
    EXPECT_EQ(hash.tostdstr(), hash40);
    EXPECT_EQ(sid, 4711u);
    struct stat st;
    ASSERT_EQ(stat(path.tostr(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(out.find("topsecretkey"), std::string::npos) << out;

    // An explicit session id stays.
    sid = 9;
    EXPECT_TRUE(client_config_flags::read_ticket(path, ticket, hash, sid, true));
    EXPECT_EQ(sid, 9u);
}

// A text that starts with "<session-ticket" is the ticket itself; with no id the session id
// becomes 0. A leading "@" or "@@" marks base64 text. Any other text is taken as a file name.
TEST_F(Files, TicketArguments) {
    ustring ticket, hash;
    tsessionid sid = 5;
    // The ticket itself, without a file.
    EXPECT_TRUE(client_config_flags::read_ticket(ustring("<session-ticket/>"), ticket, hash, sid, false));
    EXPECT_EQ(sid, 0u);

    ustring b64(plain_ticket);
    const ustring encoded = b64.base64_encode();
    for (const char* at : {"@", "@@"}) {
        ustring t, h;
        tsessionid s = 0;
        EXPECT_TRUE(client_config_flags::read_ticket(ustring(at) + encoded, t, h, s, false)) << at;
        EXPECT_STREQ(t.tostr(), plain_ticket);
        EXPECT_EQ(s, 4711u);
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(client_config_flags::read_ticket(ustring("@not base64!"), ticket, hash, sid, false));
    // "<" and another name is a file name.
    EXPECT_FALSE(client_config_flags::read_ticket(ustring("<other/>"), ticket, hash, sid, false));
    // A malformed ticket is reported without its text.
    EXPECT_FALSE(client_config_flags::read_ticket(ustring("<session-ticket key=\"topsecretkey\""), ticket, hash, sid,
                                                  false));
    // A 39-character and a 41-character hash are both refused, but only the 41 message is checked.
    for (int n : {39, 41}) {
        ustring h(std::string(static_cast<size_t>(n), 'b').c_str());
        EXPECT_FALSE(client_config_flags::read_ticket(ustring(plain_ticket), ticket, h, sid, false)) << n;
    }
    const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Session ticket is not in a valed base64 format."), std::string::npos);
    EXPECT_NE(out.find("Wrong hash size=41"), std::string::npos);
    EXPECT_EQ(out.find("topsecretkey"), std::string::npos) << out;
}
