// The option registry and parser: name look-up, the word grammar, error
// reports, tool lists, the built-in options and help.
#include "common/app/uflags.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/log/debug.h"
#include "common/files/fileref.h"
#include "common/log/output.h"
#include "common/xml/xml_message.h"

namespace {

// A small option set of the tests' own.
class testflags : public uflags {
public:
    // Options with min and max both 0 get no range check, as --zeta=9 and the replacement n taking
    // 12 show later. n allows 1 to 10. dbg has level 30, which hides it from default help, and a
    // default of 4.
    explicit testflags(bool exits = false) {
        exit_on_error = exits;
        exit_on_help = exits;
        enter(new intflag(n, "n", "A number from 1 to 10.", 0, 0, 1, 10), ustring());
        enter(new boolflag(b, "b", "A switch.", 0, false), ustring());
        baseflag* v = new levelflag(verbose, "verbose", "Say more.", 0, 0);
        enter(v, ustring());
        enter_alias(v, ustring("v"));
        baseflag* xf = new stringflag(x, "xname", "A name.", 0, ustring());
        enter(xf, ustring());
        enter_alias(xf, ustring("x"));
        enter(new debugflag(dbg, "dbg", "Trace bits.", 30, 4), ustring());
        enter(new intflag(z, "zero", "Zero.", 0, 0, 0, 0), ustring());
        enter(new intflag(zz, "zeta", "Zeta.", 0, 0, 0, 0), ustring());
        enter(new hiddenstringflag(secret, "catalog-password", "Catalogue password.", 0, ustring()), ustring());
        enter(new listflag(list, "include", "Paths to include.", true, 0, ustring()), ustring());
    }

    // Parses words after a program name; returns what was printed on stdout.
    std::string run(std::vector<const char*> words) {
        words.insert(words.begin(), "prog");
        testing::internal::CaptureStdout();
        parse(static_cast<int>(words.size()), words.data(), ustring());
        return testing::internal::GetCapturedStdout();
    }

    int n = 0;
    bool b = false;
    int verbose = 0;
    ustring x;
    int dbg = 0;
    int z = 0;
    int zz = 0;
    ustring secret;
    stringlist list;
};

// A final line without a newline is kept, and a trailing newline adds no empty line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> res;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        res.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return res;
}

// An option set built during static initialisation, like the program's.
struct globalset : testflags {
    globalset() : testflags(false) {}
};
// Built while static objects are constructed, before main, to show the registry works from that
// point.
globalset staticflags;

// Sets trace word bits for one test.
class xflagscope {
public:
    // ORs the bits into the trace word and restores the old word when the scope ends, so other
    // tests see no change.
    xflagscope(int word, int bits) : word(word), saved(debug::xflag[word]) { debug::xflag[word] |= bits; }
    ~xflagscope() { debug::xflag[word] = saved; }

private:
    int word;
    int saved;
};

}  // namespace

// A fresh set per word, so errorcount reflects that word alone. "--ze" fits both zero and zeta,
// and "--h" fits several built-in help options, so both are ambiguous. Single-dash errors quote
// the letter with single quotes.
TEST(UFlags, ErrorsPrintOneLineAndCount) {
    struct Case {
        const char* word;
        const char* line;
    } cases[] = {
        {"--bogus", "Error: Invalid flag: \"--bogus\""},
        {"--", "Error: Invalid flag: \"--\""},
        {"--ze=1", "Error: Flag is ambiguous: \"--ze\""},
        {"--h", "Error: Flag is ambiguous: \"--h\""},
        {"-q", "Error: Invalid flag: '-q'"},
        {"--n=abc", "Error: Value 'abc' is not a valid number for 'n' flag."},
        {"--n=11", "Error: Value 11 is out of range (1..10) for 'n' flag."},
        {"--b=no", "Error: Invalid boolean value 'no' for 'b' flag"},
    };
    for (const Case& c : cases) {
        testflags f;
        const std::string out = f.run({c.word});
        EXPECT_EQ(out, std::string(c.line) + "\n") << c.word;
        EXPECT_EQ(f.errorcount, 1) << c.word;
    }
}

TEST(UFlags, WarningModeGoesOn) {
    // Bit 0x200 of trace word 10 turns errors into warnings: parsing goes on even with
    // exit_on_error, errorcount stays 0 and an out-of-range value is not stored.
    xflagscope w(10, 0x200);
    testflags f;
    f.exit_on_error = true;
    const std::string out = f.run({"--bogus", "--n=11", "--b"});
    EXPECT_EQ(out, "Warning: Invalid flag: \"--bogus\"\nWarning: Value 11 is out of range (1..10) for 'n' flag.\n");
    EXPECT_EQ(f.errorcount, 0);
    EXPECT_TRUE(f.b);
    EXPECT_EQ(f.n, 0);
}

void parsealone(const char* word) {
    testflags f(true);
    f.run({word});
}

void missingflagfile() {
    testflags f(true);
    f.run({"--flagfile=/nonexistent/flags.cmd"});
}

TEST(UFlagsDeathTest, MissingFlagFileEndsTheProcess) {
    EXPECT_EXIT(missingflagfile(), testing::ExitedWithCode(152),
                "Error occurred reading flagfile \"/nonexistent/flags.cmd\".");
}

TEST(UFlagsDeathTest, ErrorAndHelpEndTheProcess) {
    EXPECT_EXIT(parsealone("--bogus"), testing::ExitedWithCode(152), "Invalid flag");
    EXPECT_EXIT(parsealone("--n=0"), testing::ExitedWithCode(152), "out of range");
    EXPECT_EXIT(parsealone("--help"), testing::ExitedWithCode(152), "");
    EXPECT_EXIT(parsealone("--helpxml"), testing::ExitedWithCode(152), "");
    // Only --usage exits with 0; errors, help and helpxml exit with 152.
    EXPECT_EXIT(parsealone("--usage"), testing::ExitedWithCode(0), "");
}

TEST(UFlags, Grammar) {
    testflags f;
    // With :3 the word is dropped silently and n keeps 0; with :0 it is applied.
    EXPECT_EQ(f.run({"--n:3=5"}), "");
    EXPECT_EQ(f.n, 0);
    f.run({"--n:0=5"});
    EXPECT_EQ(f.n, 5);
    // Each letter of a group counts once, so -vv raises the level to 2.
    f.run({"-vv"});
    EXPECT_EQ(f.verbose, 2);
    // Starting from the default 4, "+1+2" leaves 7.
    f.run({"--dbg=+1+2"});
    EXPECT_EQ(f.dbg, 7);
    // A lone value letter takes the next word as its value.
    f.run({"-x", "5"});
    EXPECT_STREQ(f.x.tostr(), "5");
    // The test expects the @-wrapped form to be decoded to "hi", while one without a closing @ or
    // with a non-hex character stays as it is. A word beginning with # is dropped. arg repeats the
    // first bare word.
    f.run({"@6869@", "@6869", "@68G9@", "#word", "plain word"});
    EXPECT_EQ(f.args.size(), 4);
    EXPECT_STREQ(f.args[0].tostr(), "hi");
    EXPECT_STREQ(f.args[1].tostr(), "@6869");
    EXPECT_STREQ(f.args[2].tostr(), "@68G9@");
    EXPECT_STREQ(f.arg.tostr(), "hi");
    // The record expands -vv into -v -v, shows -x once when seen and again with its value, and
    // quotes a word that holds a blank.
    EXPECT_STREQ(f.parsed_flags.tostr(),
                 "--n=5 -v -v --dbg=+1+2 -x -x 5 hi @6869 @68G9@ \"plain word\"");
    // Paired quotes are stripped; a lone opening quote is dropped and the rest kept.
    f.run({"--xname=\"\""});
    EXPECT_TRUE(f.x.isempty());
    f.run({"--xname=\"abc"});
    EXPECT_STREQ(f.x.tostr(), "abc");
    f.run({"--xname=\""});
    EXPECT_TRUE(f.x.isempty());
    // Single quotes group blanks too. "--verb" is a prefix of verbose and raises it from 2 to 3.
    f.run({"--xname='a b'", "--verb", "--catalog-password=hunter22"});
    EXPECT_STREQ(f.x.tostr(), "a b");
    EXPECT_EQ(f.verbose, 3);
    EXPECT_STREQ(f.secret.tostr(), "hunter22");
    // commandline starts with the program name, prints empty values as a bare option, and masks
    // the hidden password value with asterisks.
    EXPECT_STREQ(f.commandline().tostr(),
                 "prog --n=5 -v -v --dbg=+1+2 -x -x 5 hi @6869 @68G9@ \"plain word\" --xname --xname=abc --xname "
                 "--xname=\"a b\" --verbose --catalog-password=****************");
    // isexplicit takes a unique prefix; "ze" is ambiguous and b was never given.
    EXPECT_TRUE(f.isexplicit(ustring("verb")));
    EXPECT_FALSE(f.isexplicit(ustring("b")));
    EXPECT_FALSE(f.isexplicit(ustring("ze")));
    EXPECT_EQ(f.errorcount, 0);
}

TEST(UFlags, LetterGroupsAndValuesInOneWord) {
    testflags f;
    // Inside one word the value runs to the end after the blank, and a lone "-" is neither an
    // option nor kept as a bare word.
    f.run({"-v", "-x abc def", "-"});
    EXPECT_EQ(f.verbose, 1);
    EXPECT_STREQ(f.x.tostr(), "abc def");
    EXPECT_EQ(f.args.size(), 0);
    // A letter that takes a value waits for the next bare word.
    f.run({"-xv", "later"});
    EXPECT_STREQ(f.x.tostr(), "later");
    EXPECT_EQ(f.verbose, 1);
}

// A label option's value is @-decoded like a bare word.
TEST(UFlags, LabelValuesAreAtHexDecoded) {
    testflags f;
    f.enter(new stringflag(f.x, "label", "Label.", 0, ustring()), ustring());
    f.run({"--label=@6869@"});
    EXPECT_STREQ(f.x.tostr(), "hi");
    // Bit 0x800 of trace word 15 turns the decoding of bare words off.
    xflagscope raw(15, 0x800);
    f.run({"@6869@"});
    EXPECT_STREQ(f.args[0].tostr(), "@6869@");
}

// With no Out set, a word for [pntar] is skipped and kept, and [!pntar] applies. get_ignored_flags
// takes a tool name regardless of case, and "tool_none" returns every kept word.
TEST(UFlags, ToolLists) {
    testflags f;
    f.run({"--[pntar]zero=1", "--[!pntar]zeta=2", "--[pntar,pnoracle]n=3"});
    EXPECT_EQ(f.z, 0);
    EXPECT_EQ(f.zz, 2);
    EXPECT_EQ(f.n, 0);
    EXPECT_EQ(f.get_ignored_flags(ustring("tool_none")).size(), 2);
    EXPECT_STREQ(f.get_ignored_flags(ustring("TOOL_NONE"))[0].tostr(), "[pntar]zero=1");
    EXPECT_EQ(f.get_ignored_flags(ustring("pntar")).size(), 2);
    const stringlist oracle = f.get_ignored_flags(ustring("pnoracle"));
    ASSERT_EQ(oracle.size(), 1);
    EXPECT_STREQ(oracle[0].tostr(), "[pntar,pnoracle]n=3");
    EXPECT_EQ(f.get_ignored_flags(ustring("pnagent")).size(), 0);

    // Running as the engine: the negated list leaves the word to others.
    output engine(ustring("pntar"));
    Out = &engine;
    testflags e;
    e.run({"--[!pntar]zeta=2", "--[PNTAR]zero=1", "--[pntar]n=3"});
    // Out is cleared so later tests do not run as this tool.
    Out = nullptr;
    EXPECT_EQ(e.zz, 0);
    EXPECT_EQ(e.z, 1);
    EXPECT_EQ(e.n, 3);
    ASSERT_EQ(e.get_ignored_flags(ustring("tool_none")).size(), 1);
    EXPECT_EQ(e.get_ignored_flags(ustring("pntar")).size(), 0);
    // The word skipped because of the negation stays in the list for other tools such as pnagent.
    EXPECT_EQ(e.get_ignored_flags(ustring("pnagent")).size(), 1);
}

TEST(UFlags, LookforPicksOneOptionSilently) {
    testflags f;
    const char* argv[] = {"prog", "--bogus", "--n=4", "-x", "val", "--b", "bare", "--[pntar]zero=1"};
    testing::internal::CaptureStdout();
    // With a look-for name only that option is set. Unknown options, bare words and tool lists are
    // passed over without output or record.
    f.parse(8, argv, ustring("xname"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_STREQ(f.x.tostr(), "val");
    EXPECT_EQ(f.n, 0);
    EXPECT_FALSE(f.b);
    EXPECT_EQ(f.args.size(), 0);
    EXPECT_EQ(f.ignored_flags.size(), 0);
    EXPECT_TRUE(f.parsed_flags.isempty());
}

TEST(UFlags, BuiltInsResolveByPrefixAndAlias) {
    testflags f;
    f.run({"--hel"});
    EXPECT_TRUE(f.help);
    testflags g;
    g.run({"--helpxm"});
    EXPECT_TRUE(g.helpxml);
    testflags h;
    // "--helpx" resolves to helpextended, not helpxml, and raises show_helplevel to 29.
    h.run({"--memman=check", "--memmantrigger=a,t,1,2", "--helpx"});
    EXPECT_STREQ(h.memman.tostr(), "check");
    EXPECT_STREQ(h.memmantrigger.tostr(), "a,t,1,2");
    EXPECT_TRUE(h.helpextended);
    EXPECT_EQ(h.show_helplevel, 29);
}

TEST(UFlags, DuplicateRegistrationReplaces) {
    testflags f;
    int other = 0;
    testing::internal::CaptureStderr();
    // A second registration under a taken name prints an error but replaces the first: values go
    // to the new variable, whose 0 to 0 range lets 12 through.
    f.enter(new intflag(other, "n", "Again.", 0, 9, 0, 0), ustring());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: Found duplicate flag 'n'\n");
    f.run({"--n=12"});
    EXPECT_EQ(other, 12);
    EXPECT_EQ(f.n, 0);
    EXPECT_TRUE(f.remove(ustring("n")));
    // Once removed, a second remove finds nothing.
    EXPECT_FALSE(f.remove(ustring("n")));
}

TEST(UFlags, EnvironmentAppliesOnEntry) {
    setenv("PN_TEST_UFLAGS_N", "6", 1);
    testflags f;
    int m = 0;
    // The named variable is read while the option is entered, so the value holds even after the
    // variable is unset; it does not count as given explicitly.
    f.enter(new intflag(m, "m", "M.", 0, 1, 0, 0), ustring("PN_TEST_UFLAGS_N"));
    unsetenv("PN_TEST_UFLAGS_N");
    EXPECT_EQ(m, 6);
    EXPECT_FALSE(f.isexplicit(ustring("m")));
}

// Help starts with the usage line and two empty lines and lists options sorted by name in padded
// columns. Options above the default level (memman, uflagsdebug, dbg) are left out. A level of 0
// lists them all, and help_usage replaces the usage line.
TEST(UFlags, HelpListsByLevel) {
    testflags f;
    const std::vector<std::string> out = lines(f.run({"--help"}));
    ASSERT_GE(out.size(), 4u);
    EXPECT_EQ(out[0], "Usage: prog [OPTION...]");
    EXPECT_EQ(out[1], "");
    EXPECT_EQ(out[2], "");
    std::string body;
    for (const std::string& l : out) body += l + "\n";
    // help is cleared while its own text is printed: no default shown.
    EXPECT_NE(body.find("--help, --he, --hel       Print this message.                      \n"), std::string::npos)
        << body;
    EXPECT_NE(body.find("--flagfile=FILE"), std::string::npos);
    EXPECT_NE(body.find("--n=N                     A number from 1 to 10.                   \n"), std::string::npos)
        << body;
    EXPECT_EQ(body.find("--memman"), std::string::npos);
    EXPECT_EQ(body.find("--uflagsdebug"), std::string::npos);
    EXPECT_EQ(body.find("--dbg"), std::string::npos);
    // Sorted by name.
    EXPECT_LT(body.find("--b "), body.find("--catalog-password"));
    EXPECT_LT(body.find("--verbose"), body.find("--xname"));

    testflags all;
    all.help_usage = ustring("Use it well.");
    all.show_helplevel = 0;
    const std::string every = all.run({"--help"});
    EXPECT_EQ(every.rfind("Use it well.\n", 0), 0u);
    EXPECT_NE(every.find("--uflagsdebug"), std::string::npos);
    EXPECT_NE(every.find("--dbg=N"), std::string::npos);
}

// The XML form lists built-ins too, masks password values and prints no usage text.
TEST(UFlags, HelpXmlDescribesEveryOption) {
    testflags f;
    f.b = true;
    const std::string out = f.run({"--helpxml", "--catalog-password=abcd"});
    EXPECT_NE(out.find("<directives"), std::string::npos) << out;
    EXPECT_NE(out.find("name=\"uflagsdebug\""), std::string::npos);
    EXPECT_NE(out.find("type=\"password\" value=\"[****]\""), std::string::npos) << out;
    EXPECT_EQ(out.find("abcd"), std::string::npos);
    EXPECT_EQ(out.find("Usage:"), std::string::npos);
}

// Continuation lines begin with three spaces and a bracket, and none is longer than 78. An entry
// starts a new line only when it would have pushed the previous line past 75, so lines are filled
// before wrapping.
TEST(UFlags, UsageWrapsAt75) {
    testflags f;
    const std::vector<std::string> out = lines(f.run({"--usage"}));
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[0].rfind("Usage: prog [", 0), 0u);
    std::vector<std::string> entries;
    for (size_t i = 0; i < out.size(); ++i) {
        const std::string& l = out[i];
        EXPECT_LE(l.size(), 78u) << l;
        if (i > 0) {
            EXPECT_EQ(l.rfind("   [", 0), 0u) << l;
        }
        // The entries of the line and the length before each was added.
        size_t at = l.find(" [");
        while (at != std::string::npos) {
            const size_t close = l.find(']', at);
            const std::string entry = l.substr(at + 2, close - at - 2);
            // On a continuation line the first " [" sits at index 2, after the indentation.
            const bool first_on_continuation = i > 0 && at == 2;
            if (first_on_continuation) {
                EXPECT_GT(out[i - 1].size() + entry.size(), 75u) << entry;
            } else {
                EXPECT_LE(at + entry.size(), 75u) << entry;
            }
            entries.push_back(entry);
            at = l.find(" [", close);
        }
    }
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.front(), "--b");
    EXPECT_EQ(entries.back(), "--zeta=N");
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "--help, --he, --hel"), 1);
}

// The inner file starts with a byte-order mark, and its comments and blank lines are skipped. The
// outer file's --n=3 after the nested file overrides --n=2. Errors name the file in brackets.
TEST(UFlags, FlagFilesNestAndReportFailures) {
    char dir[] = "/tmp/uflags_testXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string inner = std::string(dir) + "/inner";
    const std::string outer = std::string(dir) + "/outer";
    FILE* fi = fopen(inner.c_str(), "w");
    fputs("\xef\xbb\xbf--xname=from inner # comment\n\n# only a comment\n-v\n", fi);
    fclose(fi);
    FILE* fo = fopen(outer.c_str(), "w");
    fprintf(fo, "--n=2\n--flagfile=%s\n--n=3\n--bogus\n", inner.c_str());
    fclose(fo);

    testflags f;
    const std::string arg = "--flagfile=" + outer;
    const std::string out = f.run({arg.c_str()});
    EXPECT_STREQ(f.x.tostr(), "from inner");
    EXPECT_EQ(f.verbose, 1);
    EXPECT_EQ(f.n, 3);
    EXPECT_EQ(out, "Error: [" + outer + "] Invalid flag: \"--bogus\"\n");

    testflags g;
    const std::string missing = std::string("--flagfile=") + dir + "/none";
    const std::string gone = g.run({missing.c_str()});
    EXPECT_EQ(gone, std::string("Error: Error occurred reading flagfile \"") + dir + "/none\".\n");
    EXPECT_EQ(g.errorcount, 1);

    // A file that names itself stops at the depth limit.
    const std::string self = std::string(dir) + "/self";
    FILE* fs = fopen(self.c_str(), "w");
    fprintf(fs, "--flagfile=%s\n", self.c_str());
    fclose(fs);
    testflags h;
    const std::string selfarg = "--flagfile=" + self;
    const std::string deep = h.run({selfarg.c_str()});
    EXPECT_NE(deep.find("Flag files nested more than 10 deep"), std::string::npos) << deep;
    // After the depth error every file is closed again, so no parse state is left behind.
    EXPECT_EQ(h.parse_stack.size(), 0);

    unlink(inner.c_str());
    unlink(outer.c_str());
    unlink(self.c_str());
    rmdir(dir);
}

TEST(UFlags, GlobalSetBuiltBeforeMain) {
    EXPECT_EQ(staticflags.dbg, 4);
    EXPECT_FALSE(staticflags.help);
    staticflags.run({"--n=7", "-v"});
    EXPECT_EQ(staticflags.n, 7);
    EXPECT_EQ(staticflags.verbose, 1);
}

namespace {

// A scratch directory with files, removed at the end.
class scratch {
public:
    scratch() {
        char t[] = "/tmp/uflags_srcXXXXXX";
        // The path is copied into the string before the local array goes away. An empty dir means
        // mkdtemp failed.
        dir = mkdtemp(t) != nullptr ? t : "";
    }
    ~scratch() {
        for (const std::string& f : files) unlink(f.c_str());
        rmdir(dir.c_str());
    }
    std::string write(const std::string& name, const std::string& text) {
        const std::string path = dir + "/" + name;
        FILE* f = fopen(path.c_str(), "w");
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        files.push_back(path);
        return path;
    }

    std::string dir;
    std::vector<std::string> files;
};

}  // namespace

TEST(UFlags, FlagFileLines) {
    // "--xname=" is 8 bytes, so the line is 2047 bytes long.
    const std::string long2047 = "--xname=" + std::string(2039, 'a');
    struct Case {
        const char* name;
        std::string text;
        const char* xname;  // value of --xname afterwards
        int nargs;
    } cases[] = {
        {"blank in value", "--xname=two words\n", "two words", 0},
        {"comment lines and trailing comment",
         "# heading\n\n   \t\n--xname=v w   # note\n#--n=3\n", "v w", 0},
        {"hash inside quotes", "--xname=\"a # b\"\n", "a # b", 0},
        {"hash after an unpaired quote", "--xname=\"a # b\n", "a", 0},
        {"byte-order mark", "\xef\xbb\xbf--xname=bom\n", "bom", 0},
        {"carriage returns", "--xname=dos\r\n", "dos", 0},
        {"2047-byte line", long2047 + "\n", long2047.c_str() + 8, 0},
        // A longer line is read in 2047-byte pieces, each a line of its own.
        {"2048-byte line", long2047 + "b\n", long2047.c_str() + 8, 1},
    };
    for (const Case& c : cases) {
        scratch s;
        const std::string path = s.write("flags.cmd", c.text);
        testflags f;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(f.parsefile(ustring(path.c_str()))) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.name;
        EXPECT_STREQ(f.x.tostr(), c.xname) << c.name;
        EXPECT_EQ(f.args.size(), c.nargs) << c.name;
        EXPECT_EQ(f.n, 0) << c.name;
        EXPECT_TRUE(f.isexplicit(ustring("xname"))) << c.name;
        EXPECT_EQ(f.parse_stack.size(), 0) << c.name;
    }
    testflags f;
    EXPECT_FALSE(f.parsefile(ustring("/nonexistent/flags.cmd")));
}

// Each of the first ten files names the next and the eleventh sets -v. The depth limit is 10, so
// -v is never applied and the error carries the whole chain of file names.
TEST(UFlags, ElevenNestedFlagFilesStopWithTheChain) {
    scratch s;
    std::vector<std::string> paths;
    for (int i = 1; i <= 11; ++i) paths.push_back(s.dir + "/f" + std::to_string(i));
    for (int i = 0; i < 11; ++i) {
        s.write("f" + std::to_string(i + 1), i + 1 < 11 ? "--flagfile=" + paths[static_cast<size_t>(i + 1)] + "\n" : "-v\n");
    }
    testflags f;
    const std::string arg = "--flagfile=" + paths[0];
    const std::string out = f.run({arg.c_str()});
    std::string chain;
    for (const std::string& p : paths) chain += (chain.empty() ? "" : " ") + ("[" + p + "] ");
    // The eleventh file fails, and with it every file that named it.
    EXPECT_EQ(out.rfind("Error: " + chain + "Flag files nested more than 10 deep\n", 0), 0u) << out;
    EXPECT_EQ(f.verbose, 0);
    EXPECT_EQ(f.parse_stack.size(), 0);
    EXPECT_GE(f.errorcount, 1);
}

TEST(UFlags, OptionStringsAndBuffers) {
    testflags f;
    // An empty string yields false. The separator splits words, except inside quotes.
    EXPECT_FALSE(f.parsestring(ustring(), ','));
    EXPECT_TRUE(f.parsestring(ustring("--n=4,--xname=\"a,b\",bare,-v"), ','));
    EXPECT_EQ(f.n, 4);
    EXPECT_STREQ(f.x.tostr(), "a,b");
    EXPECT_EQ(f.verbose, 1);
    EXPECT_STREQ(f.arg.tostr(), "bare");

    testflags g;
    fileref none;
    EXPECT_FALSE(g.parsefileref(none));
    fileref text;
    // A fileref held in memory is read like a file: comment lines are skipped and values are kept
    // as written.
    text.initmem("--n=5\n# skipped\n--xname= padded \nfirst\n");
    EXPECT_TRUE(g.parsefileref(text));
    EXPECT_EQ(g.n, 5);
    // Taken as it stands: no trimming.
    EXPECT_STREQ(g.x.tostr(), " padded ");
    EXPECT_STREQ(g.arg.tostr(), "first");

    testflags h;
    EXPECT_TRUE(h.parsesinglestring(ustring("--n=6"), ustring(), true));
    EXPECT_TRUE(h.parsesinglestring(ustring("--xname=picked"), ustring("xname"), true));
    // A bare word in this call returns false and is not added to args.
    EXPECT_FALSE(h.parsesinglestring(ustring("bare"), ustring(), false));
    EXPECT_EQ(h.n, 6);
    EXPECT_STREQ(h.x.tostr(), "picked");
    EXPECT_EQ(h.args.size(), 0);
}

// Element names are matched regardless of case. "verbose" takes its value, and a name with no
// value is kept as a bare word. An element without a name is reported on stdout.
TEST(UFlags, XmlOptionElements) {
    const xml_messagep doc(new xml_message(
        ustring("<flags>"
                "<flag name=\"verbose\" value=\"3\"/>"
                "<flag name=\"v\"/>"
                "<FLAG name=\"xn&#97;me\" value=\"a&amp;b &lt;c&gt; &amp;amp;\"/>"
                "<flag value=\"nameless\"/>"
                "<flag name=\"-n\" value=\"\"/>"
                "</flags>"),
        true, false, false, false));
    ASSERT_TRUE(doc->valid());
    testflags f;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(f.parsexml(doc->children));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(f.verbose, 3);
    ASSERT_EQ(f.args.size(), 1);
    EXPECT_STREQ(f.args[0].tostr(), "v");
    // References are decoded once.
    EXPECT_STREQ(f.x.tostr(), "a&b <c> &amp;");
    EXPECT_EQ(out.rfind("Error in flags ", 0), 0u) << out;
    EXPECT_NE(out.find("nameless"), std::string::npos);
    // "-n" with an empty value: a letter group, which n is not.
    EXPECT_EQ(f.errorcount, 1);
}

// A valid file applies its options. An unclosed document or a missing file returns false, and
// nothing is applied from the broken file.
TEST(UFlags, XmlOptionFiles) {
    scratch s;
    const std::string good = s.write("good.xml", "<options><flag name=\"zeta\" value=\"9\"/><flag name=\"verbose\"/></options>");
    const std::string bad = s.write("bad.xml", "<options><flag name=\"n\" value=\"9\"/>");
    testflags f;
    EXPECT_TRUE(f.parsexmlfile(ustring(good.c_str())));
    EXPECT_EQ(f.zz, 9);
    EXPECT_EQ(f.verbose, 1);
    testflags g;
    EXPECT_FALSE(g.parsexmlfile(ustring(bad.c_str())));
    EXPECT_FALSE(g.parsexmlfile(ustring((s.dir + "/none.xml").c_str())));
    EXPECT_EQ(g.n, 0);
}

TEST(UFlags, ValueListingsReadBack) {
    testflags f;
    f.run({"--zeta=7", "--xname=two words", "-vv", "--catalog-password=hunter22"});

    // With true, only the four options given on the command line are listed. Each element carries
    // the 2 passed in as pidnum, and the password stays masked.
    const xml_messagep all = f.printflags_plugin_xml(ustring("flags"), 2, false);
    const xml_messagep given = f.printflags_plugin_xml(ustring("flags"), 2, true);
    EXPECT_EQ(given->children.size(), 4u);
    EXPECT_GT(all->children.size(), given->children.size());
    for (const xml_messagep& e : given->children) {
        EXPECT_STREQ(e->getstring(ustring("pidnum")).tostr(), "2");
        EXPECT_EQ(e->getstring(ustring("value")).find(0, 'h'), -1) << "the secret stays masked";
    }
    // Work-order elements read back into the same values.
    testflags back;
    // The password option is removed and its element left out, so only plain values are read back.
    back.remove(ustring("catalog-password"));
    xml_messagev plain;
    for (const xml_messagep& e : given->children) {
        if (!(e->getstring(ustring("name")) == ustring("catalog-password"))) plain.push_back(e);
    }
    back.parsexml(plain);
    EXPECT_EQ(back.zz, 7);
    EXPECT_STREQ(back.x.tostr(), "two words");
    EXPECT_EQ(back.verbose, 2);

    fileref words;
    // printflags writes one option word per line and leaves out false booleans. Reading the result
    // back gives the same values.
    f.printflags(words);
    ustring text;
    words.getslice(0, words.size(), text);
    EXPECT_NE(std::string(text.tostr()).find("--zeta=7\n"), std::string::npos) << text.tostr();
    EXPECT_EQ(std::string(text.tostr()).find("--b="), std::string::npos) << "false values are left out";
    testflags again;
    again.parsefileref(words);
    EXPECT_EQ(again.zz, 7);
    EXPECT_STREQ(again.x.tostr(), "two words");
    EXPECT_EQ(again.verbose, 2);
}
