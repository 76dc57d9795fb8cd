// Fuzz target: the bytes as the client id file cid.bin. A file that reads
// as valid is written back and must read back as the same address, client
// id and server id.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/app/client_config_flags.h"

namespace {

class fuzzset : public client_config_flags {
public:
    fuzzset() { remove(ustring("flagfile")); }
    void error(const ustring&) override { ++errorcount; }
};

const std::string& scratchdir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/clientid_fuzz.XXXXXX";
        const char* d = mkdtemp(tmpl);
        return std::string(d != nullptr ? d : "/tmp");
    }();
    return dir;
}

std::string text_of(const ustring& s) { return std::string(s.tostr(), static_cast<size_t>(s.bytelength())); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = scratchdir() + "/cid.bin";
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) return 0;
    fwrite(data, 1, size, f);
    fclose(f);

    fuzzset first;
    first.vardir = ustring(scratchdir().c_str());
    ustring hfsid;
    if (!first.read_clientid(hfsid)) return 0;

    if (!client_config_flags::write_clientid(first.hfsaddr, first.clientid, first.vardir, hfsid)) return 0;
    fuzzset second;
    second.vardir = first.vardir;
    ustring hfsid2;
    if (!second.read_clientid(hfsid2) || text_of(second.hfsaddr) != text_of(first.hfsaddr) ||
        text_of(second.clientid) != text_of(first.clientid) || text_of(hfsid2) != text_of(hfsid))
        std::abort();
    return 0;
}
