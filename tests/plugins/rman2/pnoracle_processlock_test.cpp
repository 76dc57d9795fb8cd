// Database lock files: the locks exclude other processes (a forked child
// stands in for a second job), the files' names, place and mode, the
// refusals and the program-wide lock's retries.
#include "rman2/pnoracle_multiprocesslock.h"
#include "rman2/pnoracle_processlock.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/outcapture.h"
#include "support/scratchdir.h"
#include "support/tracecapture.h"
#include "plugins/rman2/lock_holder.h"

namespace {

// Whether another process could take the write lock of path now.
bool otherprocesscanlock(const std::string& path) {
    const pid_t pid = fork();
    if (pid == 0) {
        // The attempt runs in a forked child because fcntl record locks belong to a process, so
        // the parent would be granted a lock it already holds and the check would prove nothing
        // about excluding a second job.
        const int fd = open(path.c_str(), O_WRONLY);
        struct flock lk;
        // The lock description comes from the same lock_init_unix the code under test uses, which
        // LockDescriptionCoversTheWholeFile checks covers the whole file.
        pnoracle_processlock::lock_init_unix(&lk, F_WRLCK);
        // F_SETLK does not wait, so a lock held elsewhere fails at once. The answer travels as the
        // exit code (0 locked, 1 not), and _exit leaves the copied gtest state alone.
        _exit(fd >= 0 && fcntl(fd, F_SETLK, &lk) == 0 ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    // Only a normal exit with code 0 counts as success, so a child that died from a signal reads
    // as not able to lock.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Sets the process-wide umask for one scope and puts the old one back on destruction, because
// umask() returns the previous mask, which prev keeps.
class umaskscope {
public:
    explicit umaskscope(mode_t m) : prev(umask(m)) {}
    ~umaskscope() { umask(prev); }

private:
    mode_t prev;
};

// Points at the running fixture's vector only between SetUp and TearDown, and recordsleep drops
// any call made outside that window.
std::vector<unsigned>* sleeps = nullptr;
void recordsleep(unsigned ms) {
    if (sleeps != nullptr) sleeps->push_back(ms);
}

class LockFiles : public testing::Test {
protected:
    void SetUp() override {
        sleeps = &slept;
        // setsleepfn hands back the sleep function it replaces, and TearDown restores it. Retries
        // then record their delays in slept instead of waiting.
        prev = pnoracle_multiprocesslock::setsleepfn(recordsleep);
    }
    void TearDown() override {
        pnoracle_multiprocesslock::setsleepfn(prev);
        sleeps = nullptr;
    }
    stringlist names(std::initializer_list<const char*> l) {
        stringlist s;
        for (const char* n : l) s.push_back(ustring(n));
        return s;
    }
    // An empty database name maps to the program-wide file and any other name to its own file,
    // e.g. "ORCL" gives <dir>/.pnoracle_ORCL.lck and "" gives <dir>/.pnoracle.lck.
    std::string file(const std::string& db) const {
        return dir.path(db.empty() ? ".pnoracle.lck" : ".pnoracle_" + db + ".lck");
    }

    scratchdir dir;
    std::vector<unsigned> slept;
    pnoracle_multiprocesslock::sleepfn prev = nullptr;
};

TEST_F(LockFiles, HoldsEveryDatabaseUntilDroppedAndReleasesTheProgramLock) {
    // The umask narrows the mode the files are created with, and under 007 they end up 0660, as
    // checked below.
    umaskscope mask(007);
    const stringlist dbs = names({"ORCL", "PROD"});
    const ustring var(dir.dir);
    {
        pnoracle_multiprocesslock locks(dbs, var);
        // An empty lockfiles argument falls back to the var directory given to the constructor, as
        // the LockDirectory test shows.
        ASSERT_TRUE(locks.checkandobtainlock(ustring()));
        EXPECT_FALSE(otherprocesscanlock(file("ORCL")));
        EXPECT_FALSE(otherprocesscanlock(file("PROD")));
        // The program-wide lock is held only while collecting.
        EXPECT_TRUE(otherprocesscanlock(file("")));
        // A second call takes this process's own locks again.
        EXPECT_TRUE(locks.checkandobtainlock(ustring()));
    }
    // Leaving the block destroys locks, and that alone frees both database locks.
    EXPECT_TRUE(otherprocesscanlock(file("ORCL")));
    EXPECT_TRUE(otherprocesscanlock(file("PROD")));
    // The files stay after release, the program-wide one included: each is a regular, empty file
    // with the umask-narrowed mode.
    for (const char* db : {"", "ORCL", "PROD"}) {
        struct stat st;
        ASSERT_EQ(lstat(file(db).c_str(), &st), 0) << db;
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0660u) << db;
        EXPECT_EQ(st.st_size, 0) << db;
    }
    // Nothing was contended, so the program lock never retried and the sleep hook never fired.
    EXPECT_TRUE(slept.empty());
}

TEST_F(LockFiles, TheUmaskNarrowsTheMode) {
    // 027 clears group write and every bit for others, so the mode checked below is 0640.
    umaskscope mask(027);
    const stringlist dbs = names({"ORCL"});
    const ustring var(dir.dir);
    pnoracle_multiprocesslock locks(dbs, var);
    ASSERT_TRUE(locks.checkandobtainlock(ustring()));
    struct stat st;
    ASSERT_EQ(stat(file("ORCL").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(LockFiles, LockDirectoryIsLockfilesWhenItExistsElseTheFallback) {
    scratchdir other;
    const stringlist dbs = names({"ORCL"});
    const ustring var(dir.dir);
    struct Case {
        const char* name;
        std::string lockfiles;
        // An existing directory is used as given, while a missing one and the empty string both
        // fall back to var.
        std::string expect;
    } cases[] = {
        {"existing", other.dir, other.dir},
        {"missing", other.path("nosuchdir"), dir.dir},
        {"empty", "", dir.dir},
    };
    for (const Case& c : cases) {
        // Each case gets a new lock object, and the old one is destroyed at the end of its
        // iteration, so no lock from an earlier case is still held.
        pnoracle_multiprocesslock locks(dbs, var);
        EXPECT_EQ(std::string(locks.lockdir(ustring(c.lockfiles)).tostr()), c.expect) << c.name;
        ASSERT_TRUE(locks.checkandobtainlock(ustring(c.lockfiles))) << c.name;
        EXPECT_EQ(access((c.expect + "/.pnoracle_ORCL.lck").c_str(), F_OK), 0) << c.name;
    }
}

TEST_F(LockFiles, DatabaseHeldElsewhereIsRefusedAndEarlierOnesStayHeld) {
    outcapture out;
    tracecapture trace;
    xflagscope bit(14, 0x8000);
    // Databases are tried in list order. With ORCL held elsewhere, PROD comes before the refusal
    // and TEST after it.
    const stringlist dbs = names({"PROD", "ORCL", "TEST"});
    const ustring var(dir.dir);
    // ORCL is taken by another holder before the lock object tries, standing in for a second job
    // that runs the same database.
    lock_holder other(file("ORCL"));
    {
        pnoracle_multiprocesslock locks(dbs, var);
        EXPECT_FALSE(locks.checkandobtainlock(ustring()));
        EXPECT_TRUE(trace.has("Failed to acquire the processlock for db:ORCL"));
        // PROD stays locked, TEST was never tried, the program lock is free.
        EXPECT_FALSE(otherprocesscanlock(file("PROD")));
        EXPECT_NE(access(file("TEST").c_str(), F_OK), 0);
        EXPECT_TRUE(otherprocesscanlock(file("")));
        // entries() stops at 2 of the 3 names, because processing ended at the refused database.
        EXPECT_EQ(locks.entries(), 2u);

        // Once the other job ends, the retry gets all three.
        other.release();
        // The same object retries. It takes PROD again, which this process already holds, then
        // ORCL and TEST.
        EXPECT_TRUE(locks.checkandobtainlock(ustring()));
        EXPECT_FALSE(otherprocesscanlock(file("TEST")));
    }
    EXPECT_TRUE(otherprocesscanlock(file("PROD")));
    // A refused database lock is not retried with sleeps, unlike the program-wide lock.
    EXPECT_TRUE(slept.empty());
}

// With the program-wide file held elsewhere, the lock is tried five times. There is one 200 ms
// sleep between attempts and none after the last, so slept holds four entries.
TEST_F(LockFiles, ProgramLockHeldElsewhereGivesUpAfterFiveAttempts) {
    outcapture out;
    const stringlist dbs = names({"ORCL"});
    const ustring var(dir.dir);
    lock_holder other(file(""));
    pnoracle_multiprocesslock locks(dbs, var);
    EXPECT_FALSE(locks.checkandobtainlock(ustring()));
    const std::string text = out.text();
    size_t count = 0;
    // Each search starts one past the previous hit, so every occurrence of the message is counted
    // once.
    for (size_t at = text.find("Could not obtain pnoracle lock"); at != std::string::npos;
         at = text.find("Could not obtain pnoracle lock", at + 1))
        ++count;
    EXPECT_EQ(count, 5u);
    EXPECT_TRUE(out.has("pnoracle_multiprocesslock error: Exceeded max retries pnoracle lock"));
    EXPECT_EQ(slept, (std::vector<unsigned>{200, 200, 200, 200}));
    // No database lock was tried.
    EXPECT_NE(access(file("ORCL").c_str(), F_OK), 0);
}

// With no databases, only the program-wide file is created, locked and then released again;
// entries() stays 0.
TEST_F(LockFiles, EmptyListTakesOnlyTheProgramLock) {
    const stringlist dbs;
    const ustring var(dir.dir);
    pnoracle_multiprocesslock locks(dbs, var);
    EXPECT_TRUE(locks.checkandobtainlock(ustring()));
    EXPECT_EQ(locks.entries(), 0u);
    EXPECT_EQ(access(file("").c_str(), F_OK), 0);
    EXPECT_TRUE(otherprocesscanlock(file("")));
}

TEST_F(LockFiles, NamesThatAreNoSidAreRefusedBeforeAnyLock) {
    outcapture out;
    const ustring var(dir.dir);
    // Each list pairs a valid name with a bad one, and the single bad name is enough to refuse the
    // whole list with nothing locked. The refused names are the empty name, path separators, a
    // dash, a space and a dot.
    for (const char* bad : {"", "../etc", "a/b", "OR-CL", "orcl ", "db.1"}) {
        const stringlist dbs = names({"ORCL", bad});
        pnoracle_multiprocesslock locks(dbs, var);
        EXPECT_FALSE(locks.checkandobtainlock(ustring())) << bad;
        EXPECT_EQ(locks.entries(), 0u) << bad;
    }
    // Not even the program-wide file exists, so names are checked before any lock file is opened.
    EXPECT_NE(access(file("").c_str(), F_OK), 0);
    EXPECT_TRUE(out.has("Invalid database name 'a/b' for a lock file"));
    // Letters of either case, digits, '_', '$' and '#' are all accepted.
    for (const char* good : {"ORCL", "orcl", "a_b$c#1", "9"})
        EXPECT_TRUE(pnoracle_multiprocesslock::valid_name(ustring(good))) << good;
}

TEST_F(LockFiles, FilesThatCannotBeOpenedSafelyAreWarnedOfAndTheJobGoesOnUnlocked) {
    const stringlist dbs = names({"ORCL", "PROD"});
    const ustring var(dir.dir);
    // The descriptor count is taken first so that each lock file left open or closed can be
    // counted later.
    const int before = openfds();
    // A link to a file elsewhere is not followed, a FIFO is not waited on,
    // a directory is no file: each is a lock file that cannot be opened.
    dir.put("target", "");
    struct row {
        const char* name;
        void (*plant)(const std::string& path, const std::string& target);
    } rows[] = {
        {"link", [](const std::string& p, const std::string& t) { ASSERT_EQ(symlink(t.c_str(), p.c_str()), 0); }},
        {"fifo", [](const std::string& p, const std::string&) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
        {"directory", [](const std::string& p, const std::string&) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        outcapture out;
        // The obstacle sits where ORCL's lock file would go, and for the link row it points at the
        // target file.
        r.plant(file("ORCL"), dir.path("target"));
        {
            pnoracle_multiprocesslock locks(dbs, var);
            // The call still succeeds: ORCL's open failure is only warned about and the job goes
            // on without that lock.
            EXPECT_TRUE(locks.checkandobtainlock(ustring()));
            EXPECT_TRUE(out.has("Could not write process lock file '" + file("ORCL") + "'")) << out.text();
            // The next database is still locked; nothing is held through ORCL.
            EXPECT_FALSE(otherprocesscanlock(file("PROD")));
            // Exactly one extra descriptor is open, PROD's lock file. ORCL's failed open kept
            // nothing, and the program-wide file was closed after collecting.
            EXPECT_EQ(openfds(), before + 1);
        }
        EXPECT_TRUE(otherprocesscanlock(file("PROD")));
        EXPECT_EQ(openfds(), before);
        // The target still exists and is empty, so the link was neither followed nor written
        // through.
        EXPECT_EQ(access(dir.path("target").c_str(), F_OK), 0);
        struct stat st;
        ASSERT_EQ(stat(dir.path("target").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 0);
        // The planted entry is removed so that the next row can plant its own at the same path.
        if (std::string(r.name) == "directory")
            rmdir(file("ORCL").c_str());
        else
            unlink(file("ORCL").c_str());
    }
    // A lock directory that cannot hold files: the program-wide file cannot
    // be opened either, and the job goes on at once, without retries.
    outcapture out;
    // A regular file used as the lock directory makes every path below it unopenable.
    dir.put("notadir", "");
    const ustring blocked(dir.path("notadir"));
    pnoracle_multiprocesslock locks(dbs, blocked);
    EXPECT_TRUE(locks.checkandobtainlock(ustring()));
    EXPECT_TRUE(out.has("Could not write process lock file '" + dir.path("notadir") + "/.pnoracle.lck'"));
    // A program-wide file that cannot be opened is not treated as being held elsewhere, so no
    // retry message appears and nothing sleeps.
    EXPECT_FALSE(out.has("Could not obtain pnoracle lock")) << out.text();
    EXPECT_TRUE(slept.empty());
    EXPECT_EQ(openfds(), before);
}

TEST(ProcessLock, DeleteLockReleasesAndKeepsTheFile) {
    scratchdir dir;
    tracecapture trace;
    // g.lck is held elsewhere before the baseline is taken, so the holder's own descriptors are
    // part of before.
    lock_holder other(dir.path("g.lck"));
    const int before = openfds();
    pnoracle_processlockp lock(new pnoracle_processlock(dir.upath("f.lck")));
    ASSERT_TRUE(lock->checkandobtainlock());
    EXPECT_TRUE(lock->holds());
    EXPECT_FALSE(otherprocesscanlock(dir.path("f.lck")));
    // deletelock releases the lock and closes its descriptor but leaves the file in place, as the
    // access and openfds checks after it show.
    lock->deletelock();
    EXPECT_FALSE(lock->holds());
    EXPECT_TRUE(trace.has("Unlocking process lock file \"" + dir.path("f.lck") + "\""));
    EXPECT_TRUE(otherprocesscanlock(dir.path("f.lck")));
    EXPECT_EQ(access(dir.path("f.lck").c_str(), F_OK), 0);
    EXPECT_EQ(openfds(), before);

    // Refused: no descriptor is kept.
    {
        pnoracle_processlockp refused(new pnoracle_processlock(dir.upath("g.lck")));
        // A refused lock does not keep its descriptor open: the count is back at the baseline.
        EXPECT_FALSE(refused->checkandobtainlock());
        EXPECT_EQ(openfds(), before);
    }
    // The destructor releases a held lock.
    {
        pnoracle_processlockp held(new pnoracle_processlock(dir.upath("h.lck")));
        ASSERT_TRUE(held->checkandobtainlock());
    }
    EXPECT_TRUE(otherprocesscanlock(dir.path("h.lck")));
    EXPECT_EQ(openfds(), before);
}

TEST(ProcessLock, LockDescriptionCoversTheWholeFile) {
    struct flock lk;
    // Every byte is filled with 0x5a first, so a field lock_init_unix left unset would not read as
    // zero. l_start 0 with l_len 0 is the whole file from its start to any length.
    std::memset(&lk, 0x5a, sizeof lk);
    pnoracle_processlock::lock_init_unix(&lk, F_RDLCK);
    EXPECT_EQ(lk.l_type, F_RDLCK);
    EXPECT_EQ(lk.l_whence, SEEK_SET);
    EXPECT_EQ(lk.l_start, 0);
    EXPECT_EQ(lk.l_len, 0);
}

}  // namespace
