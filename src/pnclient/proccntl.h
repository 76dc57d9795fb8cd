// Process and thread numbers for control-message ids. On this platform the
// thread number of a thread that was not started as a threadbase is the
// process id; the process listing is not offered.
#pragma once

#include <cstdint>

class proccntl {
public:
    // Visitor of a process listing (never called here).
    class iterator {
    public:
        virtual ~iterator() = default;
        virtual bool callback(int processid) = 0;
    };

    // The OS process id.
    static int get_current_process_id();
    // The process id as well, widened.
    static uint64_t get_current_thread_id();
    // Always false: process listing is not offered.
    static bool iterate(iterator& it, bool all);

    proccntl() = delete;
};
