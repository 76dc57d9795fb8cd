/*
 * Tests the XML record side of logging: the output_xml record class (names of types and
 * attributes, numbered arguments, parsing back), Out->parsefmt, which walks a printf format along
 * its va_list to record each argument and to describe each numbered text once, and the log file
 * Out writes. A log file starts with one logheader record. Only when QZT_LOG_L10N is set and the
 * tool name is accepted does each shown line get msg records that describe its texts, plus a log
 * record with id, severity, level, timestamp and arguments. The helpers read a file back and parse
 * its record lines.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/app/buildinfo.h"
#include "common/time/datetime.h"
#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/log/output_xml.h"
#include "support/tracelog.h"

namespace {

using xtype = output_xml::type;
using xattr = output_xml::attr;

std::string readfile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The XML record lines of a log file, parsed back.
std::vector<output_xmlp> records(const std::string& text) {
    std::vector<output_xmlp> res;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] == '<') res.push_back(output_xmlp(new output_xml(ustring(line))));
    return res;
}

// Keeps the records of type t, in file order.
std::vector<output_xmlp> oftype(const std::vector<output_xmlp>& recs, xtype::message_type t) {
    std::vector<output_xmlp> res;
    for (const output_xmlp& r : recs)
        if (r->check_message_type(t)) res.push_back(r);
    return res;
}

// The trace log and Out for `tool`, with QZT_LOG_L10N as given (null:
// unset) when Out is built, writing into a log file of its own.
class logfixture : public testing::Test {
protected:
    owntracelog* tl = nullptr;
    void SetUp() override {
        // Each test gets its own temporary directory. TearDown removes the log file and the
        // directory and clears QZT_LOG_L10N so it does not carry over into later tests.
        char tmpl[] = "/tmp/output_xml_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        logpath = dir + "/pn.log";
        tl = new owntracelog("main", false, false);
    }
    void TearDown() override {
        delete Out;
        Out = nullptr;
        delete tl;
        tl = nullptr;
        unsetenv("QZT_LOG_L10N");
        unlink(logpath.c_str());
        rmdir(dir.c_str());
    }

    void start(const char* tool, const char* l10n) {
        if (l10n != nullptr)
            setenv("QZT_LOG_L10N", l10n, 1);
        else
            unsetenv("QZT_LOG_L10N");
        Out = new output(ustring(tool));
        // All seven thresholds are 9, so debug is shown too. Stdout is off, so the lines are not
        // written to the console.
        Out->set(9, 9, 9, 9, 9, 9, 9);
        Out->disable_stdout();
        ASSERT_TRUE(Out->enable_logfile(ustring(logpath.c_str()), false, false, false));
    }
    // Closes the log and returns its records.
    std::vector<output_xmlp> finish() {
        // The log is closed before it is read, so the end framing is already in the file.
        Out->disable_logfile(false);
        return records(readfile(logpath));
    }

    std::string dir;
    std::string logpath;
};

// Walks fmt with the arguments into a log record, as a message line would.
struct walked {
    output_xmlp line;
    std::vector<output_xmlp> described;
};

// Builds an empty log record with msgid and lets parsefmt fill in its arguments from the variadic
// list; described collects the msg records emitted for texts not yet described.
walked walk(int msgid, const char* fmt, ...) {
    walked w;
    w.line = output_xmlp(new output_xml(xtype::log, msgid));
    va_list ap;
    va_start(ap, fmt);
    Out->parsefmt(ustring(fmt), msgid, ap, *w.line, w.described);
    va_end(ap);
    return w;
}

// Arguments are numbered from 1; collection stops at the first undefined number.
std::vector<std::string> args(const output_xmlp& rec) {
    std::vector<std::string> res;
    for (int i = 1; rec->isargdefined(i); ++i) res.push_back(rec->getstringarg(i).tostr());
    return res;
}

class walkfixture : public testing::Test {
protected:
    owntracelog* tl = nullptr;
    void SetUp() override {
        tl = new owntracelog("main", false, false);
        Out = new output(ustring("pnoracle"));
    }
    void TearDown() override {
        delete Out;
        Out = nullptr;
        delete tl;
        tl = nullptr;
    }
};

}  // namespace

// ---- the record class ----

TEST(outputxml, ImagesAndValuesOfTypesAndAttributes) {
    // The loop checks that each type value's image maps back to that value, up to one past
    // end_of_mtype_enum, and an unknown name maps to unknown.
    EXPECT_STREQ(xtype(xtype::logheader).image().tostr(), "logheader");
    EXPECT_STREQ(xtype(static_cast<xtype::message_type>(7)).image().tostr(), "unassigned");
    for (int v = xtype::none; v < xtype::end_of_mtype_enum + 1; ++v) {
        const xtype t(static_cast<xtype::message_type>(v));
        EXPECT_EQ(xtype::value(t.image()), t.ty) << v;
    }
    EXPECT_EQ(xtype::value(ustring("nosuch")), xtype::unknown);
    EXPECT_TRUE(xtype::image_mapping_initialized);

    EXPECT_STREQ(xattr(xattr::envlocalecs).image().tostr(), "env-locale-cs");
    // The arg attribute takes its number as a suffix, so image(12) gives arg12.
    EXPECT_STREQ(xattr(xattr::arg).image(12).tostr(), "arg12");
    EXPECT_STREQ(xattr(static_cast<xattr::message_attr>(18)).image().tostr(), "unassigned");
}

TEST(outputxml, RecordsCarryTheirAttributes) {
    // The arguments are type, id, severity, timestamp and level. Level 0 is left out of the
    // record, and the two-argument form has neither severity nor timestamp, which is how framing
    // texts look in the log.
    const output_xml line(xtype::log, 5062, 2, 1234567890123L, 1);
    EXPECT_TRUE(line.check_message_type(xtype::log));
    EXPECT_EQ(line.getint(xattr::id), 5062);
    EXPECT_EQ(line.getint(xattr::sev), 2);
    EXPECT_EQ(line.getbigint(xattr::timestamp), 1234567890123L);
    EXPECT_EQ(line.getint(xattr::level), 1);

    const output_xml level0(xtype::log, 7, 3, 1, 0);
    EXPECT_FALSE(level0.isdefined(xattr::level));
    const output_xml framing(xtype::log, 7);
    EXPECT_FALSE(framing.isdefined(xattr::sev));
    EXPECT_FALSE(framing.isdefined(xattr::timestamp));

    output_xml desc(xtype::msg, 12, ustring("a <b> & \"c\""));
    EXPECT_STREQ(desc.getstring(xattr::txt).tostr(), "a <b> & \"c\"");

    // Arguments number themselves; the others keep their names.
    desc.enter(xattr::arg, 3.14159, 2);
    // The four arg entries become arg1 to arg4: a double with precision 2, the same double with
    // six places, a boolean and a 64-bit value.
    desc.enter(xattr::arg, 3.14159);
    desc.enterb(xattr::arg, true);
    desc.enter(xattr::arg, static_cast<unsigned long>(1) << 40);
    // Serialising the record and parsing it back shows each value as its stored text.
    EXPECT_EQ(args(output_xmlp(new output_xml(desc.getmessage()->simage(ustring(""), false)))),
              (std::vector<std::string>{"3.14", "3.141590", "true", "1099511627776"}));
    EXPECT_TRUE(desc.getboolarg(3, false));
    EXPECT_EQ(desc.getbigintarg(4), 1099511627776L);
}

TEST(outputxml, ParsedRecords) {
    // Attribute text is unescaped on parsing, so &amp; reads back as &.
    const output_xml parsed(ustring("<log id=\"5\" arg1=\"a&amp;b\"/>"));
    EXPECT_TRUE(parsed.isvalid());
    EXPECT_EQ(parsed.gettype(), xtype(xtype::log));
    EXPECT_STREQ(parsed.getstringarg(1).tostr(), "a&b");
    EXPECT_EQ(parsed.getint(xattr::id), 5);

    EXPECT_FALSE(output_xml(ustring("<x")).isvalid());         // too short: left empty
    EXPECT_FALSE(output_xml(ustring("<other/>")).isvalid());   // no record type
    EXPECT_FALSE(output_xml(ustring("<log id=")).isvalid());   // malformed
}

TEST(outputxml, WrongTypeIsReportedAndTheRecordBuilt) {
    owntracelog tl("main", false, false);
    testing::internal::CaptureStderr();
    // Building a msg record with only an id reports the failed type check on stderr, naming the
    // condition, and still builds a log record with that id.
    const output_xml rec(xtype::msg, 9);
    const std::string err = testing::internal::GetCapturedStderr();
    tl.end();
    EXPECT_NE(err.find("ty == type::log"), std::string::npos) << err;
    EXPECT_TRUE(rec.check_message_type(xtype::log));
    EXPECT_EQ(rec.getint(xattr::id), 9);
}

// ---- walking a format along its arguments ----

TEST_F(walkfixture, ArgumentsAreRecordedInTheirOwnSize) {
    const long big = 1L << 40;
    // Three characters with no terminator, so %.3s must read exactly three.
    char unterminated[3] = {'x', 'y', 'z'};
    struct row {
        const char* name;
        std::function<walked()> run;
        std::vector<std::string> want;
    };
    // Each row walks one format and lists the recorded argument values. Arguments are read at
    // their real size (long, long long, size_t, intmax_t, ptrdiff_t, long double), so later ones
    // stay aligned. A character is stored as its code, and an unsigned 32-bit value as signed text
    // (4294967295 gives -1). A * width or precision consumes an int that is applied but not
    // recorded. %n consumes its pointer and records nothing. An unknown conversion or a trailing %
    // consumes nothing.
    const std::vector<row> rows = {
        {"precision", [] { return walk(1, "%5.2f", 3.14159); }, {"3.14"}},
        {"plain double", [] { return walk(1, "%f", 3.14159); }, {"3.141590"}},
        {"zero precision", [] { return walk(1, "%.0f", 3.7); }, {"4"}},
        {"long double", [] { return walk(1, "%Lf %d", 2.5L, 7); }, {"2.500000", "7"}},
        {"character", [] { return walk(1, "%c", 'A'); }, {"65"}},
        {"ll", [=] { return walk(1, "%llu", static_cast<unsigned long long>(big)); }, {"1099511627776"}},
        {"l signed", [=] { return walk(1, "%ld then %s", big, "x"); }, {"1099511627776", "x"}},
        {"l unsigned", [=] { return walk(1, "%lu", static_cast<unsigned long>(big)); }, {"1099511627776"}},
        {"z j t", [=] { return walk(1, "%zu %jd %td %s", static_cast<size_t>(big), static_cast<intmax_t>(-big),
                                    static_cast<ptrdiff_t>(3), "end"); },
         {"1099511627776", "-1099511627776", "3", "end"}},
        {"32-bit unsigned is signed text", [] { return walk(1, "%u %x", 4294967295u, 255u); }, {"-1", "255"}},
        {"short", [] { return walk(1, "%hd|%hhu|%s", 5, 7, "s"); }, {"5", "7", "s"}},
        {"star width", [] { return walk(1, "%*d|%-*s|%s", 8, 42, 3, "ab", "tail"); }, {"42", "ab", "tail"}},
        {"star precision", [] { return walk(1, "%.*s|%.*f|%s", 3, "abcdef", 1, 2.25, "t"); }, {"abc", "2.2", "t"}},
        {"precision bounds the read", [&] { return walk(1, "%.3s", unterminated); }, {"xyz"}},
        {"null string", [] { return walk(1, "%s|%d", static_cast<const char*>(nullptr), 1); }, {"(null)", "1"}},
        {"wide string", [] { return walk(1, "%ls", L"h\u00e9"); }, {"h\u00e9"}},
        {"percent and flags", [] { return walk(1, "100%% %+05d % d %#x", 3, 4, 16u); }, {"3", "4", "16"}},
        {"count takes its pointer", [] {
             int n = 0;
             return walk(1, "ab%n%s", &n, "c");
         },
         {"c"}},
        {"unknown conversion takes nothing", [] { return walk(1, "%m %s", "after"); }, {"after"}},
        {"format ends in a percent", [] { return walk(1, "%d %", 5); }, {"5"}},
        {"escaped", [] { return walk(1, "%s", "<a & \"b\">"); }, {"<a & \"b\">"}},
    };
    for (const row& r : rows) {
        const walked w = r.run();
        EXPECT_EQ(args(w.line), r.want) << r.name;
    }
}

TEST_F(walkfixture, CodesAreDescribedOnceAndUnnumberedTextsEveryTime) {
    // A numbered text is described once for the life of Out, so the second walk of 5062 describes
    // nothing. Id 0 texts are described on every walk, and an empty text with id 7 still gets a
    // description.
    walked first = walk(5062, "%s%s", "a", "b");
    ASSERT_EQ(first.described.size(), 1u);
    EXPECT_EQ(first.described[0]->getint(xattr::id), 5062);
    EXPECT_STREQ(first.described[0]->getstring(xattr::txt).tostr(), "%s%s");
    EXPECT_TRUE(walk(5062, "%s%s", "a", "b").described.empty());

    for (int i = 0; i < 2; ++i) {
        walked w = walk(0, "free text %d", i);
        ASSERT_EQ(w.described.size(), 1u);
        EXPECT_EQ(w.described[0]->getint(xattr::id), 0);
    }
    EXPECT_EQ(walk(7, "").described.size(), 1u);  // an empty text is still described
}

TEST_F(walkfixture, NestedMessagesAndDateTimes) {
    // %.999s and %.888s are treated as a nested message and a date-time. The nested text's own
    // code, 5008, gets a second description, and the text without its code becomes the argument.
    // The date is stored as its tobtime value.
    walked w = walk(2818, "%.999s at %.888s", "<5008>Logging to x.log", "2024-01-15 10:30:00");
    ASSERT_EQ(w.described.size(), 2u);
    EXPECT_EQ(w.described[1]->getint(xattr::id), 5008);
    EXPECT_STREQ(w.described[1]->getstring(xattr::txt).tostr(), "Logging to x.log");
    const std::vector<std::string> a = args(w.line);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0], "Logging to x.log");
    EXPECT_EQ(a[1], std::to_string(datetime(ustring("2024-01-15 10:30:00")).tobtime()));

    // Described once; an unreadable date is recorded as the invalid value.
    w = walk(2818, "%.999s %.888s", "<5008>again", "not a date");
    EXPECT_TRUE(w.described.empty());
    EXPECT_EQ(args(w.line)[1], std::to_string(static_cast<long>(datetime(ustring("not a date")).tobtime())));
}

// ---- the log file ----

TEST_F(logfixture, WithoutTheSwitchOnlyTheHeaderRecord) {
    // Without the switch, the header is the only record even though a warning was written; its
    // fields give the tool name, version, time zone and platform.
    start("pnoracle", nullptr);
    Out->msg(SEV_WARN, "<5062>%s%s", "a", "b");
    const std::vector<output_xmlp> recs = finish();
    ASSERT_EQ(recs.size(), 1u);
    const output_xmlp& h = recs[0];
    EXPECT_TRUE(h->check_message_type(xtype::logheader));
    EXPECT_STREQ(h->getstring(xattr::process_id).tostr(), "pnoracle");
    EXPECT_STREQ(h->getstring(xattr::version).tostr(), "19.12.100-186");
    EXPECT_STREQ(h->getstring(xattr::tz).tostr(), datetime::timeZone::pn_tzname.tostr());
    EXPECT_STREQ(h->getstring(xattr::platform).tostr(), buildinfo(2).osname.tostr());
    // The header record is the file's first line.
    EXPECT_EQ(readfile(logpath).rfind("<logheader", 0), 0u);
}

TEST_F(logfixture, ToolsOffTheListNeverWriteRecords) {
    // The switch is set, but the tool name sometool gets no record beyond the header.
    start("sometool", "true");
    Out->msg(SEV_WARN, "<5062>%s%s", "a", "b");
    EXPECT_EQ(finish().size(), 1u);
}

TEST_F(logfixture, WithTheSwitchEveryLineIsRecorded) {
    // An upper-case tool name and switch value still turn records on; five lines follow at
    // different severities and levels.
    start("PNORACLE", "TRUE");
    Out->msg(SEV_WARN, "<5062>%s%s", "a", "b");
    Out->msg(SEV_WARN, "<5062>%s%s", "a", "b");
    Out->msg(SEV_INFO, 2, "<5063>%ld|%s", 1L << 40, "n");
    Out->msg(SEV_STD, "<5064>plain %s", "std");
    Out->msg(SEV_DEBUG, "<5065>debug %s", "dbg");
    const std::vector<output_xmlp> recs = finish();

    const std::vector<output_xmlp> descs = oftype(recs, xtype::msg);
    // 5062 is described exactly once although it is written twice, and the standard and debug
    // texts, 5064 and 5065, are never described.
    int n5062 = 0;
    for (const output_xmlp& d : descs) {
        const int id = d->getint(xattr::id);
        if (id == 5062) {
            ++n5062;
            EXPECT_STREQ(d->getstring(xattr::txt).tostr(), "%s%s");
        }
        EXPECT_NE(id, 5064);
        EXPECT_NE(id, 5065);
    }
    EXPECT_EQ(n5062, 1);

    std::vector<output_xmlp> lines;
    // Log records without a severity are framing texts and have no timestamp either. The rest are
    // message lines, and only three exist, so the standard and debug lines get no log record.
    for (const output_xmlp& r : oftype(recs, xtype::log))
        if (r->isdefined(xattr::sev)) lines.push_back(r);
        else EXPECT_FALSE(r->isdefined(xattr::timestamp));  // framing texts
    ASSERT_EQ(lines.size(), 3u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(lines[i]->getint(xattr::id), 5062);
        EXPECT_EQ(lines[i]->getint(xattr::sev), SEV_WARN);
        EXPECT_EQ(lines[i]->getint(xattr::level), 1);
        EXPECT_GT(lines[i]->getbigint(xattr::timestamp), 0);
        EXPECT_EQ(args(lines[i]), (std::vector<std::string>{"a", "b"}));
    }
    // The info line keeps level 2, and its long argument is recorded at full width.
    EXPECT_EQ(lines[2]->getint(xattr::level), 2);
    EXPECT_EQ(args(lines[2]), (std::vector<std::string>{"1099511627776", "n"}));

    // Each message's records come right before its line.
    const std::string text = readfile(logpath);
    // Finds the first log record line with id 5062 and checks that it comes before the first
    // warning's console text.
    size_t rec = std::string::npos;
    for (size_t at = text.find("\n<log "); at != std::string::npos && rec == std::string::npos;
         at = text.find("\n<log ", at + 1))
        if (text.substr(at, text.find('\n', at + 1) - at).find("id=\"5062\"") != std::string::npos) rec = at;
    const size_t line = text.find("PNORACLE Warning <5062>: ab");
    ASSERT_NE(rec, std::string::npos);
    ASSERT_NE(line, std::string::npos);
    EXPECT_LT(rec, line);
}

TEST_F(logfixture, DescriptionsAreNotRepeatedInALaterFile) {
    start("pnoracle", "true");
    Out->msg(SEV_ERR, "<5062>%s%s", "a", "b");
    finish();
    // The file is deleted and reopened, and Out remembers what it already described, so 5062 gets
    // no description in the new file.
    unlink(logpath.c_str());
    ASSERT_TRUE(Out->enable_logfile(ustring(logpath.c_str()), false, false, false));
    Out->msg(SEV_ERR, "<5062>%s%s", "c", "d");
    int described = 0;
    for (const output_xmlp& d : oftype(finish(), xtype::msg))
        if (d->getint(xattr::id) == 5062) ++described;
    EXPECT_EQ(described, 0);
}
// text with every "dddd-dd-dd dd:dd:dd" as DATE and every arg3="<digits>"
// as arg3="TICKS".
std::string fixedtimes(const std::string& text) {
    // Scans left to right. A match of the date pattern, where d is any digit, becomes DATE, and
    // the digits after arg3=" become TICKS; every other character is copied. For example
    // arg3="12345" becomes arg3="TICKS".
    const std::string datefmt = "dddd-dd-dd dd:dd:dd", ticks = "arg3=\"";
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool date = i + datefmt.size() <= text.size();
        for (size_t k = 0; date && k < datefmt.size(); ++k)
            date = datefmt[k] == 'd' ? isdigit(static_cast<unsigned char>(text[i + k])) != 0 : text[i + k] == datefmt[k];
        if (date) {
            out += "DATE";
            i += datefmt.size();
        } else if (text.compare(i, ticks.size(), ticks) == 0) {
            size_t j = i + ticks.size();
            while (j < text.size() && isdigit(static_cast<unsigned char>(text[j]))) ++j;
            out += ticks + "TICKS";
            i = j;
        } else {
            out += text[i++];
        }
    }
    return out;
}

TEST_F(logfixture, FramingRecordsAndLinesByteForByte) {
    // The log is opened and closed with no messages, so only the start and end framing is written.
    start("pnoracle", "true");
    Out->disable_logfile(false);
    std::string text = readfile(logpath);
    // Everything after the header record, with the times made fixed.
    text = text.substr(text.find('\n') + 1);
    text = fixedtimes(text);

    const buildinfo build(ustring("pnoracle"), 2);
    // The expected start line needs a known processor type.
    ASSERT_FALSE(build.processortype.isempty() || build.processortype == ustring("Unknown"));
    const std::string d(104, '-');
    const std::string tz = datetime::timeZone::pn_tzname.tostr();
    const std::string ver = build.appversion.tostr();
    const std::string os = build.osname.tostr();
    const std::string cpu = build.processortype.tostr();
    // For each framing text, its msg descriptions come first: the 104-dash line as numbered text
    // 2817, the others as id 0, each string argument also described. Then come its log record and
    // its console text. The start record's arguments are START, the tool, the time in ticks, the
    // zone, the version, the platform and the processor. The end record adds the warning, error
    // and fatal counts, each followed by its word.
    const std::string want =
        // The first dash line is a numbered text of its own, without arguments.
        "<msg txt=\"&#x0a;" + d + "&#x0a;\" id=\"2817\" />\n"
        "<log id=\"2817\" />\n"
        "\n" + d + "\n"
        "<msg txt=\"-----  %.999s %s log %.888s %s  [%s %s-%s]&#x0a;\" id=\"0\" />\n"
        "<msg txt=\"START\" id=\"0\" />\n"
        "<log arg7=\"" + cpu + "\" id=\"0\" arg1=\"START\" arg2=\"pnoracle\" arg3=\"TICKS\" arg4=\"" + tz +
        "\" arg5=\"" + ver + "\" arg6=\"" + os + "\" />\n"
        "-----  START pnoracle log DATE " + tz + "  [" + ver + " " + os + "-" + cpu + "]\n"
        "<msg txt=\"%s&#x0a;&#x0a;\" id=\"0\" />\n"
        "<log id=\"0\" arg1=\"" + d + "\" />\n" +
        d + "\n\n"
        "<msg txt=\"&#x0a;%s&#x0a;\" id=\"0\" />\n"
        "<log id=\"0\" arg1=\"" + d + "\" />\n"
        "\n" + d + "\n"
        "<msg txt=\"----- %.999s %s log %.888s %s  (%d %.999s, %d %.999s, %d %.999s)&#x0a;\" id=\"0\" />\n"
        "<msg txt=\"END\" id=\"0\" />\n"
        "<msg txt=\"warnings\" id=\"0\" />\n"
        "<msg txt=\"errors\" id=\"0\" />\n"
        "<msg txt=\"fatal errors\" id=\"0\" />\n"
        "<log arg7=\"0\" arg8=\"errors\" arg9=\"0\" arg10=\"fatal errors\" id=\"0\" arg1=\"END\" arg2=\"pnoracle\" "
        "arg3=\"TICKS\" arg4=\"" + tz + "\" arg5=\"0\" arg6=\"warnings\" />\n"
        "----- END pnoracle log DATE " + tz + "  (0 warnings, 0 errors, 0 fatal errors)\n"
        "<msg txt=\"%s&#x0a;&#x0a;\" id=\"0\" />\n"
        "<log id=\"0\" arg1=\"" + d + "\" />\n" +
        d + "\n\n";
    EXPECT_EQ(text, want);
}
