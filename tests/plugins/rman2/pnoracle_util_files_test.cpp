// The files of an RMAN run: their names under vardir, the credential files
// (created exclusively, owner-only, given to the Oracle user, never a
// fallback into the command file), the run-as user of Oracle children and
// the removal of the temporary files.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/log/debug.h"
#include "pnclient/pnspawn.h"
#include "plugins/rman2/runflags_scope.h"
#include "rman2/pnoracle_assist.h"
#include "rman2/pnoracle_util.h"
#include "support/outcapture.h"
#include "support/scratchdir.h"
#include "support/tracecapture.h"

namespace {

// The user the credential files go to: another user when the tests run as
// root, else the test's own user (only root may give files away).
std::string runas_user() {
    // Only root may give files away, hence "nobody" under root and the caller's own name
    // otherwise, or "" when the uid has no passwd entry.
    if (geteuid() == 0) return "nobody";
    const passwd* pw = getpwuid(geteuid());
    return pw != nullptr ? pw->pw_name : "";
}

// The lookup is used only for names from runas_user, which are expected to exist.
uid_t uid_of(const std::string& user) { return getpwnam(user.c_str())->pw_uid; }

// Builds a run record with the fixture's vardir, a sanitised widpid and the SID as target, the
// input that createfilenames turns into names.
pnoracle_info record_for(const char* sid) {
    pnoracle_info r(ustring("/pn/bin"), runflags.vardir, ustring("/pn/etc"), false);
    r.widpidcid(widtype(ustring("W1")), pidtype(pidtype::my_os, pidtype::oracle_rman), cidtype(ustring("C1")));
    r.widpid = sanify_string(r.widpid);
    r.set_target(ustring(sid));
    return r;
}

// Credential file names embed the current thread's id, so the expected names are built from it.
std::string tid() { return std::to_string(debug::currthread()); }

class RunFiles : public ::testing::Test {
protected:
    // Each test starts with vardir at the scratch directory, the run-as user from runas_user, no
    // codepage, and temporary files removed.
    void SetUp() override {
        runflags.vardir = ustring(dir.dir.c_str());
        runflags.storageapp_username = ustring(runas_user().c_str());
        runflags.codepage = ustring("");
        runflags.preserve_tmp_files = false;
    }
    // Runs write_credentials on a fresh command file; its text comes back.
    int write(const std::string& cred, const char* cmd1, const char* cmd2, std::string& cmdtext) {
        const std::string cmdpath = dir.path("cmd.txt");
        // Mode "w" truncates, so each call starts from an empty command file. The text is read
        // back only after fclose has flushed it.
        FILE* cmd = fopen(cmdpath.c_str(), "w");
        const int rc = pnoracle_util::write_credentials(cmd, ustring(cred.c_str()), ustring(cmd1), ustring(cmd2));
        fclose(cmd);
        cmdtext = dir.get("cmd.txt");
        return rc;
    }
    runflags_scope flags;
    scratchdir dir;
    outcapture out;
};

}  // namespace

// An empty codepage or "<DEFAULT>" adds nothing, and "None" or "FALSE" suppress the codepage. Any
// other value is appended as _csenc-<value>, with '/' turned into '_', so "a/../b" becomes
// "_csenc-a_.._b".
TEST_F(RunFiles, NamesFollowWidpidSidAndCodepage) {
    runflags.vardir = ustring("/var/pn/");
    const struct {
        const char* codepage;
        const char* log1;
        const char* said;
    } cases[] = {
        {"", "/var/pn/W1-1002-Oracle_RMANORCL-rman1.log", "No codepage specified"},
        {"<DEFAULT>", "/var/pn/W1-1002-Oracle_RMANORCL-rman1.log", "No codepage specified"},
        {"None", "/var/pn/W1-1002-Oracle_RMANORCL-rman1.log", "Suppressing codepage specification"},
        {"FALSE", "/var/pn/W1-1002-Oracle_RMANORCL-rman1.log", "Suppressing codepage specification"},
        {"UTF8", "/var/pn/W1-1002-Oracle_RMANORCL-rman1_csenc-UTF8.log", "Using specified codepage UTF8"},
        {"a/../b", "/var/pn/W1-1002-Oracle_RMANORCL-rman1_csenc-a_.._b.log", "Using specified codepage a/../b"},
    };
    for (const auto& c : cases) {
        runflags.codepage = ustring(c.codepage);
        pnoracle_info r = record_for("ORCL");
        out.clear();
        pnoracle_util::createfilenames(r);
        EXPECT_STREQ(r.rman_log1.tostr(), c.log1) << c.codepage;
        EXPECT_TRUE(out.has(c.said)) << c.codepage << out.text();
        // The second log's name is the first one with rman1 replaced by rman2.
        std::string log2 = c.log1;
        log2.replace(log2.find("rman1"), 5, "rman2");
        EXPECT_STREQ(r.rman_log2.tostr(), log2.c_str()) << c.codepage;
    }
    pnoracle_info r = record_for("ORCL");
    pnoracle_util::createfilenames(r);
    EXPECT_STREQ(r.rman_cmd1.tostr(), "/var/pn/W1-1002-Oracle_RMANORCL-rman1.txt");
    EXPECT_STREQ(r.rman_cmd2.tostr(), "/var/pn/W1-1002-Oracle_RMANORCL-rman2.txt");
    EXPECT_STREQ(r.rman_quit.tostr(), "/var/pn/W1-1002-Oracle_RMANORCL-quit.txt");
    EXPECT_STREQ(r.pntar_log.tostr(), "/var/pn/W1-1002-Oracle_RMANORCL-pntarCHANNELNUMNER_PLACEHOLDER.log");
    // Credential names have the form <vardir>/<SID>-<thread id><n>.tmp, with n being 1 or 2.
    EXPECT_EQ(r.rman_cred1.tostdstr(), "/var/pn/ORCL-" + tid() + "1.tmp");
    EXPECT_EQ(r.rman_cred2.tostdstr(), "/var/pn/ORCL-" + tid() + "2.tmp");

    // A SID cannot lead a name out of vardir.
    pnoracle_info odd = record_for("../x y");
    // '/' and the space in the SID both become '_', so "../x y" yields ".._x_y" and every name
    // stays directly under vardir.
    pnoracle_util::createfilenames(odd);
    EXPECT_STREQ(odd.rman_cmd1.tostr(), "/var/pn/W1-1002-Oracle_RMAN.._x_y-rman1.txt");
    EXPECT_EQ(odd.rman_cred1.tostdstr(), "/var/pn/.._x_y-" + tid() + "1.tmp");
}

TEST_F(RunFiles, HiddenIdRunsGetTheVisibleIdsNames) {
    runflags.vardir = ustring("/v");
    pnoracle_info r;
    r.widpidcid(widtype(ustring("W1#2")), pidtype(pidtype::my_os, pidtype::oracle_rman_hidden),
                cidtype(ustring("C1")));
    r.widpid = sanify_string(r.widpid);
    r.set_target(ustring("ORCL"));
    // File names still come from the visible id, while pid and widpid are switched to the hidden
    // backup afterwards.
    pnoracle_util::createfilenames_with_oracle_pid(r);
    EXPECT_STREQ(r.rman_cmd1.tostr(), "/v/W1#2-1002-Oracle_RMANORCL-rman1.txt");
    EXPECT_EQ(r.pid.number(), 1054);
    EXPECT_STREQ(r.widpid.tostr(), "W1#2-1054-Hidden_Oracle_RMAN_backup");
}

TEST_F(RunFiles, CredentialFileIsOwnerOnlyAndIncluded) {
    pnoracle_info r = record_for("ORCL");
    pnoracle_util::createfilenames(r);
    const struct {
        const char* cmd2;
        const char* text;
    } cases[] = {
        {"", "connect target 'sys/\"pw\"@ORCL';\n"},
        {"connect catalog 'rc/\"x\"@RCAT';", "connect target 'sys/\"pw\"@ORCL';\nconnect catalog 'rc/\"x\"@RCAT';\n"},
    };
    // The credential file holds each non-empty command on its own line, and the second command is
    // optional.
    for (const auto& c : cases) {
        std::string cmdtext;
        ASSERT_EQ(write(r.rman_cred1.tostdstr(), "connect target 'sys/\"pw\"@ORCL';", c.cmd2, cmdtext), 0)
            << out.text();
        // The command file names the credential file by its base name only.
        EXPECT_EQ(cmdtext, "@@ORCL-" + tid() + "1.tmp\n");
        struct stat st;
        ASSERT_EQ(lstat(r.rman_cred1.tostr(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The file is left read-only for its owner and owned by the run-as user.
        EXPECT_EQ(st.st_mode & 07777, 0400u);
        EXPECT_EQ(st.st_uid, uid_of(runas_user()));
        EXPECT_EQ(dir.get("ORCL-" + tid() + "1.tmp"), c.text);
        // The password appears only in the credential file and never in the captured output.
        EXPECT_FALSE(out.has("pw")) << "no secret in the log";
    }
}

TEST_F(RunFiles, CredentialFileRefusalsWriteNoSecretAnywhere) {
    const std::string cred = dir.path("ORCL-1.tmp");
    const char secret[] = "connect target 'sys/\"pw\"@ORCL';";
    const struct {
        const char* name;
        std::string credfile;
        const char* user;
    } cases[] = {
        {"directory missing", dir.path("none/ORCL-1.tmp"), nullptr},
        {"run-as user unknown", cred, "no-such-user-pn"},
        {"no file name", "", nullptr},
    };
    // Each refusal returns 5, leaves the command file empty and creates no credential file.
    for (const auto& c : cases) {
        runflags.storageapp_username = ustring(c.user != nullptr ? c.user : runas_user().c_str());
        out.clear();
        std::string cmdtext;
        EXPECT_EQ(write(c.credfile, secret, "", cmdtext), 5) << c.name;
        EXPECT_EQ(cmdtext, "") << c.name;
        EXPECT_TRUE(out.has("Could not open Oracle credential file \"" + c.credfile + "\"")) << c.name << out.text();
        // The usual credential path stays absent in every case, so no partial file is left behind.
        EXPECT_NE(access(cred.c_str(), F_OK), 0) << c.name << ": nothing left behind";
    }

    // An empty first command writes nothing at all.
    std::string cmdtext;
    // Only the empty first command matters: the non-empty second one is not written either.
    EXPECT_EQ(write(cred, "", "connect catalog 'x';", cmdtext), 5);
    EXPECT_EQ(cmdtext, "");
    EXPECT_NE(access(cred.c_str(), F_OK), 0);
}

TEST_F(RunFiles, CredentialFileIsNewEvenWhereALinkWaits) {
    dir.put("elsewhere", "keep\n");
    const std::string cred = dir.path("ORCL-1.tmp");
    ASSERT_EQ(symlink(dir.path("elsewhere").c_str(), cred.c_str()), 0);
    std::string cmdtext;
    // The file is made anew in the link's place, so the target keeps "keep\n" and the path becomes
    // a regular file.
    ASSERT_EQ(write(cred, "connect target 'a';", "", cmdtext), 0) << out.text();
    struct stat st;
    ASSERT_EQ(lstat(cred.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(dir.get("elsewhere"), "keep\n");
    EXPECT_EQ(dir.get("ORCL-1.tmp"), "connect target 'a';\n");
}

TEST_F(RunFiles, X20KeepsTheOwnerButNotTheMode) {
    // With this flag an unknown run-as user is not a refusal. The file stays with the caller's uid
    // but is still set to mode 0400.
    xflagscope x20(20, 1);
    runflags.storageapp_username = ustring("no-such-user-pn");
    const std::string cred = dir.path("ORCL-1.tmp");
    std::string cmdtext;
    ASSERT_EQ(write(cred, "connect target 'a';", "", cmdtext), 0) << out.text();
    EXPECT_EQ(cmdtext, "@@ORCL-1.tmp\n");
    struct stat st;
    ASSERT_EQ(stat(cred.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0400u);
}

TEST_F(RunFiles, DeleteRemovesTemporaryFilesNeverLogs) {
    pnoracle_info r = record_for("ORCL");
    pnoracle_util::createfilenames(r);
    // Command, credential and quit files count as temporary, while the two logs are always kept.
    const ustring* temporary[] = {&r.rman_cmd1, &r.rman_cmd2, &r.rman_cred1, &r.rman_cred2, &r.rman_quit};
    const ustring* kept[] = {&r.rman_log1, &r.rman_log2};
    for (const bool preserve : {false, true}) {
        // The leading scratch directory and its '/' are cut off to get the name that put()
        // expects.
        for (const ustring* f : temporary) dir.put(f->tostdstr().substr(dir.dir.size() + 1), "x");
        for (const ustring* f : kept) dir.put(f->tostdstr().substr(dir.dir.size() + 1), "x");
        runflags.preserve_tmp_files = preserve;
        pnoracle_util::deletetmpfiles(r);
        for (const ustring* f : temporary) {
            const bool credential = f == &r.rman_cred1 || f == &r.rman_cred2;
            // preserve_tmp_files keeps the command and quit files, but credential files are
            // removed either way.
            EXPECT_EQ(access(f->tostr(), F_OK) == 0, preserve && !credential) << f->tostr() << " " << preserve;
        }
        for (const ustring* f : kept) EXPECT_EQ(access(f->tostr(), F_OK), 0) << f->tostr();
    }
    // Absent files are no error.
    pnoracle_util::deletetmpfiles(r);
}

// An empty name sets no user and the run-as user is kept. "<default>" becomes "oracle" when such a
// user exists and "" otherwise, and an unknown user gives "".
TEST_F(RunFiles, SpawnUserIsTheOracleUserOrNone) {
    const bool has_oracle = getpwnam("oracle") != nullptr;
    const struct {
        std::string asked;
        std::string got;
        bool starts;
    } cases[] = {
        {"", "", true},
        {runas_user(), runas_user(), true},
        {"<default>", has_oracle ? "oracle" : "", has_oracle},
        {"no-such-user-pn", "", false},
    };
    for (const auto& c : cases) {
        stringlist args;
        args.push_back(ustring("true"));
        pnspawn child(upath(ustring("/bin/true"), upath::kind_unix), arglist(args),
                      upath(ustring("/"), upath::kind_unix), nullptr, 0);
        out.clear();
        EXPECT_EQ(pnoracle_util::change_spawnuser(&child, ustring(c.asked.c_str())).tostdstr(), c.got) << c.asked;
        // A user that cannot be set starts no child, not one as ourselves.
        const int rc = child.spawn(nullptr, pnspawn::priority::normal, false);
        // A user that cannot be set leaves the spawn failing instead of starting a child as the
        // current user.
        EXPECT_EQ(rc == 0, c.starts) << c.asked;
        if (rc == 0) {
            // A started child is waited for so that it does not outlive the case.
            int e = 0;
            child.wait(e, 0);
        }
        if (!c.got.empty()) {
            EXPECT_TRUE(out.has("Username set to \"" + c.got + "\"")) << out.text();
        }
        if (!c.starts) {
            EXPECT_TRUE(out.has("Unable to set spawn user/group to")) << out.text();
        }
        EXPECT_FALSE(out.has("'bin'"));
    }
}

TEST_F(RunFiles, ChangeOwnerGivesTheFileAway) {
    dir.put("f", "x");
    // The file is given to the run-as user and left at mode 0400.
    pnoracle_util::change_owner(ustring(dir.path("f").c_str()), ustring(runas_user().c_str()));
    struct stat st;
    ASSERT_EQ(stat(dir.path("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid_of(runas_user()));
    EXPECT_EQ(st.st_mode & 07777, 0400u);
    // A link in the file's place is not followed.
    dir.put("target", "x");
    chmod(dir.path("target").c_str(), 0644);
    ASSERT_EQ(symlink(dir.path("target").c_str(), dir.path("link").c_str()), 0);
    pnoracle_util::change_owner(ustring(dir.path("link").c_str()), ustring(runas_user().c_str()));
    // Through a link, the target keeps its 0644 mode and the caller's uid, so the link was not
    // followed.
    ASSERT_EQ(stat(dir.path("target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, geteuid());
}
