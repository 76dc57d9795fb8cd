// Engine spawner thread: starts one archiving-engine run of a control
// session, waits for it, records its end in the session state and tells the
// session's manager (a subprocess_exit_notify on the state's receive queue).
// Its manager (ctl_man) owns it through ctl_spawnp; a manager of a run
// started elsewhere has none. Owners wait on two events: "spawned" (the
// child has been started; never set when the start failed) and "finished"
// (the thread is done, whether the child ran or not).
//
// When the host has the control channel's TLS certificate files, the child
// is told to call back over TLS: its last argument is --ctlusessl="true".
//
// Threads: the spawner's own thread holds a counted reference to the object
// from start() until body() has ended, so an owner that drops its last
// handle while the child still runs frees nothing in use: the object then
// ends with the thread. Otherwise the owners' last handle ends it and joins
// the thread. Owners observe it through the
// two events and, once "finished" is set, the return code. killit() and
// get_procid() may come from any thread; they act only once the child has
// been started.
#pragma once

#include <atomic>

#include "common/memory/ortle.h"
#include "common/memory/refcounter.h"
#include "common/memory/safepool.h"
#include "common/strings/ustring.h"
#include "common/threads/mtex.h"
#include "common/threads/threadbase.h"
#include "pnclient/arglist.h"
#include "pnclient/ctl_state.h"
#include "pnclient/pnspawn.h"

class ctl_spawn : public threadbase {
public:
    // Standard input, output and error handed to pnspawn::spawn; -1 = none.
    struct pnspawn_file_descriptors {
        int fds[3];
    };

    // How long the destructor waits for a thread that has not finished.
    static constexpr unsigned int default_finish_wait_ms = 15000;

    // ---- construction (the thread is not started: the owner calls start()) ----
    // Runs `exepath` with a copy of `args` (argument 0 stands for the
    // program) in `exedir`; `fdsp` (three descriptors, or null for none) and
    // the spawn flag bits go to pnspawn::spawn unchanged.
    ctl_spawn(const ustring& exepath, const arglist& args, const ustring& exedir, ctl_statep statep, int* fdsp,
              unsigned long flags, pnspawn::priority run_priority);
    // Runs the session's own executable and argument list; the state's list
    // gets the executable's name in front (and the TLS flag), so this must
    // run before anything else uses that list.
    ctl_spawn(ctl_statep statep, pnspawn::priority run_priority);
    // Waits up to the finish wait for a thread that has not finished, then
    // joins it.
    ~ctl_spawn() override;

    // ---- operations ----
    // Takes the thread's reference on the object, then starts the thread.
    void start() override;
    // Up to timeout_ms (uevent::infinite_timeout: without limit) for the
    // child's start; false when it did not come (a failed start never sets
    // it).
    bool wait_for_spawn(unsigned int timeout_ms);
    // Up to timeout_ms for the thread's end; then retcode = the child's
    // status (or the start's error code) and true. Else retcode untouched.
    bool wait_for_finish(int& retcode, unsigned int timeout_ms);
    // SIGKILL to the child: pnspawn::kill's result; -1 before the child has
    // been started.
    int killit();
    // The child's process id; -1 before it has been started or without one.
    int get_procid();
    // Descriptor file_no (0 to 2) as spawn left it, once the child has been
    // started (not waited for); -1 otherwise.
    int get_stdio_fd(int file_no);
    // The child will run as `user` and the user's group. Before start().
    bool same_user_as(const ustring& user);

    // Runs the child, then gives the thread's reference back.
    void body() override;
    // Runs on the thread once it has ended without owners: ends the object.
    void detach_action() override;

    // ---- test seam ----
    // Replaces the destructor's wait for an unfinished thread; returns the
    // previous value.
    static unsigned int set_finish_wait_ms(unsigned int ms);

private:
    ctl_spawn(const ctl_spawn&) = delete;
    ctl_spawn& operator=(const ctl_spawn&) = delete;

    // Starts the child, waits for it and reports its end; false when there
    // was no child to start.
    bool run();

    ctl_statep statep;
    uevent spawned;   // manual reset; set once the child has been started
    uevent finished;  // manual reset; set when the thread is done
    int return_code;  // read by owners only after `finished`
    pnspawn_file_descriptors pnspawn_fds;
    ortle::auto_ptr<pnspawn> processp;  // null without a state
    const pnspawn::priority run_priority;
    // body() has got to its end; nothing is left to wait for.
    std::atomic<bool> body_done;

    static std::atomic<unsigned int> finish_wait_ms;

    PN_POOLED_ALLOC_TAG(ctl_spawn, "ctl_spawn")
};

class ctl_spawnp : public refcounter<ctl_spawn> {
public:
    ctl_spawnp() = default;
    ctl_spawnp(ctl_spawn* p) : refcounter<ctl_spawn>(p) {}
    ctl_spawnp(const ctl_spawnp& o) = default;
    ctl_spawnp& operator=(const ctl_spawnp& o) = default;
    ~ctl_spawnp() override = default;

    PN_POOLED_ALLOC(ctl_spawnp)
};

// Trace switch of the engine spawner: bit 0x40 of debug word 14.
bool ctl_spawn_trace();
