// Output pipe reader: a child's output, whatever its bytes, collects as
// its lines without their line ends, each followed by "\n" under donewline;
// nothing is lost, split or invented (NUL bytes and long lines included).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/files/fileref.h"
#include "common/strings/ustring.h"
#include "pnclient/pnspawnpipe.h"

namespace {

// The lines of `in` as the reader should store them.
std::string expected(const std::string& in, bool donewline) {
    std::string out;
    size_t at = 0;
    while (at < in.size()) {
        size_t end = in.find('\n', at);
        end = end == std::string::npos ? in.size() : end + 1;
        size_t n = end - at;
        for (int k = 0; k < 2 && n > 0 && (in[at + n - 1] == '\n' || in[at + n - 1] == '\r'); ++k) --n;
        out.append(in, at, n);
        if (donewline) out += '\n';
        at = end;
    }
    return out;
}

std::string collected(const std::string& in, bool donewline) {
    FILE* f = in.empty() ? fopen("/dev/null", "r") : fmemopen(const_cast<char*>(in.data()), in.size(), "r");
    if (f == nullptr) abort();
    fileref data;
    data.initlist(0, true);
    pnspawnpipe::readlines(f, data, donewline, ustring("fuzz"));
    fclose(f);
    std::string out(static_cast<size_t>(data.size()), '\0');
    if (data.size() > 0) data.getdata(&out[0]);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);
    for (bool donewline : {true, false}) {
        if (collected(in, donewline) != expected(in, donewline)) abort();
    }
    return 0;
}
