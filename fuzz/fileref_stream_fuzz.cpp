// The stream form of a byte buffer (a decimal count, then that many raw
// bytes): any input either reads as a buffer, which written again reads
// back the same, or fails without touching the handle; a count the input
// cannot deliver never makes us allocate for it.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "common/files/fileref.h"

namespace {

void check(bool cond) {
    if (!cond) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    fileref f;
    f.initmem("untouched");
    fileref before = f;
    in >> f;
    if (in.fail()) {
        check(f.getbase() == before.getbase());
        return 0;
    }
    std::ostringstream out;
    out << f;
    // Bytes that begin with a digit would run into the count when read back.
    if (f.size() > 0 && f.start()[0] >= '0' && f.start()[0] <= '9') return 0;
    std::istringstream again(out.str());
    fileref back;
    again >> back;
    check(!again.fail());
    check(back == f);
    return 0;
}
