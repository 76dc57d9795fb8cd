/*
 * Answers both the process and the thread id from getpid, and declines to list processes.
 */
#include "pnclient/proccntl.h"

#include <unistd.h>

int proccntl::get_current_process_id() { return static_cast<int>(getpid()); }

uint64_t proccntl::get_current_thread_id() { return static_cast<uint64_t>(getpid()); }

bool proccntl::iterate(iterator& it, bool all) {
    (void)it;
    (void)all;
    return false;
}
