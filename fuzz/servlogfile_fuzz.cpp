// Fuzz target: a rotating server log whose file and oldest copy hold the
// input (split at its first byte's value), walked line by line from offset
// 0. The walk must end, move forward and stay within the log's length.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/log/servlogfile.h"

namespace {

const std::string& scratch() {
    static const std::string dir = [] {
        char t[] = "/tmp/servlogfuzzXXXXXX";
        if (mkdtemp(t) == nullptr) abort();
        static std::string made = t;
        atexit([] { rmdir(made.c_str()); });
        return made;
    }();
    return dir;
}

void put(const std::string& path, const char* p, size_t n) {
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) abort();
    fwrite(p, 1, n, f);
    fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string base = scratch() + "/s.log";
    const char* p = reinterpret_cast<const char*>(data);
    const size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    put(base + ".001", p, cut);
    put(base, p + cut, size - cut);
    {
        servlogfile log(ustring(base), 1u << 20, 5);
        objoff_t at = 0;
        for (size_t steps = 0; steps <= size + 2; ++steps) {
            objoff_t end = 0;
            ustring msg;
            log.geterror(at, end, msg);
            if (end < at || end > log.length() || static_cast<objoff_t>(msg.bytelength()) > end - at) abort();
            if (end == at) break;
            at = end;
        }
    }
    unlink((base + ".001").c_str());
    unlink(base.c_str());
    return 0;
}
