// oratab: any bytes read as oratab lines give entries whose SID holds only
// oratab's SID characters and whose home holds no colon; reading ends.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/log/output.h"
#include "rman2/pnoracle_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (Out == nullptr) {
        Out = new output(ustring("pnoracle"));
        Out->setVerbosity(0);
    }
    std::string text(reinterpret_cast<const char*>(data), size);
    if (text.empty()) return 0;
    FILE* f = fmemopen(&text[0], text.size(), "r");
    if (f == nullptr) return 0;
    for (size_t lines = 0; lines <= size + 1; ++lines) {
        ustring home, sid;
        if (pnoracle_util::parse_oratab(f, home, sid)) {
            if (!pnoracle_util::oratab_sid_text(sid)) abort();
            if (home.hasString(ustring(":"))) abort();
        } else if (feof(f) || ferror(f)) {
            break;
        }
    }
    fclose(f);
    return 0;
}
