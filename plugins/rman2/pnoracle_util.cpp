// The files of an RMAN run: their names, the credential files, the run-as
// user of the Oracle children, and the removal of temporary files.
#include "rman2/pnoracle_util.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

#include "common/log/debug.h"
#include "common/log/output.h"
#include "pnclient/pnspawn.h"
#include "rman2/pnoracle_config_flags.h"
#include "rman2/pnoracle_assist.h"

namespace {

// Besides naming the default run-as user, this marker also means "no codepage given" when it is
// the codepage option's value.
const char default_user[] = "<default>";
const char oracle_user[] = "oracle";

// The user the Oracle children run as, from the storageapp_username rule.
ustring runas_name(const ustring& user) {
    // Only the exact text "<default>" is mapped to "oracle"; any other value, the empty one
    // included, is returned unchanged.
    if (user == ustring(default_user)) return ustring(oracle_user);
    return user;
}

bool lookup_user(const ustring& user, uid_t& uid, gid_t& gid) {
    std::vector<char> buf(16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    // A failed lookup and a missing user both give false; a passwd entry larger than the
    // 16384-byte buffer makes getpwnam_r fail, which also gives false.
    if (getpwnam_r(user.tostr(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
    uid = found->pw_uid;
    gid = found->pw_gid;
    return true;
}

// With bit 1 of debug flag 20 set, files keep the process's own owner: write_credentials then
// passes an empty user and change_owner does nothing.
bool x20_keeps_owner() { return (debug::xflag[20] & 1) != 0; }

// Gives an open file to `user` (when not empty) and sets its mode.
bool give_to(int fd, const ustring& file, const ustring& user, mode_t mode = 0400) {
    // An empty user skips the ownership change, but the mode is still set.
    if (!user.isempty()) {
        uid_t uid;
        gid_t gid;
        if (!lookup_user(user, uid, gid)) {
            Out->msg(output::SEV_ERR, "Could not get user info for '%s'", user.tostr());
            return false;
        }
        Out->msg(output::SEV_INFO, "User '%s' is uid=%d, gid=%d", user.tostr(), static_cast<int>(uid),
                 static_cast<int>(gid));
        if (fchown(fd, uid, gid) != 0) {
            Out->msg(output::SEV_ERR, "Could not change uid/gid of \"%s\" to %d/%d (errno=%d)", file.tostr(),
                     static_cast<int>(uid), static_cast<int>(gid), errno);
            return false;
        }
    }
    if (fchmod(fd, mode) != 0) {
        Out->msg(output::SEV_ERR, "Could not change mode of \"%s\" (errno=%d)", file.tostr(), errno);
        return false;
    }
    return true;
}

}  // namespace

// No SID, code page or target name can reach another directory or break
// RMAN's "@@" line.
ustring pnoracle_util::name_part(const ustring& text) {
    std::string part(text.tostr(), static_cast<size_t>(text.bytelength()));
    for (char& c : part) {
        const unsigned char b = static_cast<unsigned char>(c);
        // The check is made byte by byte, so each byte of a multibyte character becomes "_" too;
        // for example "my sid/1" becomes "my_sid_1", and no "/" can survive.
        if (!std::isalnum(b) && c != '.' && c != '_' && c != '#' && c != '-' && c != '$') c = '_';
    }
    return ustring(part.c_str(), static_cast<int>(part.size()));
}

void pnoracle_util::createfilenames(pnoracle_info& info) {
    const ustring sid = name_part(info.target_server);
    const int thread = debug::currthread();
    ustring codepage;
    // Three cases: empty or "<default>" adds nothing, "none" or "false" adds nothing on purpose,
    // and any other value adds a suffix; for example "UTF8" gives rman_log1 = stem +
    // "-rman1_csenc-UTF8.log".
    if (runflags.codepage.isempty() || runflags.codepage == ustring(default_user)) {
        Out->msg(output::SEV_INFO, "No codepage specified");
    } else if (runflags.codepage == ustring("none") || runflags.codepage == ustring("false")) {
        Out->msg(output::SEV_INFO, "Suppressing codepage specification");
    } else {
        Out->msg(output::SEV_INFO, "Using specified codepage %s", runflags.codepage.tostr());
        codepage = ustring("_csenc-") + name_part(runflags.codepage);
    }
    const ustring stem = runflags.vardir / (info.widpid + sid);
    // The credential names use the thread id rather than widpid; for example SID "ORCL" on thread
    // 7 gives "ORCL-71.tmp" and "ORCL-72.tmp" under vardir.
    info.rman_cred1 = runflags.vardir / ustring::sprintf("%s-%d1.tmp", sid.tostr(), thread);
    info.rman_cred2 = runflags.vardir / ustring::sprintf("%s-%d2.tmp", sid.tostr(), thread);
    info.rman_cmd1 = stem + "-rman1.txt";
    info.rman_cmd2 = stem + "-rman2.txt";
    info.rman_quit = stem + "-quit.txt";
    info.pntar_log = stem + "-pntarCHANNELNUMNER_PLACEHOLDER.log";
    info.rman_log1 = stem + "-rman1" + codepage + ".log";
    info.rman_log2 = stem + "-rman2" + codepage + ".log";
}

void pnoracle_util::createfilenames_with_oracle_pid(pnoracle_info& info) {
    const pidtype kept = info.pid;
    const widtype wid = info.wid;
    const cidtype cid = info.cid;
    // createfilenames reads widpid, so the pid is swapped before the call and widpid is rebuilt
    // and sanitised both before and after it.
    info.widpidcid(wid, pidtype(pidtype::my_os, pidtype::oracle_rman), cid);
    info.widpid = sanify_string(info.widpid);
    createfilenames(info);
    info.widpidcid(wid, kept, cid);
    info.widpid = sanify_string(info.widpid);
}

int pnoracle_util::write_credentials(FILE* cmdfile, const ustring& credfile, const ustring& cmd1,
                                     const ustring& cmd2) {
    debug::verify(!cmd1.isempty(), "!cmd1.isempty()", __FILE__, __LINE__);
    // This check stands apart from the verify call and refuses an empty first command with 5.
    if (cmd1.isempty()) return 5;
    const auto refuse = [&credfile]() {
        Out->msg(output::SEV_ERR, "Could not open Oracle credential file \"%s\"", credfile.tostr());
        return 5;
    };
    if (credfile.isempty() || cmdfile == nullptr) return refuse();
    // A file left by an earlier run of a thread with the same id; the
    // exclusive create below then makes sure the file is a new one of ours.
    unlink(credfile.tostr());
    // O_EXCL with O_NOFOLLOW makes the open fail if anything reappears under the name after the
    // unlink, and such a failure ends in refuse() with 5.
    const int fd = open(credfile.tostr(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return refuse();
    Out->msg(output::SEV_DEBUG, "Writing to \"%s\"", credfile.tostr());
    ustring text = cmd1 + "\n";
    if (!cmd2.isempty()) text += cmd2 + "\n";
    bool ok = pnoracle_util::write_all(fd, text);
    text.makeprivate();
    const ustring user = x20_keeps_owner() ? ustring("") : runas_name(runflags.storageapp_username);
    ok = ok && give_to(fd, credfile, user);
    // close runs even when ok is already false, so the descriptor is never leaked.
    ok = close(fd) == 0 && ok;
    if (!ok) {
        // The file is removed on any failure, so a partly written or wrongly owned file with a
        // password is not left behind.
        unlink(credfile.tostr());
        return refuse();
    }
    const ustring base = credfile.stripdir();
    // RMAN resolves an "@@" file relative to the calling command file; the full path is used only
    // when stripdir leaves nothing.
    fprintf(cmdfile, "@@%s\n", base.isempty() ? credfile.tostr() : base.tostr());
    return 0;
}

ustring pnoracle_util::runas_user(const ustring& storageapp_username) { return runas_name(storageapp_username); }

uid_t pnoracle_util::runas_uid(const ustring& storageapp_username) {
    const ustring name = runas_user(storageapp_username);
    uid_t uid;
    gid_t gid;
    if (!lookup_user(name, uid, gid)) {
        Out->msg(output::SEV_WARN, "Could not get user info for '%s'; only root may connect SBT channels",
                 name.tostr());
        // The value (uid_t)-1 matches no real user, so only root may connect.
        return static_cast<uid_t>(-1);
    }
    return uid;
}

bool pnoracle_util::create_job_log(const ustring& storageapp_username, const ustring& path, const ustring& start,
                                   mode_t mode) {
    unlink(path.tostr());
    const int fd = open(path.tostr(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    // The mode again: the umask may have taken bits from it.
    bool ok = give_file(fd, path, runas_user(storageapp_username), mode) && write_all(fd, start);
    // errno is saved right after the first failure, because close and unlink may overwrite it.
    int saved = errno;
    ok = close(fd) == 0 && ok;
    if (!ok) {
        // When the failing step left errno at 0, as write_all does on a zero-byte write, close's
        // errno is used, or else EIO, so that a false result always comes with a nonzero errno.
        if (saved == 0) saved = errno != 0 ? errno : EIO;
        unlink(path.tostr());
        errno = saved;
    }
    return ok;
}

bool pnoracle_util::give_file(int fd, const ustring& file, const ustring& user, mode_t mode) {
    return give_to(fd, file, user, mode);
}

void pnoracle_util::change_owner(const ustring& file, const ustring& user) {
    if (file.isempty() || user.isempty() || x20_keeps_owner()) return;
    uid_t uid;
    gid_t gid;
    if (!lookup_user(user, uid, gid)) {
        Out->msg(output::SEV_INFO, "Could not get user info for '%s'", user.tostr());
        return;
    }
    Out->msg(output::SEV_INFO, "User '%s' is uid=%d, gid=%d", user.tostr(), static_cast<int>(uid),
             static_cast<int>(gid));
    // Through a descriptor, so a link put in the file's place is not
    // followed.
    const int fd = open(file.tostr(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // When the open fails, both warnings are logged, each with the open's errno.
    if (fd < 0 || fchown(fd, uid, gid) != 0)
        Out->msg(output::SEV_WARN, "Could not change uid/gid of \"%s\" to %d/%d (errno=%d)", file.tostr(),
                 static_cast<int>(uid), static_cast<int>(gid), errno);
    if (fd < 0 || fchmod(fd, 0400) != 0)
        Out->msg(output::SEV_WARN, "Could not change mode of \"%s\" (errno=%d)", file.tostr(), errno);
    if (fd >= 0) close(fd);
}

ustring pnoracle_util::change_spawnuser(pnspawn* child, const ustring& user) {
    if (user.isempty()) return ustring("");
    Out->msg(output::SEV_INFO, "Setting spawn user/group (%s)", user.tostr());
    // "<default>" means the Oracle user; nothing else stands in for it, and
    // a child whose user cannot be set does not start.
    const ustring name = runas_name(user);
    // The user and its group are set together.
    if (child->user_as(name, pnspawn::runas_user_and_group)) {
        Out->msg(output::SEV_INFO, "Username set to \"%s\"", name.tostr());
        return name;
    }
    Out->msg(output::SEV_ERR, "Unable to set spawn user/group to '%s'", name.tostr());
    return ustring("");
}

void pnoracle_util::deletetmpfiles(pnoracle_info& info) {
    const auto remove = [](const ustring& file) {
        // A failed unlink, such as for a file that was never created, is silently ignored; only a
        // successful removal is logged.
        if (!file.isempty() && unlink(file.tostr()) == 0) Out->msg(output::SEV_DEBUG, "Deleted %s", file.tostr());
    };
    // Credential files hold passwords: they go even when the other
    // temporary files are kept.
    const bool keep = runflags.preserve_tmp_files;
    // preserve_tmp_files keeps the command and quit files for inspection, but the credential files
    // below are always removed.
    if (!keep) remove(info.rman_cmd1);
    if (!keep) remove(info.rman_cmd2);
    remove(info.rman_cred1);
    remove(info.rman_cred2);
    if (!keep) remove(info.rman_quit);
}

bool pnoracle_util::write_all(int fd, const ustring& text) {
    const char* at = text.tostr();
    size_t left = static_cast<size_t>(text.bytelength());
    while (left > 0) {
        const ssize_t wrote = write(fd, at, left);
        // An interrupted write is retried without moving forward; any other error, or a write of 0
        // bytes, returns false rather than looping forever.
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        // A partial write moves the cursor on; for example, 4 of 10 bytes written leaves 6 for the
        // next call.
        at += wrote;
        left -= static_cast<size_t>(wrote);
    }
    return true;
}

