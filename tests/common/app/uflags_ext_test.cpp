// Per-tool option support: the facts of each option, the supported lists
// per tool, and the help grouped by operation.
#include "common/app/uflags_ext.h"

#include <gtest/gtest.h>

#include <string>

#include "common/app/uapp.h"

namespace {

// Registers options with operation masks and tool sets through uflags_ext::enter. The last option
// uses the two-argument enter and so gets no facts. Errors and help must not exit, so the tests
// keep running.
class toolflags : public uflags_ext {
public:
    toolflags() {
        exit_on_error = false;
        exit_on_help = false;
        enter(new stringflag(operation, "operation", "Operation.", 0, ustring()), ustring(), flaginfo::common,
              uapp::tool_all);
        enter(new intflag(everywhere, "everywhere", "For every tool.", 0, 0, 0, 0), ustring(),
              flaginfo::common | flaginfo::restore, uapp::tool_all);
        enter(new intflag(oracle, "oracleonly", "For the plug-in.", 0, 0, 0, 0), ustring(), flaginfo::backup,
              uapp::tool_pnoracle);
        enter(new intflag(logs, "logs", "Logging.", 0, 0, 0, 0), ustring(), flaginfo::logging, uapp::tool_pnoracle);
        // Level 15 keeps this option out of the default help listing.
        enter(new intflag(deep, "deep", "Extended.", 15, 0, 0, 0), ustring(), flaginfo::restore, uapp::tool_all);
        enter(new intflag(bare, "nofacts", "No facts.", 0, 0, 0, 0), ustring());
    }

    std::string help(bool check) {
        testing::internal::CaptureStdout();
        print_help(check);
        return testing::internal::GetCapturedStdout();
    }

    // Returns null when the name is not registered, as after remove.
    baseflag* flag(const char* name) {
        baseflagp f;
        table.find(ustring(name), f);
        return f.getimpl();
    }

    ustring operation;
    int everywhere = 0, oracle = 0, logs = 0, deep = 0, bare = 0;
};

std::vector<std::string> names(const std::vector<baseflag*>& list) {
    std::vector<std::string> res;
    for (const baseflag* f : list) res.push_back(f->name.tostr());
    return res;
}

int count(const std::string& text, const std::string& part) {
    int n = 0;
    // The search resumes one character after each hit, so overlapping matches are counted too.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(UFlagsExt, SupportedListsPerTool) {
    toolflags f;
    using v = std::vector<std::string>;
    // The names come back sorted. Options registered for tool_all are included along with the
    // tool's own.
    EXPECT_EQ(names(f.get_supported_flags(uapp::tool_pnoracle)),
              v({"deep", "everywhere", "logs", "operation", "oracleonly"}));
    // A fresh set, so the calls on f cannot affect what follows.
    toolflags g;
    EXPECT_EQ(names(g.get_supported_flags(uapp::tool_pnagent)), v({"deep", "everywhere", "operation"}));
    // Appended, not replaced.
    EXPECT_EQ(g.get_supported_flags(uapp::tool_pnagent).size(), 6u);

    EXPECT_EQ(f.get_flag_operation_mask(f.flag("everywhere")), flaginfo::common | flaginfo::restore);
    EXPECT_EQ(f.get_flag_operation_mask(f.flag("nofacts")), 0);
    // An option without facts supports no tool, and a tool cannot be added to it.
    EXPECT_FALSE(f.does_flag_support_tool(f.flag("nofacts"), uapp::tool_all));
    EXPECT_FALSE(f.does_flag_support_tool(f.flag("oracleonly"), uapp::tool_pnagent));
    EXPECT_FALSE(f.add_tool_to_flag(f.flag("nofacts"), uapp::tool_pnagent));
    EXPECT_TRUE(f.add_tool_to_flag(f.flag("oracleonly"), uapp::tool_pnagent));
    EXPECT_TRUE(f.does_flag_support_tool(f.flag("oracleonly"), uapp::tool_pnagent));

    // Facts by name: exact or a unique prefix; an unknown name adds nothing.
    f.enter(ustring("nofa"), flaginfo::account, uapp::tool_pntar);
    // The facts entry made through "nofa" reaches nofacts because a unique prefix resolves to the
    // full name; "missing" matches nothing and creates no entry.
    EXPECT_EQ(f.get_flag_operation_mask(f.flag("nofacts")), flaginfo::account);
    f.enter(ustring("missing"), flaginfo::account, uapp::tool_pntar);
    EXPECT_EQ(f.flag_info_table->defined(ustring("missing")), false);

    EXPECT_FALSE(f.isexplicit(ustring("logs")));
    EXPECT_TRUE(f.make_flag_explicit(ustring("logs")));
    EXPECT_TRUE(f.isexplicit(ustring("logs")));
    EXPECT_FALSE(f.make_flag_explicit(ustring("nothing")));

    // remove drops the option from the table and its facts entry too.
    EXPECT_TRUE(f.remove(ustring("logs")));
    EXPECT_EQ(f.flag("logs"), nullptr);
    EXPECT_FALSE(f.flag_info_table->defined(ustring("logs")));
}

TEST(UFlagsExt, FlagInfoToolList) {
    flaginfo none(flaginfo::common, uapp::tool_pntar);
    // The constructor puts its tool in the list; after clearing, no tool is supported.
    none.flag_supported_tools.clear();
    EXPECT_FALSE(none.is_tool_supported(uapp::tool_pntar));
    flaginfo some(flaginfo::common, uapp::tool_pntar);
    some.add_supported_tool(uapp::tool_pntar);
    // Adding a tool already listed stores it again, so the list grows to 2.
    EXPECT_EQ(some.flag_supported_tools.size(), 2u);
    EXPECT_FALSE(some.is_tool_supported(uapp::tool_pnoracle));
    // tool_all in the list makes every tool supported.
    some.add_supported_tool(uapp::tool_all);
    EXPECT_TRUE(some.is_tool_supported(uapp::tool_pnoracle));
}

TEST(UFlagsExt, HelpGroupedByOperation) {
    toolflags f;
    f.get_supported_flags(uapp::tool_pnoracle);
    const std::string all = f.help(false);
    // rfind with position 0 can only match at the start, so comparing with 0 tests that the text
    // begins with the usage line.
    EXPECT_EQ(all.rfind("\nUsage:  --operation=<browse|backup|restore> [Options]\n\nOperation Types:\n\n"
                        "\tbrowse   \tShow content for backup\n",
                        0),
              0u)
        << all;
    // Generic lines first, an empty line, then the tool's own.
    EXPECT_NE(all.find("\nCommon options:\n   \t--everywhere=N            For every tool."), std::string::npos) << all;
    // Sections with no options for this tool still print, with "None".
    EXPECT_NE(all.find("\nLogging options:\n   \t--logs=N"), std::string::npos) << all;
    EXPECT_NE(all.find("\nAccount options:\nNone\n"), std::string::npos);
    EXPECT_NE(all.find("\nBrowse options [for --operation=browse]:\nNone\n"), std::string::npos);
    EXPECT_NE(all.find("\nBackup options [for --operation=backup]:\n   \t--oracleonly=N"), std::string::npos);
    // Level 15 is above the default listing level.
    EXPECT_EQ(all.find("--deep"), std::string::npos);
    EXPECT_NE(all.find("\nUse --help --operation=<browse|backup|restore> for operation specific help.\n\n"),
              std::string::npos);

    // The operation value is matched regardless of case. help(true) then prints only that
    // operation's usage and sections. everywhere, which has the restore bit, appears under
    // Restore.
    f.parse(ustring("--operation=Restore"), ustring(), true);
    const std::string restore = f.help(true);
    EXPECT_EQ(restore.rfind("\nUsage:  --operation=restore --id=<username> --password=<password> --server=<address> "
                            "--acnt=<machine> --labelnum=<Backup label number> [Options] [Restore targets]\n",
                            0),
              0u)
        << restore;
    EXPECT_EQ(restore.find("Browse options"), std::string::npos);
    EXPECT_EQ(restore.find("Backup options"), std::string::npos);
    EXPECT_NE(restore.find("\nRestore options [for --operation=restore]:\n   \t--everywhere=N"), std::string::npos);

    // An unknown operation prints a note first and then the full help, with each section appearing
    // once.
    f.parse(ustring("--operation=dance"), ustring(), true);
    const std::string unknown = f.help(true);
    EXPECT_EQ(unknown.rfind("\nUnknown operation type.\n\nUsage:  --operation=<browse|backup|restore> [Options]\n", 0),
              0u)
        << unknown;
    EXPECT_EQ(count(unknown, "Common options:"), 1);
    EXPECT_EQ(count(unknown, "Browse options"), 1);
}

void helpandexit() {
    toolflags f;
    f.exit_on_help = true;
    f.print_help(false);
}

TEST(UFlagsExtDeathTest, HelpEndsTheProcess) {
    // With exit_on_help set, printing help ends the process with 152.
    EXPECT_EXIT(helpandexit(), testing::ExitedWithCode(152), "");
}
