// User script hooks: the clause parser, where a script is looked for and
// which files may run, refused command lines, the script's environment,
// its output, time-outs, the actions after a failure and the end of the
// process, and a hook given through the plug-in's options.
// ctest-label: threads
#include "pnclient/subscript.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>

#include "pnclient/dbplugin_config_flags.h"
#include "support/childrun.h"
#include "support/outcapture.h"
#include "support/scratchdir.h"
#include "support/tracecapture.h"
#include "support/ustring_text.h"

namespace {

// Builds a stringlist from literals in their given order, so rows can give arguments and clauses
// inline.
stringlist list(std::initializer_list<const char*> items) {
    stringlist l;
    for (const char* s : items) l.push_back(ustring(s));
    return l;
}

// What lies between the first `from` and the next `to` in `text`.
std::string between(std::string text, const std::string& from, const std::string& to) {
    // A logged line comes with its own line end besides the one added.
    for (size_t at = text.find("\n\n"); at != std::string::npos; at = text.find("\n\n")) text.erase(at, 1);
    const size_t a = text.find(from);
    // A missing marker comes back as "<no ...>". No expected value equals that text, so a failing
    // check prints what was absent.
    if (a == std::string::npos) return "<no " + from + ">";
    const size_t b = text.find(to, a + from.size());
    if (b == std::string::npos) return "<no " + to + ">";
    // Returns the text after the end of from up to the start of to; for example, between("xAyBz",
    // "A", "B") gives "y".
    return text.substr(a + from.size(), b - a - from.size());
}

// A scratch installation: <dir>/sys is sysdir, with <dir>/sys/scripts and
// the parent's <dir>/scripts.
class hooks : public ::testing::Test {
protected:
    // base may already be set by a subclass. Otherwise a fresh scratch directory is made and kept
    // alive by sd for the fixture's life.
    void SetUp() override {
        if (base.empty()) {
            sd.reset(new scratchdir);
            base = sd->dir;
        }
        sysdir = path("sys");
        first = sysdir + "/scripts";
        second = path("scripts");
        // Every directory is made before flags points at it. elsewhere holds link targets outside
        // both script directories, and mkdir's result is not checked.
        for (const std::string& d : {sysdir, first, second, path("elsewhere")}) mkdir(d.c_str(), 0755);
        flags.sysdir = ustring(sysdir);
        // var and bin are not created; the tests only read these paths back from the script's
        // environment.
        flags.vardir = ustring(path("var"));
        flags.bindir = ustring(path("bin"));
    }

    std::string path(const std::string& name) const { return base + "/" + name; }

    // A shell script at `path` with mode `mode`.
    static void script(const std::string& path, const std::string& body, mode_t mode = 0755) {
        // Truncating lets a test rewrite a script. The shebang line makes /bin/sh run the file.
        std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
        // chmod after the write sets the exact mode, free of the umask, which the group- and
        // world-writable cases rely on.
        chmod(path.c_str(), mode);
    }

    int runat(const stringlist& args, const stringlist& clauses, const assoc& env = assoc()) {
        // Passes pnoracle as the program name and true as the last argument. The child test that
        // passes false instead is the one whose process ends.
        return subscript::runat(flags, env, args, clauses, ustring("pnoracle"), true);
    }

    // Looks for the <5916> Executing line that each started script logs, so its absence shows that
    // a refused run was never spawned.
    bool executed() const { return o.has("<5916>: Executing"); }

    // The child fixture sets this from its working directory before SetUp runs.
    std::string base;  // the installation's parent directory
    std::unique_ptr<scratchdir> sd;
    std::string sysdir, first, second;
    client_config_flags flags;
    // Captures the log for the whole test; tests that loop clear it between rows.
    outcapture o;
};

// ---- clauses ---------------------------------------------------------------------

TEST(SubscriptClauses, EachClauseAndItsValues) {
    using sc = subscript::scripting_clauses;
    // check is a captureless lambda, so it converts to a plain function pointer. Clause names
    // match regardless of case and with _ read as -, as the 7003 message naming bogus-clause
    // shows.
    struct row {
        const char* name;
        stringlist clauses;
        bool allknown;
        bool (*check)(const sc&);
        const char* warning;  // expected in the log, or ""
    } rows[] = {
        {"defaults", list({}), true,
         [](const sc& c) {
             // The defaults are a fixed description, no exit or skip action, no stringlist-args, a
             // 3600-second timeout and both pipes made.
             return str(c.description_text) == "no-script-text-description" && !c.exit_on_error_clause_specified &&
                    !c.exit_on_error_value && !c.skip_on_error_value && !c.stringlist_args &&
                    c.timeout_seconds == 3600 && c.create_stdout_pipe && c.create_stderr_pipe;
         },
         ""},
        {"desc", list({"desc=run-at-end"}), true, [](const sc& c) { return str(c.description_text) == "run-at-end"; },
         ""},
        {"empty desc keeps the default", list({"desc="}), true,
         [](const sc& c) { return str(c.description_text) == "no-script-text-description"; }, ""},
        {"capitals and underscores", list({"EXIT_ON_ERROR=yes"}), true,
         [](const sc& c) { return c.exit_on_error_value && c.exit_on_error_clause_specified; }, ""},
        {"bare flag is true", list({"exit-on-error"}), true,
         [](const sc& c) { return c.exit_on_error_value && c.exit_on_error_clause_specified; }, ""},
        {"no boolean word", list({"exit-on-error=maybe"}), true,
         [](const sc& c) { return !c.exit_on_error_value && !c.exit_on_error_clause_specified; },
         "<7002>: Cannot parse subscript boolean clause value 'maybe'"},
        {"unknown clause", list({"bogus_clause=1", "skip-on-error"}), false,
         [](const sc& c) { return c.skip_on_error_value; },
         "<7003>: Unknown subscript clause directive 'bogus-clause', ignored"},
        {"later overrides earlier", list({"skip-on-error", "skip-on-error=no"}), true,
         [](const sc& c) { return !c.skip_on_error_value; }, ""},
        {"list is stringlist-args", list({"list"}), true, [](const sc& c) { return c.stringlist_args; }, ""},
        {"stringlist-args off", list({"stringlist-args=0"}), true, [](const sc& c) { return !c.stringlist_args; }, ""},
        {"cscript kept", list({"use-cscript", "use_cscript_raw=true"}), true,
         [](const sc& c) { return c.use_cscript && c.use_cscript_raw; }, ""},
        {"timeout", list({"timeout-seconds=60"}), true, [](const sc& c) { return c.timeout_seconds == 60; }, ""},
        {"unreadable timeout", list({"timeout-seconds=abc"}), true,
         [](const sc& c) { return c.timeout_seconds == 0; }, ""},
        {"empty timeout keeps the default", list({"timeout-seconds="}), true,
         [](const sc& c) { return c.timeout_seconds == 3600; }, ""},
        {"pipes off", list({"create_stdout_pipe=false", "CREATE-STDERR-PIPE=no"}), true,
         [](const sc& c) { return !c.create_stdout_pipe && !c.create_stderr_pipe; }, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        outcapture o;
        sc c;
        assoc env;
        // The result is false only when a clause name is unknown. A bad value for a known clause,
        // such as maybe, still counts as known. An unreadable timeout gives 0, and an empty one
        // keeps 3600.
        EXPECT_EQ(subscript::parse_scripting_clauses(r.clauses, c, env), r.allknown);
        EXPECT_TRUE(r.check(c));
        // None of these clauses is env=, so the environment must stay empty.
        EXPECT_EQ(env.size(), 0u);
        // Rows with no warning do not require the log to be empty.
        if (*r.warning != '\0') {
            EXPECT_TRUE(o.has(r.warning)) << o.text();
        }
    }
}

TEST(SubscriptClauses, EnvironmentEntries) {
    struct row {
        const char* clause;
        const char* name;   // the variable set, or "" for none
        const char* value;
        bool warned;
    } rows[] = {
        {"env=A=b=c", "A", "b=c", false},
        {"env=EMPTY=", "EMPTY", "", false},
        {"env==x", "", "", false},
        {"env=noequals", "", "", false},
        {"env=", "", "", false},
        {"env=LD_PRELOAD=/tmp/evil.so", "", "", true},
        {"env=LD_LIBRARY_PATH=/tmp", "", "", true},
        {"env=GCONV_PATH=/tmp", "", "", true},
        {"env=BASH_ENV=/tmp/x", "", "", true},
        {"env=ENV=/tmp/x", "", "", true},
        {"env=IFS=x", "", "", true},
        {"env=ENVIRONMENT=ok", "ENVIRONMENT", "ok", false},
    };
    // Only the first = splits off the name, so A=b=c sets A to b=c. An empty name or no = sets
    // nothing and gives no warning. The listed loader and shell variables are refused with a
    // warning. ENVIRONMENT, which only begins with ENV, is accepted.
    for (const row& r : rows) {
        SCOPED_TRACE(r.clause);
        outcapture o;
        subscript::scripting_clauses c;
        assoc env;
        // Every row returns true, because env is a known clause even when its value is refused.
        EXPECT_TRUE(subscript::parse_scripting_clauses(list({r.clause}), c, env));
        if (*r.name == '\0') {
            EXPECT_EQ(env.size(), 0u);
        } else {
            EXPECT_EQ(env.size(), 1u);
            ustring v;
            EXPECT_TRUE(env.lookup(ustring(r.name), v));
            EXPECT_EQ(str(v), r.value);
        }
        EXPECT_EQ(o.has("may not set the variable"), r.warned) << o.text();
    }
}

TEST(SubscriptClauses, BooleanWords) {
    struct row {
        const char* text;
        bool ok;
        bool value;  // starting from the opposite of it
    } rows[] = {
        {"", true, true},      {"  YES ", true, true}, {"True", true, true}, {"1", true, true},
        {"no", true, false},   {" FALSE", true, false}, {"0", true, false},  {"2", false, false},
        {"maybe", false, true}, {"yess", false, false},
    };
    // An empty word reads as true, just as a bare flag clause does. Blanks around the word and its
    // case don't matter, but 2 and yess are refused.
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        outcapture o;
        // For a good word, v starts opposite the expected value, so a parse that wrote nothing
        // would fail. For a bad word, it starts at the expected value, which must be kept.
        bool v = r.ok ? !r.value : r.value;
        EXPECT_EQ(subscript::parse_bool(ustring(r.text), v), r.ok);
        EXPECT_EQ(v, r.value);
        // Each refusal logs <7002>, and a good word logs nothing with that code.
        EXPECT_EQ(o.has("<7002>: "), !r.ok);
    }
}

TEST_F(hooks, ConstructionSplitsOneElementUnlessStringlistArgs) {
    {
        // A single element is split on blanks, with runs of blanks collapsed and the quoted 'a b'
        // kept as one piece, giving three arguments.
        subscript s(flags, list({"s.sh  -v  'a b'"}), list({}));
        EXPECT_EQ(s.arguments().size(), 3);
        EXPECT_EQ(str(s.arguments()[0]), "s.sh");
        EXPECT_EQ(str(s.arguments()[1]), "-v");
        // Nothing has run yet, so the exit code is -1.
        EXPECT_EQ(s.get_exitcode(), -1);
    }
    {
        // With stringlist-args, the single element is kept whole, blank included.
        subscript s(flags, list({"my script.sh"}), list({"stringlist-args"}));
        ASSERT_EQ(s.arguments().size(), 1);
        EXPECT_EQ(str(s.arguments()[0]), "my script.sh");
    }
    {
        // With more than one element, nothing is split, even without the clause.
        subscript s(flags, list({"a.sh", "x y"}), list({}));
        ASSERT_EQ(s.arguments().size(), 2);
        EXPECT_EQ(str(s.arguments()[1]), "x y");
    }
}

TEST(SubscriptClauses, DeprecatedExitOnErrorYieldsToTheClause) {
    client_config_flags flags;
    subscript given(flags, list({"a.sh"}), list({"exit-on-error=no"}));
    // The deprecated option applies only when no exit-on-error clause was given; the explicit "no"
    // wins here.
    given.add_depreciated_exit_on_error_option_to_clauses(true);
    EXPECT_FALSE(given.clauses().exit_on_error_value);
    subscript absent(flags, list({"a.sh"}), list({}));
    absent.add_depreciated_exit_on_error_option_to_clauses(true);
    EXPECT_TRUE(absent.clauses().exit_on_error_value);
}

// ---- lookup ----------------------------------------------------------------------------

TEST_F(hooks, LookupTakesSysdirScriptsFirstThenTheParents) {
    // The same name exists in both directories. sysdir/scripts is searched first, and the parent's
    // scripts only when the first lacks the name.
    script(second + "/both.sh", "echo from-second");
    script(first + "/both.sh", "echo from-first");
    script(second + "/parent.sh", "echo from-parent");
    EXPECT_EQ(runat(list({"both.sh"}), list({})), subscript::none);
    EXPECT_TRUE(o.has("from-first")) << o.text();
    EXPECT_FALSE(o.has("from-second"));
    EXPECT_EQ(runat(list({"parent.sh"}), list({})), subscript::none);
    EXPECT_TRUE(o.has("from-parent")) << o.text();
}

TEST_F(hooks, MissingScriptsAndDirectoryPartsFailWithoutRunning) {
    struct row {
        const char* name;
        const char* clause;
        int action;
        int64_t exitcode;
    } rows[] = {
        {"missing.sh", "desc=d", subscript::none, 1},
        {"missing.sh", "skip-on-error", subscript::skip_next_target, 1},
        {"missing.sh", "exit-on-error", subscript::exit_this_process, 1},
        {"sub/dir.sh", "skip-on-error", subscript::none, -1},
        {"sub/dir.sh", "exit-on-error", subscript::exit_this_process, -1},
        {"/abs/dir.sh", "desc=d", subscript::none, -1},
        {"../up.sh", "exit-on-error", subscript::exit_this_process, -1},
    };
    // up.sh lies one level above first, so ../up.sh would find a file if the form of the name were
    // not refused first.
    script(sysdir + "/up.sh", "echo ran-up");
    script(first + "/sub", "exit 0");  // a file, so only the name's form refuses it
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.name) + " " + r.clause);
        o.clear();
        subscript s(flags, list({r.name}), list({r.clause}));
        // A missing file follows the clauses as a failure does: none, skip or exit. A name with a
        // directory part ignores skip-on-error, and only exit-on-error changes its action.
        EXPECT_EQ(static_cast<int>(s.run()), r.action);
        // The exit code is 1 when the file is missing. It stays -1 when the name is refused before
        // any lookup.
        EXPECT_EQ(s.get_exitcode(), r.exitcode);
        EXPECT_FALSE(executed());
        if (r.exitcode == 1) {
            // The message names both places searched, first and then second.
            const std::string expected = "<7923>: Cannot execute '" + std::string(r.name) +
                                         "' script: File not in either path:" + first + "/" + r.name +
                                         " or path:" + second + "/" + r.name;
            EXPECT_TRUE(o.has(expected)) << o.text();
        } else {
            EXPECT_TRUE(o.has("<6030>: Cannot execute")) << o.text();
            EXPECT_TRUE(o.has(std::string("Name cannot include a directory path (\"") + r.name + "\")"));
        }
    }
}

TEST_F(hooks, StringlistArgsKeepsTheBlankInTheName) {
    // Both files exist, so the one that runs shows how the name was split. The whole name runs
    // with no arguments, while the split one gets script.sh as $1.
    script(first + "/my script.sh", "echo whole-name \"$#\"");
    script(first + "/my", "echo split-name \"$1\"");
    EXPECT_EQ(runat(list({"my script.sh"}), list({"stringlist-args"})), subscript::none);
    EXPECT_TRUE(o.has("whole-name 0")) << o.text();
    o.clear();
    EXPECT_EQ(runat(list({"my script.sh"}), list({})), subscript::none);
    EXPECT_TRUE(o.has("split-name script.sh")) << o.text();
}

// ---- which files may run ----------------------------------------------------------------

TEST_F(hooks, FilesThatMayNotRunAreRefused) {
    // A link is judged by the file it leads to, wherever that lies.
    script(path("elsewhere/outside-group.sh"), "echo ran-outside", 0775);
    // An absolute link out of the script directory to a group-writable file.
    symlink(path("elsewhere/outside-group.sh").c_str(), (first + "/linked-group.sh").c_str());
    // A relative link, resolved inside first, to the group-writable group.sh written just below.
    symlink("group.sh", (first + "/linked-inside-group.sh").c_str());
    script(first + "/group.sh", "echo ran-group", 0775);
    script(first + "/world.sh", "echo ran-world", 0757);
    script(first + "/foreign.sh", "echo ran-foreign");
    // Only root can give a file to another owner, so the foreign case is run only as root.
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown((first + "/foreign.sh").c_str(), 65534, 65534), 0);
    }
    struct row {
        const char* name;
        const char* reason;
    } rows[] = {
        {"linked-group.sh", "writable by its group or by others"},
        {"linked-inside-group.sh", "writable by its group or by others"},
        {"group.sh", "writable by its group or by others"},
        {"world.sh", "writable by its group or by others"},
        {"foreign.sh", "owned neither by root nor by the user running this program"},
    };
    for (const row& r : rows) {
        if (!root && std::string(r.name) == "foreign.sh") continue;
        SCOPED_TRACE(r.name);
        o.clear();
        subscript s(flags, list({r.name}), list({"exit-on-error"}));
        // exit-on-error turns each refusal into exit_this_process with exit code 1, the same
        // result as for a missing file.
        EXPECT_EQ(static_cast<int>(s.run()), subscript::exit_this_process);
        EXPECT_EQ(s.get_exitcode(), 1);
        EXPECT_TRUE(o.has(r.reason)) << o.text();
        EXPECT_FALSE(executed());
        // Every one of these scripts echoes a ran- line, so none of them may have started.
        EXPECT_FALSE(o.has("ran-"));
    }
}

TEST_F(hooks, ALinkRunsAsThePathFoundWhereverItLeads) {
    script(first + "/real.sh", "echo ran-real \"$0\"");
    script(path("elsewhere/outside.sh"), "echo ran-outside \"$0\"");
    symlink("real.sh", (first + "/alias.sh").c_str());
    symlink(path("elsewhere/outside.sh").c_str(), (first + "/linked-out.sh").c_str());
    // first is base/sys/scripts, so ../../elsewhere from there reaches base/elsewhere.
    symlink("../../elsewhere/outside.sh", (first + "/relative-out.sh").c_str());
    // second is base/scripts, so a single step up reaches elsewhere.
    symlink("../elsewhere/outside.sh", (second + "/parent-out.sh").c_str());
    struct row {
        const char* name;
        std::string found;
        const char* ran;
    } rows[] = {
        {"alias.sh", first + "/alias.sh", "ran-real "},
        {"linked-out.sh", first + "/linked-out.sh", "ran-outside "},
        {"relative-out.sh", first + "/relative-out.sh", "ran-outside "},
        {"parent-out.sh", second + "/parent-out.sh", "ran-outside "},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        o.clear();
        EXPECT_EQ(runat(list({r.name}), list({"exit-on-error"})), subscript::none);
        // $0 is the path found in the script directory, not the link's target, so the script sees
        // the link's own name.
        EXPECT_TRUE(o.has(r.ran + r.found)) << o.text();
        EXPECT_TRUE(o.has("<5916>: Executing no-script-text-description '" + r.found + "'")) << o.text();
    }
}

TEST_F(hooks, ShellControlCharactersRefuseTheRunWhateverTheClauses) {
    script(first + "/s.sh", "echo ran");
    struct row {
        stringlist args;
        char found;
    } rows[] = {
        {list({"s.sh", "a;b"}), ';'},
        {list({"s.sh", ">out"}), '>'},
        {list({"s.sh", "x&y;z"}), '&'},  // the first of "|&;<>" found
        {list({"s.sh", "p|q", "<in"}), '|'},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.found);
        o.clear();
        // The refusal outranks both exit-on-error and skip-on-error: the run returns none without
        // starting the script.
        EXPECT_EQ(runat(r.args, list({"exit-on-error", "skip-on-error"})), subscript::none);
        EXPECT_TRUE(o.has(std::string("Illegal script invocation syntax: found ") + r.found +
                          ": characters |&;<> are not allowed."))
            << o.text();
        EXPECT_FALSE(executed());
    }
}

// ---- running ------------------------------------------------------------------------------

TEST_F(hooks, TheScriptsEnvironment) {
    // ${PATH:+set} prints set only when PATH is set and not empty, so the check needs no knowledge
    // of PATH's value.
    script(first + "/env.sh",
           "echo \"desc=[$PLENOR_SCRIPT_DESCRIPTION] var=[$PLENOR_VARDIR] bin=[$PLENOR_BINDIR]"
           " sys=[$PLENOR_SYSDIR] A=[$A] job=[$PLENOR_WORKORDER_TYPE] path=[${PATH:+set}]\"");
    assoc job;
    job.enter(ustring("PLENOR_WORKORDER_TYPE"), ustring("snapup"));
    // The job's PLENOR_SYSDIR and the clause's PLENOR_VARDIR both give way to the flags' values.
    // The job's own variable and the clause's A pass through, and LD_PRELOAD is refused.
    job.enter(ustring("PLENOR_SYSDIR"), ustring("from-the-job"));
    EXPECT_EQ(runat(list({"env.sh"}),
                    list({"desc=env-test", "env=A=b=c", "env=PLENOR_VARDIR=from-a-clause", "env=LD_PRELOAD=x.so"}),
                    job),
              subscript::none);
    const std::string expected = "desc=[env-test] var=[" + path("var") + "] bin=[" + path("bin") +
                                 "] sys=[" + sysdir + "] A=[b=c] job=[snapup] path=[set]";
    EXPECT_TRUE(o.has(expected)) << o.text();
}

TEST_F(hooks, StandardErrorIsLoggedBeforeStandardOutput) {
    script(first + "/both.sh", "echo to-out; echo to-err >&2; exit 4");
    subscript s(flags, list({"both.sh"}), list({"desc=pair"}));
    // Exit code 4 with no exit or skip clause still gives none; only get_exitcode records the
    // failure.
    EXPECT_EQ(static_cast<int>(s.run()), subscript::none);
    EXPECT_EQ(s.get_exitcode(), 4);
    const std::string t = o.text();
    // between removes the doubled line ends, so each block holds exactly the script's single line.
    EXPECT_EQ(between(t, "<6033>: Begin STDERR from pair:\n", "pnoracle Info <6034>: End of STDERR"), "to-err\n") << t;
    EXPECT_EQ(between(t, "<6031>: Begin STDOUT from pair:\n", "pnoracle Info <6032>: End of STDOUT"), "to-out\n") << t;
    // The stderr block comes before the stdout block, and stdout ends before the Back line.
    EXPECT_LT(t.find("<6033>: "), t.find("<6031>: "));
    EXPECT_LT(t.find("<6032>: "), t.find("<5917>: Back from pair, exit code 4"));
}

TEST_F(hooks, WithBothPipesOffNothingIsLoggedBetween) {
    script(first + "/loud.sh", "echo a-line; echo b-line >&2");
    EXPECT_EQ(runat(list({"loud.sh"}), list({"desc=loud", "create-stdout-pipe=no", "create-stderr-pipe=no"})),
              subscript::none);
    const std::string t = o.text();
    // With neither pipe made, nothing lands between the Executing and Back lines.
    const std::string executing = "<5916>: Executing loud '" + first + "/loud.sh'\n";
    EXPECT_EQ(between(t, executing, "pnoracle Info <5917>: Back from loud"), "") << t;
}

TEST_F(hooks, TimeOutKillsTheScript) {
    tracecapture trace;
    // exec leaves sleep as the script's own process rather than as a child of the shell.
    script(first + "/slow.sh", "exec sleep 300");
    const auto t0 = std::chrono::steady_clock::now();
    subscript s(flags, list({"slow.sh"}), list({"desc=slow", "timeout-seconds=1", "skip-on-error"}));
    // skip-on-error turns the time-out into skip_next_target. The elapsed-time check only needs to
    // be well short of the 300-second sleep.
    EXPECT_EQ(static_cast<int>(s.run()), subscript::skip_next_target);
    // Far from the script's end, however busy the machine.
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(secs, 100.0);
    // After a time-out, the exit code is 180, and no <5917> Back line is logged.
    EXPECT_EQ(s.get_exitcode(), 180);
    EXPECT_TRUE(o.has("<7060>: Timeout on script slow")) << o.text();
    EXPECT_FALSE(o.has("<5917>: "));
    EXPECT_TRUE(trace.has("subscript::spawn_and_process killing script subprocess"));
    EXPECT_TRUE(trace.has("subscript::spawn_and_process kill issued"));
}

TEST_F(hooks, TimeOutZeroWaitsWithoutLimit) {
    script(first + "/short.sh", "sleep 1; exit 3");
    // A timeout of 0 sets no limit, so the one-second script finishes and its code 3 comes back.
    subscript s(flags, list({"short.sh"}), list({"desc=short", "timeout-seconds=0"}));
    EXPECT_EQ(static_cast<int>(s.run()), subscript::none);
    EXPECT_EQ(s.get_exitcode(), 3);
    EXPECT_TRUE(o.has("<5917>: Back from short, exit code 3")) << o.text();
}

TEST_F(hooks, ActionsAfterAFailure) {
    script(first + "/fails.sh", "exit 9");
    script(first + "/works.sh", "exit 0");
    struct row {
        const char* name;
        stringlist clauses;
        int action;
    } rows[] = {
        {"fails.sh", list({}), subscript::none},
        {"fails.sh", list({"skip-on-error"}), subscript::skip_next_target},
        {"fails.sh", list({"exit-on-error"}), subscript::exit_this_process},
        {"fails.sh", list({"exit-on-error", "skip-on-error"}), subscript::exit_this_process},
        {"works.sh", list({"exit-on-error", "skip-on-error"}), subscript::none},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.name) + " " + str(r.clauses.image(' ', 9)));
        EXPECT_EQ(runat(list({r.name}), r.clauses), r.action);
    }
    // An empty argument list gives no script to run, so even exit-on-error returns none.
    EXPECT_EQ(runat(stringlist(), list({"exit-on-error"})), subscript::none);
}

TEST_F(hooks, AHookFromTheOptions) {
    script(first + "/args.sh", "echo \"count=$# [$1] [$2]\"");
    dbplugin_config_flags options;
    options.exit_on_error = false;
    // The option text names the script and two comma-separated arguments. The quotes keep a b
    // whole, which gives $# of 2.
    ASSERT_TRUE(options.parse(ustring("--run-at-start=args.sh, arg1, 'a b'"), ustring(), false));
    // Copies the fixture's sysdir so that lookup finds args.sh in first.
    options.sysdir = flags.sysdir;
    EXPECT_EQ(subscript::runat(options, assoc(), options.run_at_start, options.run_at_start_clauses,
                               ustring("pnoracle"), true),
              subscript::none);
    EXPECT_TRUE(o.has("count=2 [arg1] [a b]")) << o.text();
    // The Back line names run-at-start even though no desc clause was given.
    EXPECT_TRUE(o.has("<5917>: Back from run-at-start, exit code 0")) << o.text();
}

// ---- the earlier runners ------------------------------------------------------------------

TEST_F(hooks, EarlierRunners) {
    arglist a;
    a.preformated(ustring("/bin/sh"));
    a.preformated(ustring("-c"));
    a.preformated(ustring("echo o-line; echo e-line >&2; exit 2"));
    // run_command returns the command's exit code, here 2, and logs the message given as its last
    // argument.
    EXPECT_EQ(subscript::run_command(a, assoc(), false, ustring("cmd"), ustring("running cmd")), 2);
    const std::string t = o.text();
    EXPECT_TRUE(o.has("running cmd\n"));
    EXPECT_EQ(between(t, "<6031>: Begin STDOUT from cmd:\n", "pnoracle Info <6032>"), "o-line\n") << t;
    EXPECT_EQ(between(t, "<6033>: Begin STDERR from cmd:\n", "pnoracle Info <6034>"), "e-line\n") << t;
    // Unlike a hook run, run_command logs the Back line before the stdout block.
    EXPECT_LT(t.find("<5917>: Back from cmd, exit code 2"), t.find("<6031>: "));

    arglist b;
    b.preformated(ustring("/bin/sh"));
    b.preformated(ustring("-c"));
    b.preformated(ustring("exit 5"));
    // run_command_nopipes also returns the command's own exit code.
    EXPECT_EQ(subscript::run_command_nopipes(b, assoc(), false, 10, ustring("nop"), ustring("m")), 5);
}

// ---- ending the process -------------------------------------------------------------------

// Each runs in a child of its own, whose directory holds the installation:
// the hook ends the process, and what the child made goes with its
// directory.
class hookschild : public hooks {
protected:
    void SetUp() override {
        char cwd[4096];
        // In the child, marked by PN_TEST_CHILD, base becomes the working directory, so the
        // installation lands in the child's own directory. Elsewhere, SetUp makes a scratch
        // directory.
        if (getenv("PN_TEST_CHILD") != nullptr && getcwd(cwd, sizeof cwd) != nullptr) base = cwd;
        hooks::SetUp();
    }
};

TEST_F(hookschild, OldRunatDirectoryPart) {
    PN_CHILD_ONLY();
    // A name with a directory part makes old_runat end the process, so reaching the next line is a
    // failure.
    subscript::old_runat(flags, assoc(), list({"sub/x.sh"}), list({"desc=dirpart"}), true, ustring("pnoracle"));
    ADD_FAILURE() << "still running";
}

TEST_F(hookschild, RunatEndsWithTheScriptsStatus) {
    PN_CHILD_ONLY();
    script(first + "/seven.sh", "exit 7");
    // false as the last argument lets runat end the process, and exit-on-error makes the ending
    // status the script's 7.
    subscript::runat(flags, assoc(), list({"seven.sh"}), list({"desc=seven", "exit-on-error"}), ustring("pnoracle"),
                     false);
    ADD_FAILURE() << "still running";
}

TEST_F(hookschild, OldRunatReturnsWhenTheClauseSaysNo) {
    PN_CHILD_ONLY();
    script(first + "/seven.sh", "exit 7");
    // exit-on-error=no lets old_runat return. The file written next is how the parent learns that
    // it did.
    subscript::old_runat(flags, assoc(), list({"seven.sh"}), list({"exit-on-error=no"}), true, ustring("pnoracle"));
    std::ofstream("returned") << "yes";
    exit(0);
}

TEST(SubscriptExit, TheProcessEndsWithTheScriptsResult) {
    struct row {
        const char* test;
        int status;
        const char* message;
    } rows[] = {
        {"OldRunatDirectoryPart", 255, "<7001>: Exiting pnoracle with dirpart script failure -1"},
        {"RunatEndsWithTheScriptsStatus", 7, "<7001>: Exiting pnoracle with seven script failure 7"},
        {"OldRunatReturnsWhenTheClauseSaysNo", 0, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.test);
        // Each row names one hookschild test to run in a child, then checks how the child ended.
        childrun c = runchild(std::string("hookschild.") + r.test);
        ASSERT_TRUE(WIFEXITED(c.status)) << c.err;
        // The directory-part row expects 255: its failure code of -1 reaches the parent as 255,
        // since only the low eight bits of an exit status pass.
        EXPECT_EQ(WEXITSTATUS(c.status), r.status) << c.out << c.err;
        if (*r.message != '\0') {
            EXPECT_NE((c.out + c.err).find(r.message), std::string::npos) << c.out << c.err;
        }
        if (r.status == 0) {
            // Only the row whose call returns writes this file before exiting with 0.
            EXPECT_EQ(c.file("returned"), "yes");
        }
        // The child's directory is removed, taking the installation it made with it.
        removechilddir(c);
    }
}

}  // namespace
