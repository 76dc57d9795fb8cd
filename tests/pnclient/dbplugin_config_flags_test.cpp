// Database plug-in options: hook and clauses lists with their defaults,
// aliases and replacement on each setting, the downgrade list handed to
// the trace log, and the transport defaults.
#include "pnclient/dbplugin_config_flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log/debug.h"
#include "support/tracelog.h"
#include "support/ustring_text.h"

namespace {

// Checks the database plug-in option set through a subclass that keeps errors instead of leaving,
// feeding it one option word at a time or a whole option string. The hooks table pairs each hook's
// option name with member pointers to its list and its clauses list, so the default and alias
// tests run the same checks over every hook in it. Each test builds a fresh option set, because
// hook settings replace earlier ones while the downgrade list keeps growing.
class testset : public dbplugin_config_flags {
public:
    // Cleared so a parse error reaches error() below and is kept in errors rather than ending the
    // run.
    testset() { exit_on_error = false; }
    void error(const ustring& text) override { errors.push_back(str(text)); }
    // Hands the whole "--name=value" word to parse as its first argument, with an empty second
    // argument, and returns parse's own verdict.
    bool word(const std::string& w) { return parse(ustring(w.c_str()), ustring(), false); }
    std::vector<std::string> errors;
};

// Copies a stringlist into a std::vector so gtest can compare and print it; the int index is cast
// to size_t for operator[].
std::vector<std::string> items(const stringlist& l) {
    std::vector<std::string> out;
    for (int i = 0; i < l.size(); ++i) out.push_back(str(l[static_cast<size_t>(i)]));
    return out;
}

using strings = std::vector<std::string>;

struct hook {
    const char* name;
    stringlist dbplugin_config_flags::*list;
    stringlist dbplugin_config_flags::*clauses;
};

const hook hooks[] = {
    {"run-at-start", &dbplugin_config_flags::run_at_start, &dbplugin_config_flags::run_at_start_clauses},
    {"run-before-instance", &dbplugin_config_flags::run_before_instance,
     &dbplugin_config_flags::run_before_instance_clauses},
    {"run-before-database", &dbplugin_config_flags::run_before_database,
     &dbplugin_config_flags::run_before_database_clauses},
    {"run-after-database", &dbplugin_config_flags::run_after_database,
     &dbplugin_config_flags::run_after_database_clauses},
    {"run-after-instance", &dbplugin_config_flags::run_after_instance,
     &dbplugin_config_flags::run_after_instance_clauses},
    {"run-at-end-for-each-database", &dbplugin_config_flags::run_at_end_for_each_database,
     &dbplugin_config_flags::run_at_end_for_each_database_clauses},
    {"run-at-end", &dbplugin_config_flags::run_at_end, &dbplugin_config_flags::run_at_end_clauses},
};

// Turns "run-at-start" into "run_at_start", the alias spelling that each option is also expected
// to accept.
std::string underscored(std::string s) {
    for (char& c : s)
        if (c == '-') c = '_';
    return s;
}

}  // namespace

TEST(DbpluginConfigFlags, DefaultsAndTransportEncryption) {
    testset f;
    for (const hook& h : hooks) {
        SCOPED_TRACE(h.name);
        EXPECT_TRUE(items(f.*h.list).empty());
        // Every clauses list starts with exactly one entry, "desc=" plus the hook name, for
        // example "desc=run-at-end".
        EXPECT_EQ(items(f.*h.clauses), strings{std::string("desc=") + h.name});
    }
    EXPECT_TRUE(items(f.ignoreerrors).empty());
    EXPECT_EQ(str(f.encrypt), "tls");
    EXPECT_EQ(str(f.encrypt_strength), "high");
    EXPECT_TRUE(f.errors.empty());
}

TEST(DbpluginConfigFlags, EachHookAndClausesOptionByNameAndAlias) {
    for (const hook& h : hooks) {
        for (bool alias : {false, true}) {
            SCOPED_TRACE(std::string(h.name) + (alias ? " alias" : ""));
            testset f;
            const std::string name = std::string(h.name);
            const std::string clauses = name + "-clauses";
            // The value "s.sh, -v" is split at the comma and the space after it is dropped, giving
            // the two items checked below.
            ASSERT_TRUE(f.word("--" + (alias ? underscored(name) : name) + "=s.sh, -v"));
            ASSERT_TRUE(f.word("--" + (alias ? underscored(clauses) : clauses) + "=timeout-seconds=60"));
            EXPECT_EQ(items(f.*h.list), (strings{"s.sh", "-v"}));
            // The clauses setting lands after the default desc entry instead of replacing it.
            EXPECT_EQ(items(f.*h.clauses), (strings{std::string("desc=") + h.name, "timeout-seconds=60"}));
            EXPECT_TRUE(f.errors.empty());
        }
    }
}

TEST(DbpluginConfigFlags, ALaterSettingReplacesTheEarlierOne) {
    testset f;
    // The double quotes keep "a b" as one item and are themselves removed.
    ASSERT_TRUE(f.word("--run-at-end=first.sh,--opt,\"a b\""));
    EXPECT_EQ(items(f.run_at_end), (strings{"first.sh", "--opt", "a b"}));
    // A second setting, here through the underscore alias, replaces the whole list; the single
    // quotes keep "x,y" as one item instead of splitting it at its comma.
    ASSERT_TRUE(f.word("--run_at_end=second.sh, 'x,y'"));
    EXPECT_EQ(items(f.run_at_end), (strings{"second.sh", "x,y"}));

    ASSERT_TRUE(f.word("--run-before-database-clauses=timeout-seconds=60"));
    ASSERT_TRUE(f.word("--run-before-database-clauses=exit-on-error"));
    // For clauses the desc entry survives a later setting while the earlier timeout-seconds=60 is
    // replaced by exit-on-error.
    EXPECT_EQ(items(f.run_before_database_clauses), (strings{"desc=run-before-database", "exit-on-error"}));
}

TEST(DbpluginConfigFlags, HooksFromOtherOptionSources) {
    testset f;
    // Both options arrive in one space-separated string and take effect just as they do word by
    // word.
    ASSERT_TRUE(f.parsestring(ustring("--run-at-start=a.sh --run-after-instance-clauses=exit-on-error"), ' '));
    EXPECT_EQ(items(f.run_at_start), strings{"a.sh"});
    EXPECT_EQ(items(f.run_after_instance_clauses), (strings{"desc=run-after-instance", "exit-on-error"}));
}

TEST(DbpluginConfigFlags, DowngradeErrorCodesAccumulateIntoTheTraceLog) {
    // Built before any option is parsed and kept for the whole test, while the find_ignerr_code
    // lookups run through DB.
    owntracelog log("dbplugin", false, false);
    testset f;
    ASSERT_TRUE(f.word("--downgrade-error-codes=5001,5002"));
    EXPECT_EQ(items(f.ignoreerrors), (strings{"5001", "5002"}));
    for (int code : {5001, 5002}) {
        int c = code;
        EXPECT_TRUE(DB->find_ignerr_code(c)) << code;
    }
    int other = 5003;
    EXPECT_FALSE(DB->find_ignerr_code(other));
    // Unlike the hook lists, a later downgrade setting adds to the earlier codes: 5001,5002 and
    // then 5003 leave three.
    ASSERT_TRUE(f.word("--downgrade-error-codes=5003"));
    EXPECT_EQ(items(f.ignoreerrors), (strings{"5001", "5002", "5003"}));
    EXPECT_TRUE(DB->find_ignerr_code(other));
}

TEST(DbpluginConfigFlags, HelpLevelsAndAliasText) {
    testset f;
    struct row {
        const char* name;
        int helplevel;
        const char* alias;
    };
    const row rows[] = {
        {"run-at-start", 2, ", --run_at_start"},
        {"run-at-end-for-each-database-clauses", 2, ", --run_at_end_for_each_database_clauses"},
        {"downgrade-error-codes", 13, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        int matches = 0;
        // lookup reports through matches how many options the name matched; the test needs exactly
        // one before it reads opt.
        baseflagp opt = f.table.lookup(ustring(r.name), matches);
        ASSERT_EQ(matches, 1);
        EXPECT_EQ(opt->helplevel, r.helplevel);
        // The alias text carries its leading ", --", and the downgrade option has no alias at all.
        EXPECT_EQ(str(opt->alias), r.alias);
        EXPECT_EQ(str(opt->typeimage()), "stringlist");
    }
}
