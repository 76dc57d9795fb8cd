// Work-order flags: the plug-in number filter, the imulock exception, bad
// values that fail the job but not the process, and secret values.
#include <gtest/gtest.h>

#include <string>

#include "common/app/client_config_flags.h"
#include "common/xml/xml_message.h"

namespace {

// Wraps the given flag elements in a single flags root so they parse as one document; the test
// fails early if the XML is rejected.
xml_messagep flags(const char* body) {
    const xml_messagep doc(
        new xml_message(ustring((std::string("<flags>") + body + "</flags>").c_str()), true, false, false, false));
    EXPECT_TRUE(doc->valid());
    return doc;
}

// A set with one imulock-weeks option, as the file-system programs have.
class imulockset : public client_config_flags {
public:
    // Registers the extra option with the base set; the parser then recognises imulock-weeks and
    // writes into imulock_weeks.
    imulockset() { enter(new intflag(imulock_weeks, "imulock-weeks", "Weeks.", 13, 0, 0, 0), ustring()); }
    int imulock_weeks = 0;
};

}  // namespace

// Program number 1002 takes entries with pidnum 1002 or no pidnum and skips 1054's entry; number 0
// takes all of them. The upper-case element name is accepted, the entity in the value is decoded,
// and the unmatched name "v" is kept in args as "v=3".
TEST(WorkOrderFlags, PluginNumberFilter) {
    const xml_messagep doc = flags(
        "<flag name=\"server\" value=\"mine\" pidnum=\"1002\"/>"
        "<flag name=\"hostname\" value=\"everyone\"/>"
        "<flag name=\"catalog-address\" value=\"other\" pidnum=\"1054\"/>"
        "<FLAG name=\"encodings\" value=\"a&amp;b\"/>"
        "<flag name=\"v\" value=\"3\"/>");
    {
        client_config_flags f;
        EXPECT_TRUE(f.parsexml(doc->children, 1002, ustring("wo")));
        EXPECT_STREQ(f.hfsaddr.tostr(), "mine");
        EXPECT_STREQ(f.hostname.tostr(), "everyone");
        EXPECT_STREQ(f.catalog_address.tostr(), "");
        EXPECT_STREQ(f.encodings.tostr(), "a&b");
        ASSERT_EQ(f.args.size(), 1);
        EXPECT_STREQ(f.args[0].tostr(), "v=3");
    }
    {
        client_config_flags f;
        // With program number 0 the entry marked for pidnum 1054 is applied as well.
        EXPECT_TRUE(f.parsexml(doc->children, 0, ustring("wo")));
        EXPECT_STREQ(f.catalog_address.tostr(), "other");
    }
}

TEST(WorkOrderFlags, ImulockForFileSystemPrograms) {
    // The entry carries pidnum 1054, yet program 2001 applies it while 1002 does not, so this
    // option is matched by something other than an exact pidnum.
    const xml_messagep doc = flags("<flag name=\"imulock-weeks\" value=\"4\" pidnum=\"1054\"/>");
    imulockset fs;
    EXPECT_TRUE(fs.parsexml(doc->children, 2001, ustring()));
    EXPECT_EQ(fs.imulock_weeks, 4);
    imulockset other;
    EXPECT_TRUE(other.parsexml(doc->children, 1002, ustring()));
    EXPECT_EQ(other.imulock_weeks, 0);
}

// exit_on_error stays on, yet parsexml only returns false: the bad hfsport is reported on stdout,
// and the later tezport entry is still applied.
TEST(WorkOrderFlags, BadValueFailsTheJobNotTheProcess) {
    const xml_messagep doc = flags(
        "<flag name=\"hfsport\" value=\"abc\"/>"
        "<flag name=\"tezport\" value=\"5\"/>");
    client_config_flags f;
    ASSERT_TRUE(f.exit_on_error);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(f.parsexml(doc->children, 0, ustring()));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Value 'abc' is not a valid number for 'hfsport' flag."), std::string::npos);
    EXPECT_EQ(f.tezport, 5);
    EXPECT_TRUE(f.exit_on_error);
}

// Secrets are recognised by a type of "password" in any case and by the vsr-auth-token-key name;
// with showdebug on, the debug echo shows ***** and none of the three values. The token is still
// stored in vsrauthtoken.
TEST(WorkOrderFlags, SecretValuesAreNeverShown) {
    const xml_messagep doc = flags(
        "<flag name=\"hfsport\" type=\"PASSWORD\" value=\"s3cr3t\"/>"
        "<flag name=\"vsr-auth-token-key\" value=\"t0ken\"/>"
        "<flag type=\"password\" value=\"n0name\"/>");
    client_config_flags f;
    f.showdebug = 1;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The document's own image is passed as the text the debug trace prints.
    EXPECT_FALSE(f.parsexml(doc->children, 0, doc->simage(ustring(""), false)));
    const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_STREQ(f.vsrauthtoken.tostr(), "t0ken");
    EXPECT_NE(out.find("flags: parsing xml string"), std::string::npos);
    EXPECT_NE(out.find("*****"), std::string::npos);
    for (const char* secret : {"s3cr3t", "t0ken", "n0name"}) EXPECT_EQ(out.find(secret), std::string::npos) << out;
}

// The parser's echo is the command line logcommand writes to the debug file.
TEST(WorkOrderFlags, PasswordTypedValueOfOrdinaryOptionStaysOutOfTheEcho) {
    const xml_messagep doc = flags(
        "<flag name=\"catalog-address\" type=\"password\" value=\"s3cr3t\"/>"
        "<flag name=\"tezport\" value=\"5\"/>");
    client_config_flags f;
    EXPECT_TRUE(f.parsexml(doc->children, 0, ustring()));
    // The echo carries ordinary options as --name=value, with the password-typed value replaced.
    const std::string echo = f.commandline().tostdstr();
    EXPECT_EQ(echo.find("s3cr3t"), std::string::npos) << echo;
    EXPECT_NE(echo.find("*****"), std::string::npos) << echo;
    EXPECT_NE(echo.find("--tezport=5"), std::string::npos) << echo;
}
