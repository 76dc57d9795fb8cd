// Test aid: waits that hold on a busy machine.
//
// CI runs on machines that other builds keep busy. A test that waits for a
// thread, a child process or a stand-in peer bounds the wait by `patience`:
// a machine ten times slower than a loaded one still meets it, and the test
// goes on as soon as the awaited event comes, so the bound costs nothing
// when all is well. A check that something did NOT happen first waits for
// an event that shows the other side is really waiting (sleepsin below),
// rather than for a fixed short time that a slow machine may not give it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>

constexpr int patience_secs = 120;
constexpr int patience_ms = patience_secs * 1000;
constexpr std::chrono::seconds patience{patience_secs};

// Polls cond every millisecond until it holds or limit has passed; the
// last answer.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = patience) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Whether the thread or process id sleeps in one of the given system calls
// (numbers of <sys/syscall.h>) at this moment, as /proc shows it.
inline bool sleepsin(pid_t id, std::initializer_list<long> calls) {
    std::ifstream f("/proc/" + std::to_string(id) + "/syscall");
    long nr = -1;
    if (!(f >> nr)) return false;  // "running", or no such task
    for (long c : calls)
        if (c == nr) return true;
    return false;
}
