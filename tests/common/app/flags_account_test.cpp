// The account options: completing the account path from the id, the
// enumerated backup-type, app-consistency and seal-state options, the
// plug-in filter, and masked passwords.
#include "common/app/flags_account.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/filetest.h"
#include "support/outcapture.h"

namespace {

// Account flag set that records errors; word() feeds one command-line word through parse.
class accountset : public flags_account {
public:
    accountset() { exit_on_error = false; }
    void error(const ustring& text) override { errors.push_back(text.tostr()); }
    bool word(const std::string& w) { return parse(ustring(w.c_str()), ustring(), false); }
    std::vector<std::string> errors;
};

}  // namespace

// Account and path are filled from the id: "joe@/clients/h1" keeps the path, "joe@dom/clients/h1"
// splits into domain "dom" and account "/clients/h1", "joe@dom" sets --acnt=dom, a bare "joe"
// fails, and an explicit --account wins over the id.
TEST(FlagsAccount, AccountPathFromTheId) {
    struct {
        const char* id;
        const char* account;  // given on the command line, or null
        bool ok;
        const char* path;
        const char* trace;
    } rows[] = {
        {"joe@/clients/h1", nullptr, true, "/clients/h1", "new ID and Account flag values: --id=joe@/clients/h1"},
        {"joe@dom/clients/h1", nullptr, true, "dom/clients/h1", "domain=\"dom\", account=\"/clients/h1\""},
        {"joe@dom", nullptr, true, "dom", "--acnt=dom"},
        {"joe", nullptr, false, "", "verify_required_acnt_flags - missing account flag"},
        {"joe@dom/clients/h1", "/other/acnt", true, "/other/acnt", ""},
    };
    for (const auto& r : rows) {
        accountset f;
        ASSERT_TRUE(f.word(std::string("--id=") + r.id));
        ASSERT_TRUE(f.word("--password=secret"));
        if (r.account != nullptr) {
            ASSERT_TRUE(f.word(std::string("--account=") + r.account));
        }
        bool ok = false;
        // tracedby runs the call and returns the trace text it wrote, which is matched against
        // each row's expected message.
        const std::string trace = tracedby([&] { ok = f.verify_required_acnt_flags(); });
        EXPECT_EQ(ok, r.ok) << r.id;
        EXPECT_STREQ(f.path.tostr(), r.path) << r.id;
        EXPECT_NE(trace.find(r.trace), std::string::npos) << r.id << ": " << trace;
        if (r.ok && r.account == nullptr) {
            // A value completed from the id counts as explicitly set under the name "acnt".
            EXPECT_TRUE(f.isexplicit(ustring("acnt"))) << r.id;
        }
        EXPECT_TRUE(f.errors.empty()) << r.id;
    }
    accountset nopassword;
    nopassword.word("--id=joe@dom");
    // Without a password the check fails even though the id has a domain.
    const std::string trace = tracedby([&] { EXPECT_FALSE(nopassword.verify_required_acnt_flags()); });
    EXPECT_NE(trace.find("missing id or ap flag"), std::string::npos);
}

TEST(FlagsAccount, EnumeratedOptions) {
    struct {
        const char* word;
        bool ok;
        int accountset::*field;
        int value;
        const char* image;
    } rows[] = {
        {"--backup-type=generic", true, &accountset::backuptype, 3, "generic"},
        {"--backup-type=level0_full", true, &accountset::backuptype, 4, "level0_full"},
        {"--backup-type=Incremental", false, &accountset::backuptype, 0, "unknown"},
        {"--app-consistent=APP", true, &accountset::app_consistent, 2, "app"},
        {"--app-consistent=maybe", false, &accountset::app_consistent, 0, "not_available"},
        {"--seal-state=inprogress", true, &accountset::seal_state, 1, "INPROGRESS"},
        {"--seal-state=open", false, &accountset::seal_state, 0, "COMPLETE"},
    };
    for (const auto& r : rows) {
        accountset f;
        f.word(r.word);  // a rejected value is reported through error()
        EXPECT_EQ(f.*(r.field), r.value) << r.word;
        EXPECT_EQ(f.errors.size(), r.ok ? 0u : 1u) << r.word;
    }
    accountset f;
    f.word("--backup-type=Incremental");
    ASSERT_EQ(f.errors.size(), 1u);
    // backup-type matching is case-sensitive, and the message lists the choices inside one pair of
    // quotes.
    EXPECT_EQ(f.errors[0],
              "\"Incremental\" is not a valid backuptype flag.  Choices are \"incremental, differential, level0_full, "
              "incremental_full, differential_full, synthetic_full, co_incremental, co_full, co_incremental_full, "
              "co_incremental_co_full, incremental_co_full\".");
    f.word("--app-consistent=maybe");
    ASSERT_EQ(f.errors.size(), 2u);
    EXPECT_EQ(f.errors[1].find("\"maybe\" is not a valid app-consistent flag.  Choices are \""), 0u);
}

TEST(FlagsAccount, PluginFilter) {
    struct {
        std::vector<std::string> words;
        bool ok;
        const char* message;
    } rows[] = {
        {{}, true, nullptr},
        {{"--pluginid-list=1001,1002"}, true, nullptr},
        {{"--excludepluginids=1001"}, true, nullptr},
        {{"--pluginid-list=1001", "--exclude-pluginid-list=abc"}, false,
         "<8471>You may specify either exclude-pluginid-list or pluginid-list, but not both."},
        {{"--pluginid-list=1001,abc"}, false, "<7834>Plugin-id code list must be decimal values. (Error in: \"abc\""},
    };
    for (const auto& r : rows) {
        accountset f;
        for (const auto& w : r.words) ASSERT_TRUE(f.word(w)) << w;
        outcapture out;
        pluginidlist list;
        bool ok = false;
        tracedby([&] { ok = f.parse_pluginid_flags(list); });
        EXPECT_EQ(ok, r.ok) << (r.words.empty() ? "" : r.words[0]);
        if (r.message != nullptr) {
            EXPECT_TRUE(out.has(r.message)) << out.text();
        }
    }
    accountset f;
    f.word("--excludepluginids=1001");
    pluginidlist list;
    ASSERT_TRUE(f.parse_pluginid_flags(list));
    // excludepluginids fills the exclusion list, so only 1001 is excluded.
    EXPECT_TRUE(list.is_excluded(1001));
    EXPECT_FALSE(list.is_excluded(1002));
}

TEST(FlagsAccount, PasswordsAreMasked) {
    // Each alias stores into ap; the listing names the password options but shows neither secret.
    for (const char* alias : {"password", "ap", "pswd"}) {
        accountset f;
        ASSERT_TRUE(f.word(std::string("--") + alias + "=hunter2"));
        ASSERT_TRUE(f.word("--catalog-password=s3cret"));
        EXPECT_STREQ(f.ap.tostr(), "hunter2");
        EXPECT_STREQ(f.catalog_password.tostr(), "s3cret");
        fileref listing;
        listing.initlist(0, true);
        f.printflags(listing);
        ustring text;
        listing.getdata(text);
        const std::string shown(text.tostr(), static_cast<size_t>(text.bytelength()));
        EXPECT_NE(shown.find("password"), std::string::npos) << alias;
        EXPECT_EQ(shown.find("hunter2"), std::string::npos) << alias;
        EXPECT_EQ(shown.find("s3cret"), std::string::npos) << alias;
        // is_password accepts the bare aliases and also a name with leading dashes.
        EXPECT_TRUE(hiddenstringflag::is_password(ustring(alias))) << alias;
    }
    EXPECT_TRUE(hiddenstringflag::is_password(ustring("--catalog-password")));
}

TEST(FlagsAccount, Defaults) {
    accountset f;
    EXPECT_EQ(f.expires, 0u);
    EXPECT_EQ(f.backuptype, 0);
    EXPECT_EQ(f.acntver, 0);
    EXPECT_TRUE(f.retentiontype.isempty());
    ASSERT_TRUE(f.word("--expires=5"));
    EXPECT_EQ(f.expires, 5u);
    // The comma-separated value becomes two entries.
    ASSERT_TRUE(f.word("--retentiontype=daily,weekly"));
    EXPECT_EQ(f.retentiontype.size(), 2);
    ASSERT_TRUE(f.word("--acntver=3"));
    EXPECT_EQ(f.acntver, 3);
    EXPECT_TRUE(f.errors.empty());
}
