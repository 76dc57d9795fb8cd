// Fuzz target: a breadcrumb file's text read back. Whatever is read, its
// written form reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/log/breadcrumb.h"
#include "support/fuzz_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ustring text = fuzz::rawtext(data, size);
    const breadcrumb b(text, size > 0 && (data[0] & 1) != 0);
    char buf[breadcrumb::MAX_BUFFER];
    const unsigned long len = b.image(buf, sizeof buf);
    if (len >= sizeof buf || strlen(buf) != len) abort();
    const breadcrumb again(b.image(), false);
    if (strcmp(again.getreason(), b.getreason()) != 0 || strcmp(again.getinfo(), b.getinfo()) != 0) abort();
    return 0;
}
