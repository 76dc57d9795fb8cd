// The stream form of a string: any bytes read without asking for more
// memory than arrives, and what is read is written and read back unchanged.
#include <cstdint>
#include <sstream>
#include <string>

#include "support/fuzz_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream is(std::string(reinterpret_cast<const char*>(data), size));
    ustring s;
    s.read(is);
    fuzz::require(static_cast<size_t>(s.bytelength()) <= size);
    std::ostringstream os;
    s.write(os);
    std::istringstream again(os.str());
    ustring back;
    back.read(again);
    fuzz::require(fuzz::bytes(back) == fuzz::bytes(s));
    return 0;
}
