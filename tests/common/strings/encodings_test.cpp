// Code sets: selectors, encodings descriptions (inline, from a file, from a
// backup), the environment code set, and iconv converters with the string
// constructor that uses them.
#include "common/strings/encodings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/files/fileref.h"
#include "support/ustring_text.h"
#include "common/strings/uiconv.h"
#include "common/strings/ustring.h"

namespace {


// Whether text holds part, shown with the text when it does not.
::testing::AssertionResult holds(const std::string& text, const std::string& part) {
    // Success when part occurs anywhere in text; a failure message quotes both.
    if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "'" << text << "' lacks '" << part << "'";
}

// Writes content to a new file under /tmp and removes it afterwards.
class tempfile {
public:
    // mkstemp replaces the XXXXXX to make a unique file; failures are recorded with EXPECT and the
    // test goes on. Mode 0700 lets a test run the file as a script.
    explicit tempfile(const std::string& content, mode_t mode = 0600) {
        char tmpl[] = "/tmp/encodings_test.XXXXXX";
        int fd = mkstemp(tmpl);
        EXPECT_GE(fd, 0);
        path = tmpl;
        EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        fchmod(fd, mode);
        close(fd);
    }
    // The file is removed when the object goes, so a path taken from it, as locale_tool is, must
    // not be used after that.
    ~tempfile() { unlink(path.c_str()); }
    std::string path;
};

// Keeps the static code-set state and the environment of one test apart.
class Encodings : public ::testing::Test {
protected:
    // Saves the process-wide code sets, env locale, locale tool and LANG, which tests overwrite;
    // TearDown puts them back and also clears dump_msg.
    void SetUp() override {
        fs = encodings::fspaths_encoding;
        nm = encodings::names_encoding;
        env = encodings::env_locale_setting;
        tool = encodings::locale_tool;
        const char* l = getenv("LANG");
        hadlang = l != nullptr;
        if (hadlang) lang = l;
    }
    void TearDown() override {
        encodings::fspaths_encoding = fs;
        encodings::names_encoding = nm;
        encodings::env_locale_setting = env;
        encodings::dump_msg = ustring();
        encodings::locale_tool = tool;
        if (hadlang)
            setenv("LANG", lang.c_str(), 1);
        else
            unsetenv("LANG");
    }
    static void names(const char* fspaths, const char* nms) {
        encodings::fspaths_encoding = fspaths;
        encodings::names_encoding = nms;
    }

    ustring fs, nm, env;
    // Holds the saved locale_tool pointer for TearDown.
    const char* tool = nullptr;
    bool hadlang = false;
    std::string lang;
};

// In a fresh process, before anything sets them.
TEST(EncodingsDeathTest, CodeSetsStartAsUtf8) {
    // The threadsafe style runs the body in a freshly started process, so the statics have their
    // initial values whatever earlier tests set; the child exits 0 only if both are UTF-8, and its
    // stderr must match.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const bool utf8 = str(encodings::fspaths_encoding) == "UTF-8" && str(encodings::names_encoding) == "UTF-8";
            fprintf(stderr, "%s %s\n", encodings::fspaths_encoding.tostr(), encodings::names_encoding.tostr());
            exit(utf8 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "UTF-8 UTF-8");
}

TEST_F(Encodings, SelectorValues) {
    names("ISO-8859-1", "KOI8-R");
    // ansi, utf8 and an out-of-range selector all give UTF-8; fspaths reads fspaths_encoding and
    // filesystem reads names_encoding.
    EXPECT_EQ(str(encodings(encodings::ansi).value()), "UTF-8");
    EXPECT_EQ(str(encodings(encodings::utf8).value()), "UTF-8");
    EXPECT_EQ(str(encodings(encodings::fspaths).value()), "ISO-8859-1");
    EXPECT_EQ(str(encodings(encodings::filesystem).value()), "KOI8-R");
    EXPECT_EQ(str(encodings(static_cast<encodings::entypes>(7)).value()), "UTF-8");
    EXPECT_TRUE(encodings(encodings::utf8) == encodings(encodings::utf8));
    EXPECT_TRUE(encodings(encodings::utf8) != encodings(encodings::ansi));
}

TEST_F(Encodings, DescriptionInlineOrFromFile) {
    // Inline, with blanks around it; the missing attribute falls back.
    names("X", "Y");
    encodings::set_encodings("   <encodings fs-paths=\"ISO-8859-1\"/>  ");
    EXPECT_EQ(str(encodings::fspaths_encoding), "ISO-8859-1");
    EXPECT_EQ(str(encodings::names_encoding), "UTF-8");

    tempfile f("<?xml version=\"1.0\"?>\n<encodings fs-paths=\"KOI8-R\" names=\"ISO-8859-15\" />\n");
    // Text that is not an inline description, here after a leading blank, is read as a path, and
    // the file's XML declaration is accepted.
    encodings::set_encodings(ustring(" " + f.path));
    EXPECT_EQ(str(encodings::fspaths_encoding), "KOI8-R");
    EXPECT_EQ(str(encodings::names_encoding), "ISO-8859-15");

    // Nothing usable: both become UTF-8, nothing crashes.
    tempfile bad("<encodings fs-paths=\"unterminated");
    // Empty text, blanks, a missing file, a directory, an unterminated attribute and an unclosed
    // element all reset both code sets to UTF-8.
    const std::string unusable[] = {"", "   ", "/no/such/file", "/tmp", bad.path, "<encodings names='a'"};
    for (const std::string& opt : unusable) {
        SCOPED_TRACE(opt);
        names("X", "Y");
        encodings::set_encodings(ustring(opt));
        EXPECT_EQ(str(encodings::fspaths_encoding), "UTF-8");
        EXPECT_EQ(str(encodings::names_encoding), "UTF-8");
    }
}

TEST_F(Encodings, AttributeValuesAreDecoded) {
    struct row {
        const char* stored;
        const char* decoded;
    };
    // Named entities match in any case, numeric ones may be decimal or hex, a code above 0x7f is
    // written as UTF-8 bytes, a lone & is kept, and an unknown entity becomes '?'.
    const row rows[] = {
        {"a&amp;b", "a&b"},  {"a&b", "a&b"},           {"&lt;&gT;&quot;&apos;", "<>\"'"},
        {"&#65;&#x42;", "AB"}, {"&#xe9;", "\xc3\xa9"}, {"a&b;c", "a?c"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.stored);
        encodings::set_encodings(ustring(std::string("<encodings names=\"") + r.stored + "\"/>"));
        EXPECT_EQ(str(encodings::names_encoding), r.decoded);
    }
}

TEST_F(Encodings, RestoreFromOptionThenBackup) {
    fileref backup;
    backup.initmem("<encodings fs-paths=\"CP1252\" names=\"KOI8-R\"/>");
    // The option supplies fs-paths, and names, which the option lacks, comes from the backup.
    encodings::restore_encodings("<encodings fs-paths=\"ISO-8859-1\"/>", "Linux", backup);
    EXPECT_EQ(str(encodings::fspaths_encoding), "ISO-8859-1");
    EXPECT_EQ(str(encodings::names_encoding), "KOI8-R");

    fileref ansi;
    ansi.initmem("<encodings codepage-ansi=\"1252\"/>");
    // With neither fs-paths nor names present, codepage-ansi sets both to its value.
    encodings::restore_encodings("", "", ansi);
    EXPECT_EQ(str(encodings::fspaths_encoding), "1252");
    EXPECT_EQ(str(encodings::names_encoding), "1252");

    // A description without either attribute leaves the code sets alone;
    // an absent one means UTF-8.
    fileref none;
    none.initmem("<encodings/>");
    names("A", "B");
    encodings::restore_encodings("", "", none);
    EXPECT_EQ(str(encodings::fspaths_encoding), "A");
    EXPECT_EQ(str(encodings::names_encoding), "B");
    encodings::restore_encodings("", "", fileref());
    EXPECT_EQ(str(encodings::fspaths_encoding), "UTF-8");
    EXPECT_EQ(str(encodings::names_encoding), "UTF-8");
}

TEST_F(Encodings, StateXmlReadsBack) {
    names("ISO-8859-1", "a&b");
    // state_xml writes both attributes with & escaped as &amp;, and set_encodings decodes it back.
    fileref x = encodings(encodings::utf8).state_xml();
    EXPECT_EQ(text(x), "<encodings fs-paths=\"ISO-8859-1\" names=\"a&amp;b\" />\n");
    names("X", "Y");
    encodings::set_encodings(ustring(text(x)));
    EXPECT_EQ(str(encodings::fspaths_encoding), "ISO-8859-1");
    EXPECT_EQ(str(encodings::names_encoding), "a&b");
}

TEST_F(Encodings, EnvironmentCodeSetFromLocaleTool) {
    // LC_ALL and LC_CTYPE are cleared so that only LANG decides what the locale tool reports, and
    // clearing env_locale_setting forces detection to run.
    unsetenv("LC_ALL");
    unsetenv("LC_CTYPE");
    setenv("LANG", "C.UTF-8", 1);
    encodings::env_locale_setting = ustring();
    EXPECT_EQ(str(encodings::env_locale_cs()), "UTF-8");
    EXPECT_TRUE(holds(str(encodings::dump_msg), "found charmap 'charmap=\"UTF-8\""));

    // The note goes to the trace log once.
    testing::internal::CaptureStderr();
    encodings::debug_dump();
    encodings::debug_dump();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(holds(err, "found charmap"));
    // The first and last matches at the same place means the note was written only once.
    EXPECT_EQ(err.find("found charmap"), err.rfind("found charmap"));
}

TEST_F(Encodings, EnvironmentCodeSetFromToolOutput) {
    // The code set is the text between the quotes of the first charmap line.
    tempfile tool("#!/bin/sh\necho 'charset=\"x\"'\necho 'charmap=\"KOI8-R\"'\necho 'charmap=\"LATER\"'\n", 0700);
    encodings::locale_tool = tool.path.c_str();
    encodings::env_locale_setting = ustring();
    EXPECT_TRUE(encodings::set_env_locale_cs(ustring()));
    EXPECT_EQ(str(encodings::env_locale_cs()), "KOI8-R");
}

TEST_F(Encodings, EnvironmentCodeSetFallbacks) {
    // No tool and no LANG: empty, and every call detects again.
    encodings::locale_tool = "/nonexistent/locale";
    unsetenv("LANG");
    encodings::env_locale_setting = ustring();
    EXPECT_FALSE(encodings::set_env_locale_cs(ustring()));
    EXPECT_TRUE(encodings::env_locale_cs().isempty());
    EXPECT_EQ(str(encodings::dump_msg), "encodings::set_env_locale_cs: using LANG=''");
    setenv("LANG", "de_DE.ISO-8859-1", 1);
    EXPECT_EQ(str(encodings::env_locale_cs()), "de_DE.ISO-8859-1");

    // Once set, it stays; a given name is taken but reported as false.
    setenv("LANG", "other", 1);
    // A stored value is kept even when a name is given; after clearing, the name is stored though
    // the call still returns false, and it is not replaced by the next name.
    EXPECT_FALSE(encodings::set_env_locale_cs("KOI8-R"));
    EXPECT_EQ(str(encodings::env_locale_cs()), "de_DE.ISO-8859-1");
    encodings::env_locale_setting = ustring();
    EXPECT_FALSE(encodings::set_env_locale_cs("KOI8-R"));
    EXPECT_EQ(str(encodings::dump_msg), "encodings::set_env_locale_cs('KOI8-R')");
    EXPECT_FALSE(encodings::set_env_locale_cs("ISO-8859-1"));
    EXPECT_EQ(str(encodings::env_locale_cs()), "KOI8-R");
}

// ---- converters ------------------------------------------------------------------

const std::string latin1 = "Gr\xfc\xdf" "e \xe9t\xe9";
// The same text as latin1 in UTF-8; each byte above 0x7f there becomes two bytes here.
const std::string utf8 = "Gr\xc3\xbc\xc3\x9f" "e \xc3\xa9t\xc3\xa9";

// n is in and out: it goes in as the room and comes back as the bytes produced, and it must stay
// untouched when convert returns all ones, which gives "<failed>". result receives convert's
// return value, 0 for the full conversion seen here.
std::string run(uiconv& c, const std::string& in, size_t room, size_t* result = nullptr) {
    std::string out(room, '\0');
    size_t n = room;
    size_t r = c.convert(in.data(), in.size(), &out[0], n);
    if (result != nullptr) *result = r;
    if (r == static_cast<size_t>(-1)) {
        EXPECT_EQ(n, room);
        return "<failed>";
    }
    out.resize(n);
    return out;
}

TEST(Uiconv, RoundTripsUtf8AndLatin1) {
    uiconv to8("ISO-8859-1", "UTF-8", false);
    uiconv to1("UTF-8", "ISO-8859-1", false);
    ASSERT_TRUE(to8.is_open());
    ASSERT_TRUE(to1.is_open());
    size_t r = 1;
    EXPECT_EQ(run(to8, latin1, 64, &r), utf8);
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(run(to1, utf8, 64), latin1);
}

TEST(Uiconv, FailuresGiveAllOnesAndATraceLine) {
    struct row {
        const char* name;
        const char* from;
        std::string in;
        size_t room;
        const char* line;
    };
    // Each failure writes a trace line with the error code and its message: output room of 3 is
    // too small, the target cannot hold the character, the input ends inside a multi-byte
    // sequence, or iconv_open rejects the code set.
    const row rows[] = {
        {"output full", "UTF-8", utf8, 3, "uiconv::convert(): iconv() failed with 'code 7: Argument list too long'"},
        {"not in target", "UTF-8", "\xe2\x82\xac", 8, "uiconv::convert(): iconv() failed with 'code 84:"},
        {"ill-formed input", "UTF-8", "a\xc3", 8, "uiconv::convert(): iconv() failed with 'code 22:"},
        {"unknown code set", "NO-SUCH-SET", "a", 8, "uiconv::uiconv(): iconv_open() failed with 'code 22:"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        testing::internal::CaptureStderr();
        {
            // The block ends the converter's life before the captured stderr is read.
            uiconv c(r.from, "ISO-8859-1", false);
            EXPECT_EQ(run(c, r.in, r.room), "<failed>");
        }
        EXPECT_TRUE(holds(testing::internal::GetCapturedStderr(), r.line));
    }
}

TEST(Uiconv, SharedBackendLivesWithTheLastConverter) {
    // This needs no converter alive at this point, so any converter an earlier test made must
    // already be gone.
    ASSERT_EQ(uiconv::backend(), nullptr);
    auto* a = new uiconv("UTF-8", "UTF-16LE", false);
    auto* b = new uiconv("UTF-8", "UTF-16LE", false);
    const uiconv::impl* first = uiconv::backend();
    ASSERT_NE(first, nullptr);
    // Two converters for the same pair share one backend, counted twice; it lives until the last
    // is deleted and is made again for the next one.
    EXPECT_EQ(first->getrefcount(), 2);
    delete a;
    EXPECT_EQ(uiconv::backend(), first);
    EXPECT_TRUE(b->is_open());
    delete b;
    EXPECT_EQ(uiconv::backend(), nullptr);
    uiconv c("UTF-8", "UTF-16LE", false);
    EXPECT_NE(uiconv::backend(), nullptr);
    // UTF-16LE gives each ASCII byte followed by a zero byte.
    EXPECT_EQ(run(c, "hi", 8), std::string("h\0i\0", 4));
}

// ---- strings converted into another code set -----------------------------------

TEST_F(Encodings, StringIntoAnotherCodeSet) {
    names("ISO-8859-1", "UTF-16LE");
    // A length of -1 reads up to the terminating zero.
    EXPECT_EQ(str(ustring(encodings(encodings::fspaths), utf8.c_str(), -1)), latin1);
    // The buffer has the produced size, filled up to the first zero byte.
    EXPECT_EQ(str(ustring(encodings(encodings::filesystem), "hi", 2)), std::string("h\0\0\0", 4));
    // Empty input gives a null string, not an empty one.
    EXPECT_TRUE(ustring(encodings(encodings::fspaths), "", -1).isnull());

    // Text the code set cannot hold, or that is not UTF-8, gives null;
    // for UTF-8 itself the bytes are copied as they are.
    EXPECT_TRUE(ustring(encodings(encodings::fspaths), "\xe2\x82\xac", -1).isnull());
    names("UTF-8", "UTF-8");
    // The fspaths selector still converts when its code set is UTF-8, so bad UTF-8 gives null;
    // only the utf8 selector copies the bytes.
    EXPECT_TRUE(ustring(encodings(encodings::fspaths), "a\xff", 2).isnull());
    EXPECT_EQ(str(ustring(encodings(encodings::utf8), "a\xff", 2)), "a\xff");
    EXPECT_EQ(str(ustring(encodings(encodings::fspaths), utf8.c_str(), -1)), utf8);
}

TEST_F(Encodings, StringIntoUnknownCodeSetKeepsBytesWithWarning) {
    names("NO-SUCH-SET", "UTF-8");
    testing::internal::CaptureStderr();
    // iconv cannot open the unknown set, so the input bytes are kept unchanged and a warning is
    // written to stderr.
    ustring s(encodings(encodings::fspaths), utf8.c_str(), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(str(s), utf8);
    EXPECT_TRUE(holds(err, "Unable to perform codeset conversion from 'UTF-8' to 'NO-SUCH-SET'."));
}

}  // namespace
