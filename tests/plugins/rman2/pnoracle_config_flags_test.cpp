// The Oracle plug-in's options: the table against what is registered, value
// checks and aliases, setupflags' sources and fixed rules, the job-time
// re-read of the tool's flag file and the agent's port for the ad-hoc mode.
#include "rman2/pnoracle_config_flags.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "common/log/debug.h"
#include "support/envscope.h"
#include "support/scratchdir.h"
#include "support/ustring_text.h"

namespace {

using K = pnoracle_option;

// Runs the real option set with errors kept rather than acted on. With exit_on_error cleared and
// error overridden, each complaint lands in errors as text, in order, so the tests can compare it
// word for word.
class testset : public pnoracle_config_flags {
public:
    testset() { exit_on_error = false; }
    void error(const ustring& text) override { errors.push_back(str(text)); }
    // Feeds one command-line word through parse with an empty second value and false, the path a
    // single argument takes. The result is read back from the fields and from errors.
    bool word(const std::string& w) { return parse(ustring(w.c_str()), ustring(), false); }
    // setupflags over the words, program name first.
    void setup(std::vector<std::string> words) {
        // The program name must go in before any pointer is taken, since insert can move the
        // strings and leave earlier pointers dangling. The by-value words outlives setupflags, so
        // the pointers stay valid for the whole call.
        words.insert(words.begin(), "pnoracle");
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(&w[0]);
        argv.push_back(nullptr);
        // argc counts the program name but not the closing null, so setup({"--ignoreconfig"})
        // passes 2.
        setupflags(uapp::tool_pnoracle, static_cast<int>(words.size()), argv.data());
    }
    // One entry per call of error, in the order they came.
    std::vector<std::string> errors;
};

// set_defaults turns the process's trace messages off; the tests keep them.
class keepmessages {
public:
    // Saves DB->messages_on at construction and puts it back on destruction. A test that runs
    // setupflags then leaves the process flag as it found it, even when an assertion returns
    // early.
    keepmessages() : was(DB->messages_on) {}
    ~keepmessages() { DB->messages_on = was; }

private:
    bool was;
};

// Sets or unsets an environment variable for one scope.

std::vector<std::string> items(const stringlist& l) {
    std::vector<std::string> out;
    for (int i = 0; i < l.size(); ++i) out.push_back(str(l[static_cast<size_t>(i)]));
    return out;
}

// True only when the registered flag has exactly the class the row's kind calls for. An int row
// must not be a levelflag, and a text row must be neither a hiddenstringflag nor a pathflag, so a
// secret or a path registered as plain text fails the table test.
bool exactclass(const K& row, baseflag* f) {
    switch (row.kind) {
        case K::k_bool:
            return dynamic_cast<boolflag*>(f) != nullptr;
        case K::k_int:
            return dynamic_cast<intflag*>(f) != nullptr && dynamic_cast<levelflag*>(f) == nullptr;
        case K::k_text:
            return dynamic_cast<stringflag*>(f) != nullptr && dynamic_cast<hiddenstringflag*>(f) == nullptr &&
                   dynamic_cast<pathflag*>(f) == nullptr;
        case K::k_masked:
            return dynamic_cast<hiddenstringflag*>(f) != nullptr;
        case K::k_path:
            return dynamic_cast<pathflag*>(f) != nullptr;
        case K::k_list:
            return dynamic_cast<listflag*>(f) != nullptr;
    }
    // Reached only for a kind outside the six listed, which then never matches.
    return false;
}

// The units text expected when a row names none: empty for a switch, N for a number, STRING for a
// list, and NAME for the text, masked and path kinds.
const char* kindunits(K::kindtype kind) {
    switch (kind) {
        case K::k_bool:
            return "";
        case K::k_int:
            return "N";
        case K::k_list:
            return "STRING";
        default:
            return "NAME";
    }
}

}  // namespace

TEST(PnoracleConfigFlags, EveryTableRowIsRegisteredAsWritten) {
    testset f;
    dbplugin_config_flags inherited;
    std::set<std::string> names;
    // The row count is pinned, so adding or dropping an option means changing this number too.
    ASSERT_EQ(pnoracle_config_flags::option_table().count, 93u);
    for (const K& row : pnoracle_config_flags::option_table()) {
        SCOPED_TRACE(row.name);
        // insert's second member is false when the name is already in the set.
        EXPECT_TRUE(names.insert(row.name).second) << "twice in the table";
        int matches = 0;
        // Looking up the full name must give exactly one match; otherwise opt would be an
        // ambiguous or empty result.
        const baseflagp opt = f.table.lookup(ustring(row.name), matches);
        ASSERT_EQ(matches, 1);
        EXPECT_EQ(str(opt->name), row.name);
        EXPECT_TRUE(exactclass(row, opt.getimpl()));
        EXPECT_EQ(str(opt->desc), row.help);
        EXPECT_EQ(opt->helplevel, row.helplevel);
        // A row's own units win, and a null falls back to the kind's text; for example, a k_int
        // row without units expects N.
        EXPECT_EQ(str(opt->units), row.units != nullptr ? row.units : kindunits(row.kind));
        // Construction alone marks no option as set.
        EXPECT_FALSE(opt->setexplicitly);
        // The registered default sits in the field.
        switch (row.kind) {
            case K::k_bool:
                // The row holds a pointer to member, so f.*row.boolfield reads this testset's own
                // field.
                EXPECT_EQ(f.*row.boolfield, row.booldefault);
                break;
            case K::k_int: {
                EXPECT_EQ(f.*row.intfield, row.intdefault);
                auto* i = dynamic_cast<intflag*>(opt.getimpl());
                ASSERT_NE(i, nullptr);
                EXPECT_EQ(i->minval, row.intmin);
                EXPECT_EQ(i->maxval, row.intmax);
                break;
            }
            case K::k_list:
                EXPECT_TRUE(items(f.*row.listfield).empty());
                break;
            default:
                // Covers the text, masked and path kinds, which all keep their value in a ustring
                // field.
                EXPECT_EQ(str(f.*row.textfield), row.textdefault);
        }
        // Each alias reaches the same option and shows in its help.
        std::string aliastext;
        for (const char* alias : row.aliases) {
            // Null entries in the alias array are skipped and add nothing to the help text.
            if (alias == nullptr) continue;
            // Builds the expected alias text: aliases a and b give ", --a, --b", and a row with
            // none expects an empty alias.
            aliastext += std::string(", --") + alias;
            int am = 0;
            EXPECT_EQ(f.table.lookup(ustring(alias), am).getimpl(), opt.getimpl()) << alias;
            EXPECT_EQ(am, 1) << alias;
        }
        EXPECT_EQ(str(opt->alias), aliastext);
        // No name of the plug-in's own hides an inherited option.
        int im = 0;
        // A fresh base option set shows what the plug-in inherits. Only a single exact match with
        // the same name counts as a clash, so a prefix hit alone does not.
        const baseflagp other = inherited.table.lookup(ustring(row.name), im);
        EXPECT_FALSE(im == 1 && other->name.equal(ustring(row.name)));
    }
    // Building the set and all of the lookups must raise no error.
    EXPECT_TRUE(f.errors.empty());
}

TEST(PnoracleConfigFlags, DefaultsAndFieldsOutsideTheTable) {
    testset f;
    // These values come from the constructor, not from table rows, so they are checked one by one.
    EXPECT_EQ(str(f.storageapp_username), "<default>");
    EXPECT_EQ(str(f.channel_format), "%d_%U");
    EXPECT_EQ(f.libobk_timeout, 1);
    EXPECT_EQ(f.wrapupprocesstimeoutsecs, 3600);
    EXPECT_TRUE(f.ntauthentication);
    EXPECT_FALSE(f.browse);
    // Both credential options are secrets.
    int m = 0;
    // forceimage on both password options marks them as secrets; m is overwritten by every lookup.
    EXPECT_TRUE(f.table.lookup(ustring("oracle_password"), m)->forceimage());
    EXPECT_TRUE(f.table.lookup(ustring("rcat_password"), m)->forceimage());
    // Fields that are no option keep their values.
    for (const char* name : {"plugintmpdir", "clearsessionticket", "storagedir", "is_snapup", "adhoclogfile",
                             "aftercanceldelaysecs"}) {
        // Zero matches shows that these names are fields only, so no command-line word can reach
        // them.
        f.table.lookup(ustring(name), m);
        EXPECT_EQ(m, 0) << name;
    }
    EXPECT_TRUE(f.adhoclogfile.isempty());
    EXPECT_EQ(f.aftercanceldelaysecs, 0);
    // The inherited transport defaults stay.
    EXPECT_EQ(str(f.encrypt), "tls");
}

TEST(PnoracleConfigFlags, ValuesAliasesAndErrors) {
    // Each case runs on a fresh testset. Its words are parsed in order, check reads the fields
    // afterwards, and error is the exact text of the single expected complaint, or null for none.
    struct Case {
        const char* name;
        std::vector<const char*> words;
        bool (*check)(const testset&);
        const char* error;  // the one expected error, or null
    } cases[] = {
        {"hex number", {"--no_of_channels=0x10"}, [](const testset& f) { return f.no_of_channels == 16; }, nullptr},
        {"no number", {"--no_of_channels=x"}, [](const testset& f) { return f.no_of_channels == 0; },
         "Value 'x' is not a valid number for 'no_of_channels' flag."},
        {"range low", {"--libobk_timeout=0"}, [](const testset& f) { return f.libobk_timeout == 1; },
         "Value 0 is out of range (1..35791) for 'libobk_timeout' flag."},
        {"range high", {"--libobk_timeout=35792"}, [](const testset& f) { return f.libobk_timeout == 1; },
         "Value 35792 is out of range (1..35791) for 'libobk_timeout' flag."},
        {"range top", {"--libobk_timeout=35791"}, [](const testset& f) { return f.libobk_timeout == 35791; },
         nullptr},
        {"not 32 bits", {"--pit_mode=4294967296"}, [](const testset& f) { return f.pit_mode == 0; },
         "Value 4294967296 for 'pit_mode' flag can't be represented on this computer (-2147483648..2147483647)."},
        {"bad boolean", {"--backup_database=no"}, [](const testset& f) { return f.backup_database; },
         "Invalid boolean value 'no' for 'backup_database' flag"},
        {"boolean in capitals", {"--backup_database=OFF"}, [](const testset& f) { return !f.backup_database; },
         nullptr},
        {"bare switch", {"--browse"}, [](const testset& f) { return f.browse; }, nullptr},
        {"restore-option is ours",
         {"--restore-option=until cancel"},
         [](const testset& f) {
             // The plug-in's own restore-option takes the text as given, while the inherited
             // restoreoption keeps restore_none.
             return str(f.restore_option) == "until cancel" && f.restoreoption == client_config_flags::restore_none;
         },
         nullptr},
        {"oracle_login", {"--oracle_login=scott"}, [](const testset& f) { return str(f.oracle_username) == "scott"; },
         nullptr},
        {"control file alias", {"--only-restore-control-file"},
         [](const testset& f) { return f.only_restore_controlfile; }, nullptr},
        {"list gathers",
         {"--hostlist=a,b", "--hostlist=c"},
         [](const testset& f) { return items(f.hostlist) == std::vector<std::string>{"a", "b", "c"}; },
         nullptr},
        {"path normalised", {"--workorder=a\\\\b//c"}, [](const testset& f) { return str(f.workorderfile) == "a/b/c"; },
         nullptr},
    };
    // Worked numbers from the table: "0x10" reads as hex 16, and 0 and 35792 lie just outside
    // 1..35791 and leave the default 1. 4294967296 is 2^32, past a 32-bit int. "no" is refused as
    // a boolean while "OFF" is accepted. Two hostlist words append, giving a, b, c. The literal
    // becomes a\\b//c at run time and is stored as a/b/c.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testset f;
        for (const char* w : c.words) f.word(w);
        EXPECT_TRUE(c.check(f));
        if (c.error != nullptr) {
            ASSERT_EQ(f.errors.size(), 1u);
            EXPECT_EQ(f.errors[0], c.error);
        } else {
            // The text after << is evaluated only when the expectation fails, that is when errors
            // has an entry, so errors[0] exists then.
            EXPECT_TRUE(f.errors.empty()) << f.errors[0];
        }
    }
}

TEST(PnoracleConfigFlags, ASharedPrefixIsAmbiguous) {
    testset f;
    // --oracle is a prefix of several oracle_ options, so parse reports one error and sets none of
    // them.
    f.word("--oracle=x");
    ASSERT_EQ(f.errors.size(), 1u);
    EXPECT_TRUE(f.oracle_home.isempty());
    EXPECT_TRUE(f.oracle_password.isempty());
    EXPECT_TRUE(f.oracle_server.isempty());
    EXPECT_TRUE(f.oracle_username.isempty());
}

TEST(PnoracleConfigFlags, OwnDefaultsBeatTheEnvironment) {
    keepmessages keep;
    // HFSADDR and HFSPORT are set only for this test. The constructor reads the port, and
    // setupflags replaces both with the plug-in's own defaults.
    envscope addr("HFSADDR", "storage.example");
    envscope port("HFSPORT", "29000");
    {
        testset f;
        EXPECT_EQ(f.hfsport, 29000);  // seen at construction
        // Besides the address and port, setupflags sets verbose to 6 and switches trace messages
        // off; keepmessages undoes the latter afterwards.
        f.setup({"--ignoreconfig"});
        EXPECT_TRUE(f.hfsaddr.isempty());
        EXPECT_EQ(f.hfsport, 27000);
        EXPECT_EQ(f.verbose, 6);
        EXPECT_FALSE(DB->messages_on);
        EXPECT_TRUE(f.errors.empty());
    }
    testset f;
    // Explicit words still beat those defaults, and --server fills hfsaddr.
    f.setup({"--ignoreconfig", "--server=s1", "--hfsport=1234"});
    EXPECT_EQ(str(f.hfsaddr), "s1");
    EXPECT_EQ(f.hfsport, 1234);
}

// vardir gets clientlogs appended unless its last component already is clientlogs, compared
// without case. /a/logs shows that ending in logs is not enough.
TEST(PnoracleConfigFlags, VardirEndsInClientlogs) {
    keepmessages keep;
    const struct {
        const char* given;
        const char* result;
    } cases[] = {
        {"/a/b", "/a/b/clientlogs"},
        {"/a/b/", "/a/b/clientlogs/"},  // the path keeps its closing separator
        {"/a/clientlogs", "/a/clientlogs"},
        {"/a/ClientLogs", "/a/ClientLogs"},
        {"/a/logs", "/a/logs/clientlogs"},
    };
    for (const auto& c : cases) {
        testset f;
        f.setup({"--ignoreconfig", std::string("--vardir=") + c.given});
        EXPECT_EQ(str(f.vardir), c.result) << c.given;
    }
}

// verbose drops to 0 only when a taskid is given, numeric or not, and the operation is restore in
// any case. A backup, or a restore without a taskid, keeps 2.
TEST(PnoracleConfigFlags, AdhocRestoreIsQuiet) {
    keepmessages keep;
    const struct {
        std::vector<std::string> words;
        int verbose;
    } cases[] = {
        {{"--verbose=2"}, 2},
        {{"--verbose=2", "--taskid=17", "--operation=RESTORE"}, 0},
        {{"--verbose=2", "--taskid=x", "--operation=restore"}, 0},
        {{"--verbose=2", "--taskid=17", "--operation=backup"}, 2},
        {{"--verbose=2", "--operation=restore"}, 2},
    };
    for (const auto& c : cases) {
        testset f;
        std::vector<std::string> words = c.words;
        // --ignoreconfig goes first so no flag file on the machine can change verbose.
        words.insert(words.begin(), "--ignoreconfig");
        f.setup(words);
        // words.back() names the failing case.
        EXPECT_EQ(f.verbose, c.verbose) << words.back();
    }
}

TEST(PnoracleConfigFlags, StartupAndJobTimeFlagFiles) {
    keepmessages keep;
    scratchdir d;
    // HOME points into the scratch directory so the user's own .pnoracle is not read.
    envscope home("HOME", d.path("home").c_str());
    mkdir(d.path("home").c_str(), 0700);
    mkdir(d.path("var").c_str(), 0700);
    mkdir(d.path("var/clientlogs").c_str(), 0700);
    // The files share keys, so the results show the order. plenor.cmd gives way to vardir's
    // pnoracle.cmd, which gives way to $HOME/.pnoracle. clientlogs/pnoracle.cmd is not read at
    // startup, as backup_tag stays home.
    d.put("var/plenor.cmd", "--oracle_server=plenor.cmd\n--codepage=UTF8\n");
    d.put("var/pnoracle.cmd", "--oracle_server=pnoracle.cmd\n--backup_tag=startup\n");
    d.put("home/.pnoracle", "--backup_tag=home\n");
    d.put("var/clientlogs/pnoracle.cmd", "--backup_tag=job\n");

    testset f;
    f.setup({"--vardir=" + d.path("var"), "--prefix=cmdline"});
    EXPECT_EQ(str(f.oracle_server), "pnoracle.cmd");
    EXPECT_EQ(str(f.codepage), "UTF8");
    EXPECT_EQ(str(f.backup_tag), "home");
    EXPECT_EQ(str(f.prefix), "cmdline");
    // vardir was given without clientlogs and has it appended.
    EXPECT_EQ(str(f.vardir), d.path("var/clientlogs"));

    // A work order's flag, then the job-time re-read, which beats it.
    f.word("--backup_tag=workorder");
    EXPECT_TRUE(f.read_tool_config_only(uapp::tool_pnoracle));
    EXPECT_EQ(str(f.backup_tag), "job");
    EXPECT_TRUE(f.errors.empty());

    // Version and ignoreconfig read none of the files.
    for (const char* early : {"--version", "--ignoreconfig"}) {
        testset g;
        g.setup({"--vardir=" + d.path("var"), early});
        EXPECT_TRUE(g.oracle_server.isempty()) << early;
        EXPECT_TRUE(g.backup_tag.isempty()) << early;
    }
}

// read_agent_callport looks for pnagent.cmd in the directory above vardir's clientlogs. With no
// file it returns false and leaves ctlcallport alone.
TEST(PnoracleConfigFlags, AgentPortFromTheAgentsFlagFile) {
    scratchdir d;
    mkdir(d.path("var").c_str(), 0700);
    testset f;
    f.vardir = ustring(d.path("var/clientlogs").c_str());
    f.ctlcallport = 4242;
    EXPECT_FALSE(f.read_agent_callport());
    EXPECT_EQ(f.ctlcallport, 4242);

    // Only acport is taken from the agent's file; its hostname is not applied.
    d.put("var/pnagent.cmd", "--acport=29123\n--hostname=agentonly\n");
    EXPECT_TRUE(f.read_agent_callport());
    EXPECT_EQ(f.ctlcallport, 29123);
    // Nothing else of the agent's file reaches the plug-in.
    EXPECT_TRUE(f.hostname.isempty());
    EXPECT_TRUE(f.errors.empty());
}
