// Fuzz target: a build-facts record read back from a stream, then written
// out again in every form.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "common/app/buildinfo.h"
#include "common/xml/xml_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream is(std::string(reinterpret_cast<const char*>(data), size));
    const buildinfo b(is);
    b.info();
    b.image();
    b.xmlmess()->simage(ustring("\n"), true);
    std::ostringstream os;
    b.streamto(os);
    return 0;
}
