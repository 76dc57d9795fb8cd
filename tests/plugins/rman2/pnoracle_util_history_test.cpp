// ctest-label: threads
// The backup history of a target through the engine's command line: what
// the engine gets (arguments, the private flag and ticket files, both gone
// afterwards), how its answer becomes label numbers or an error text, the
// time limit, and where a restore piece comes from.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/app/uflags.h"
#include "common/files/fileref.h"
#include "plugins/rman2/pntar_history_bed.h"
#include "rman2/pnoracle_util.h"
#include "support/outcapture.h"
#include "support/tracecapture.h"

namespace {

// The ticket text placed in the work order; the first test expects it, then a line feed and the
// work ticket hash, as the content of the ticket file.
const char ticket[] = "<session-ticket id=\"5\"/>";

// Builds a restore work order. A null ticket enters none, so the ticket file then holds only the
// line feed and the hash, as the second test checks.
ctl_messagep workorder_with_ticket(const char* t) {
    ctl_messagep m(new ctl_message(ctl_message::type(ctl_message::type::restore)));
    if (t != nullptr) m->enterticket(ustring(t));
    return m;
}

// Copies a stringlist into std::strings so that whole label lists compare with one EXPECT_EQ, in
// list order.
std::vector<std::string> labels_of(const stringlist& list) {
    std::vector<std::string> v;
    for (int i = 0; i < static_cast<int>(list.size()); ++i) v.push_back(list[static_cast<size_t>(i)].tostr());
    return v;
}

// Wraps text in an in-memory fileref for read_history. Empty text leaves the fileref
// uninitialised; that is the "empty" case below, which read_history answers with "not found".
fileref buffer(const std::string& text) {
    fileref f;
    if (!text.empty()) f.initmem(text.data(), text.size());
    return f;
}

// Three backups, newest first: an incremental and a "Full" of plug-in 1002, then a "full" of 1054.
// All three labels come back, 9, 7, 3. With full only, label 9 is skipped and both spellings of
// full are kept, giving 7, 3. Only the newest entry has to come from 1002 (see "newest by another
// plug-in"), so label 3 of 1054 still counts.
const char oracle_history[] =
    "<history>"
    "<snapup plugin=\"1002\" backuptype=\"incremental\" labelnum=\"9\"/>"
    "<snapup plugin=\"1002\" backuptype=\"Full\" labelnum=\"7\"/>"
    "<snapup plugin=\"1054\" backuptype=\"full\" labelnum=\"3\"/>"
    "</history>";

// bed answers each engine run with the text given to it and keeps a record of every run; out
// collects the log lines that the code under test writes.
class History : public ::testing::Test {
protected:
    pntar_history_bed bed;
    outcapture out;
};

// The whole path: argv holds only addresses, a flag file path, the plug-in id and the encoded
// target. Account, password, path and ticket go through files of mode 600, and those files are
// gone once the call returns.
TEST_F(History, QueryPassesSecretsInPrivateFilesAndRemovesThem) {
    bed.answer(oracle_history);
    stringlist labels;
    ustring err;
    // The final false asks for every backup, not only full ones; on failure err is printed.
    ASSERT_TRUE(pnoracle_util::get_last_snapup(workorder_with_ticket(ticket), ustring("ORCL"), labels,
                                               ustring("11g"), err, runflags, false))
        << err.tostr();
    EXPECT_EQ(labels_of(labels), (std::vector<std::string>{"9", "7", "3"}));

    // One query gives exactly one engine run.
    const auto recs = bed.records();
    ASSERT_EQ(recs.size(), 1u);
    const auto argv = recs[0].all("argv");
    // Nine entries: the program, seven options and the encoded target. The password and the ticket
    // never show up here.
    ASSERT_EQ(argv.size(), 9u);
    // The interpreter shows the script path as argument 0.
    EXPECT_EQ(argv[0], "0 " + bed.bin() + "/pntar");
    EXPECT_EQ(argv[1], "1 --hfsaddr=\"10.0.0.5\"");
    EXPECT_EQ(argv[2], "2 --hfsport=\"27000\"");
    // Only the directory of the flag file is fixed. "3 --flagfile=\"" is 14 characters and the
    // slash adds one, so the compared prefix is 15 plus the length of var. The name after the
    // slash is not checked.
    EXPECT_EQ(argv[3].substr(0, 15 + bed.var().size()), "3 --flagfile=\"" + bed.var() + "/");
    EXPECT_EQ(argv[4], "4 --pluginid-list=\"1002\"");
    EXPECT_EQ(argv[5], "5 --format=\"xml\"");
    EXPECT_EQ(argv[6], "6 --quiet");
    EXPECT_EQ(argv[7], "7 --history");
    // "11g/ORCL" in the at-sign hex form.
    EXPECT_EQ(argv[8], "8 @3131672f4f52434c@");

    // The ticket file name is pnora_sess_tic, then the target, then .tic, inside var. It is passed
    // to the engine as --sessionticket in the flag file.
    const std::string ticketfile = bed.var() + "/pnora_sess_ticORCL.tic";
    // Mode 600 on both files, so only their owner can read the secrets. The record's flag list
    // ends with an empty entry.
    EXPECT_EQ(recs[0].get("flagmode"), "600");
    EXPECT_EQ(recs[0].get("flagtype"), "file");
    EXPECT_EQ(recs[0].all("flag"), (std::vector<std::string>{"--id=\"backup@site\"", "--ap=\"s3cret pass#1\"",
                                                              "--path=\"/site/backup\"",
                                                              "--sessionticket=\"" + ticketfile + "\"", ""}));
    EXPECT_EQ(recs[0].get("ticketmode"), "600");
    // The ticket file holds the work order's ticket, a line feed, and then the work ticket hash
    // from runflags.
    EXPECT_EQ(recs[0].get("ticket"), std::string(ticket) + "\n" + runflags.worktickethash.tostr());
    // The bed sees no leftover file in var. If one is left, its name is printed.
    EXPECT_TRUE(bed.var_files().empty()) << bed.var_files()[0];
}

// Options left empty (ap, hfsaddr) are dropped from argv and from the flag file alike. A file
// already sitting at the ticket path is replaced, not written into.
TEST_F(History, EmptyOptionsAreLeftOutAndStaleTicketFileReplaced) {
    runflags.ap = ustring();
    runflags.hfsaddr = ustring();
    bed.answer(oracle_history);
    // A file of an earlier query, and a link where the ticket file goes:
    // neither is written through.
    ASSERT_EQ(symlink((bed.var() + "/victim").c_str(), (bed.var() + "/pnora_sess_tic.._x.tic").c_str()), 0);
    stringlist labels;
    ustring err;
    // Target "../x" becomes pnora_sess_tic.._x.tic: the slash turns into an underscore, so the
    // ticket file stays inside var. The final true asks for full backups only.
    ASSERT_TRUE(pnoracle_util::get_last_snapup(workorder_with_ticket(nullptr), ustring("../x"), labels,
                                               ustring("19"), err, runflags, true))
        << err.tostr();
    // Full only: the incremental label 9 is skipped.
    EXPECT_EQ(labels_of(labels), (std::vector<std::string>{"7", "3"}));
    const auto recs = bed.records();
    ASSERT_EQ(recs.size(), 1u);
    const auto argv = recs[0].all("argv");
    // Eight entries, one fewer than before, because --hfsaddr is gone; --hfsport moves up to
    // argument 1.
    ASSERT_EQ(argv.size(), 8u);
    EXPECT_EQ(argv[1], "1 --hfsport=\"27000\"");
    EXPECT_EQ(recs[0].all("flag"),
              (std::vector<std::string>{"--id=\"backup@site\"", "--path=\"/site/backup\"",
                                        "--sessionticket=\"" + bed.var() + "/pnora_sess_tic.._x.tic\"", ""}));
    EXPECT_EQ(recs[0].get("tickettype"), "file");
    // With no ticket in the work order the file holds an empty first line, then the hash.
    EXPECT_EQ(recs[0].get("ticket"), "\n" + std::string(runflags.worktickethash.tostr()));
    EXPECT_TRUE(bed.var_files().empty());
}

// Exit status 3: the call fails even though the answer would parse. No labels are returned, and
// err carries the engine's error output.
TEST_F(History, EngineFailureGivesItsErrorOutput) {
    bed.answer(oracle_history);
    bed.error_output("bad login");
    bed.exit_status(3);
    stringlist labels;
    ustring err;
    EXPECT_FALSE(pnoracle_util::get_last_snapup(workorder_with_ticket(ticket), ustring("ORCL"), labels,
                                                ustring("11g"), err, runflags, false));
    // The exact text, trailing line feeds included, follows a fixed first line naming
    // get_last_snapup.
    EXPECT_EQ(std::string(err.tostr()), "Error browsing get_last_snapup\nbad login\n\n\n");
    EXPECT_EQ(labels.size(), 0);
    EXPECT_TRUE(bed.var_files().empty());
}

// A value that one flag file line cannot carry is refused before anything runs: a quote, a line
// feed, a carriage return, or a line too long (2100 bytes against the 2046-byte limit tested
// below).
TEST_F(History, ValueThatFlagFileCannotCarryRunsNothing) {
    const struct {
        const char* name;
        std::string value;
    } cases[] = {
        {"quote", "pa\"ss"},
        {"line feed", "pass\n--other=1"},
        {"carriage return", "pass\r"},
        {"too long", std::string(2100, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runflags.ap = ustring(c.value.c_str());
        stringlist labels;
        ustring err;
        EXPECT_FALSE(pnoracle_util::get_last_snapup(workorder_with_ticket(ticket), ustring("ORCL"), labels,
                                                    ustring("11g"), err, runflags, false));
        // The error names the option but, as the next check requires, never its value, so a
        // password stays out of the error text.
        EXPECT_NE(std::string(err.tostr()).find("The value of option 'ap' "), std::string::npos) << err.tostr();
        EXPECT_EQ(std::string(err.tostr()).find(c.value), std::string::npos);
    }
    // Refusal happens before any engine run and before any file is written.
    EXPECT_TRUE(bed.records().empty());
    EXPECT_TRUE(bed.var_files().empty());
}

// With a one-second limit a hanging engine is killed. The run is still recorded, the error starts
// with the usual first line, the log says the engine was stopped, and no file remains.
TEST_F(History, EngineOverTimeLimitIsKilled) {
    runflags.subprocesstimeoutsecs = 1;
    bed.hang();
    stringlist labels;
    ustring err;
    EXPECT_FALSE(pnoracle_util::get_last_snapup(workorder_with_ticket(ticket), ustring("ORCL"), labels,
                                                ustring("11g"), err, runflags, false));
    // rfind at position 0 makes this a prefix check.
    EXPECT_EQ(std::string(err.tostr()).rfind("Error browsing get_last_snapup\n", 0), 0u) << err.tostr();
    EXPECT_TRUE(out.has("pntar did not end within 5 seconds and was stopped")) << out.text();
    EXPECT_EQ(bed.records().size(), 1u);
    EXPECT_TRUE(bed.var_files().empty());
}

// The engine's side of the flag file: an option set read the way every
// program of the product reads its flag files.
class engine_options : public uflags {
public:
    engine_options() {
        exit_on_error = false;
        enter(new stringflag(id, "id", "Account.", 0, ustring()), ustring());
        // Only the password is registered as a hidden flag; the engine reads all three back the
        // same way.
        enter(new hiddenstringflag(ap, "ap", "Password.", 0, ustring()), ustring());
        enter(new stringflag(ticket, "sessionticket", "Ticket.", 0, ustring()), ustring());
    }
    ustring id, ap, ticket;
};

// What write_flagfile writes, the uflags parser reads back byte for byte, with no line left over
// as a plain argument, in a file of mode 600. This covers comment signs, blanks, quotes, tabs,
// UTF-8 and the longest allowed line.
TEST(FlagFile, EngineReadsBackEveryValueUnchanged) {
    scratchdir dir;
    // The line --sessionticket="..." may be 2046 bytes in all. The frame takes 18 of them, so the
    // value is 2028 'Q's.
    const std::string longest = std::string(2046 - std::string("--sessionticket=\"\"").size(), 'Q');
    const struct {
        const char* name;
        std::string id, ap, ticket;
    } cases[] = {
        {"plain", "user@site", "pw", "/var/t.tic"},
        {"comment and blanks", " lead # mid  ", "a#b'c ", "@QUJD=="},
        {"at-hex look-alike and UTF-8", "@41@", "p\xc3\xa4ss\t", "@"},
        {"longest line", "u", "p", longest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const pnoracle_util::flagpairs entries = {{ustring("id"), ustring(c.id.c_str())},
                                                  {ustring("ap"), ustring(c.ap.c_str())},
                                                  {ustring("sessionticket"), ustring(c.ticket.c_str())}};
        ustring path, why;
        // The directory is given by dir.upath(""); the written file's path is returned in path,
        // and a reason in why on failure.
        ASSERT_TRUE(pnoracle_util::write_flagfile(dir.upath(""), entries, path, why)) << why.tostr();
        struct stat st;
        // lstat checks the mode of the file itself, so a link in its place would not pass.
        ASSERT_EQ(lstat(path.tostr(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        engine_options engine;
        EXPECT_TRUE(engine.parsefile(path));
        EXPECT_EQ(std::string(engine.id.tostr()), c.id);
        EXPECT_EQ(std::string(engine.ap.tostr()), c.ap);
        EXPECT_EQ(std::string(engine.ticket.tostr()), c.ticket);
        EXPECT_EQ(engine.args.size(), 0);
        // Each case removes its file, so the next case writes into an empty directory.
        unlink(path.tostr());
    }
    // One byte more and the line would not be read whole: refused.
    ustring path, why;
    // 2029 'Q's, one over the limit: refused, and path is left empty.
    EXPECT_FALSE(pnoracle_util::write_flagfile(
        dir.upath(""), {{ustring("sessionticket"), ustring((longest + "Q").c_str())}}, path, why));
    EXPECT_TRUE(path.isempty());
}

// read_history on its own: the answer text, the target name used in messages, and full only,
// mapped to the result, the labels and err. No plug-in id, or a newest entry from another plug-in,
// is refused; no entries, or only skipped ones, are handled differently from each other.
TEST(HistoryAnswer, ReadsLabelsOrSaysWhy) {
    const struct {
        const char* name;
        std::string answer;
        bool full_only;
        bool ok;
        std::vector<std::string> labels;
        std::string err;
    } cases[] = {
        {"all", oracle_history, false, true, {"9", "7", "3"}, ""},
        {"full only", oracle_history, true, true, {"7", "3"}, ""},
        {"every one skipped", "<h><b plugin=\"1002\" backuptype=\"incr\" labelnum=\"4\"/></h>", true, true, {}, ""},
        {"empty", "", false, false, {}, "Last snapup for target ORCL not found."},
        {"no backups", "<history/>", false, false, {}, "Last snapup for target ORCL not found."},
        {"not XML", "pntar: no such account\n", false, false, {}, "Error parsing XML output from pntar"},
        {"cut short", "<history><snapup plugin=\"1002\" labelnum=\"1\"", false, false, {},
         "Error parsing XML output from pntar"},
        {"newest by another plug-in",
         "<h><b plugin=\"1003\" labelnum=\"8\"/><b plugin=\"1002\" backuptype=\"full\" labelnum=\"7\"/></h>", false,
         false, {}, "Last backup of target ORCL was not performed by the Oracle plug-in."},
        {"no plug-in", "<h><b labelnum=\"8\"/></h>", false, false, {},
         "Last backup of target ORCL was not performed by the Oracle plug-in."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stringlist labels;
        ustring err;
        // err stays empty on success, even when every entry is skipped and no labels remain.
        EXPECT_EQ(pnoracle_util::read_history(buffer(c.answer), ustring("ORCL"), c.full_only, labels, err), c.ok);
        EXPECT_EQ(labels_of(labels), c.labels);
        EXPECT_EQ(std::string(err.tostr()), c.err);
    }
}

// With full only, the trace names each skipped incremental label and each label taken, one line
// per label.
TEST(HistoryAnswer, TracesSkippedAndTakenLabels) {
    tracecapture trace;
    stringlist labels;
    ustring err;
    ASSERT_TRUE(pnoracle_util::read_history(buffer(oracle_history), ustring("ORCL"), true, labels, err));
    EXPECT_TRUE(trace.has("Skipping incremental backup label 9\n")) << trace.text();
    EXPECT_TRUE(trace.has("Labels are 7\n"));
    EXPECT_TRUE(trace.has("Labels are 3\n"));
}

// Adds a restore view of two entries whose prefixes differ only in letter case, "ORCL" and "orcl".
class Piece : public History {
protected:
    pnoracle_info restore_view() const {
        pnoracle_info info;
        info.snapview_list.push_back(ustring("19/ORCL/c-1-2"));
        info.snapview_list.push_back(ustring("19/orcl/P1"));
        return info;
    }
};

// Piece "p1" under "19/ORCL" matches "19/orcl/P1" despite the case, so it is found with no query
// and label is left unchanged. "P9" is not in the view, and with nohistory set the call fails
// without asking the engine either.
TEST_F(Piece, InRestoresOwnViewNeedsNoQuery) {
    ustring label("untouched");
    ustring err;
    EXPECT_TRUE(pnoracle_util::find_backup_piece(restore_view(), label, workorder_with_ticket(ticket),
                                                 ustring("p1"), ustring("19/ORCL"), err, runflags));
    EXPECT_EQ(std::string(label.tostr()), "untouched");
    runflags.nohistory = true;
    EXPECT_FALSE(pnoracle_util::find_backup_piece(restore_view(), label, workorder_with_ticket(ticket),
                                                  ustring("P9"), ustring("19/ORCL"), err, runflags));
    EXPECT_EQ(std::string(label.tostr()), "untouched");
    EXPECT_TRUE(bed.records().empty());
}

// "P9" is not in the view, so the history of prefix plus piece is queried. The newest label, the
// incremental 9, is taken. A trailing slash on the prefix does not double the separator.
TEST_F(Piece, ElsewhereTakesNewestLabelOfItsHistory) {
    bed.answer(oracle_history);
    ustring label;
    ustring err;
    EXPECT_TRUE(pnoracle_util::find_backup_piece(restore_view(), label, workorder_with_ticket(ticket),
                                                 ustring("P9"), ustring("19/ORCL/"), err, runflags));
    EXPECT_EQ(std::string(label.tostr()), "9");
    const auto recs = bed.records();
    ASSERT_EQ(recs.size(), 1u);
    // "19/ORCL/P9": one separator between prefix and name.
    EXPECT_EQ(recs[0].all("argv").back(), "8 @31392f4f52434c2f5039@");

    // Empty history: the call fails, err names the piece P9 as the target, and label keeps its old
    // value.
    bed.answer("<history/>");
    label = ustring("kept");
    EXPECT_FALSE(pnoracle_util::find_backup_piece(restore_view(), label, workorder_with_ticket(ticket),
                                                  ustring("P9"), ustring("19/ORCL"), err, runflags));
    EXPECT_EQ(std::string(err.tostr()), "Last snapup for target P9 not found.");
    EXPECT_EQ(std::string(label.tostr()), "kept");
}

}  // namespace
