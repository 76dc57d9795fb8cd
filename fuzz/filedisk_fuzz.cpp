// Whole files read from disk: the bytes as a file read back through the
// disk container (kept open and opened per operation), which must give
// them unchanged, and parsed as an XML file the way flag and message files
// are read. Nothing may crash.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/files/fileref.h"
#include "common/xml/xml_message.h"

namespace {

// A directory of the run's own, removed when the run ends.
char scratch[] = "/tmp/filedisk_fuzz.XXXXXX";

std::string filepath() { return std::string(scratch) + "/input.xml"; }

void removescratch() {
    unlink(filepath().c_str());
    rmdir(scratch);
}

const std::string& writefile(const uint8_t* data, size_t size) {
    static const std::string path = [] {
        if (mkdtemp(scratch) == nullptr) abort();
        atexit(removescratch);
        return filepath();
    }();
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) abort();
    if (size > 0 && fwrite(data, 1, size, f) != size) abort();
    fclose(f);
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ustring path(writefile(data, size));
    for (bool keepopen : {true, false}) {
        fileref f;
        f.initdisk(path, keepopen, false);
        if (f.iserror(filebase::ERRCODE_WARN) || f.size64() != static_cast<int64_t>(size)) abort();
        ustring all;
        f.getdata(all);
        if (static_cast<size_t>(all.bytelength()) != size) abort();
        if (size == 0) continue;
        if (memcmp(all.tostr(), data, size) != 0) abort();
        // The same bytes in pieces, the last one reaching past the end.
        std::string pieces;
        char buf[7];
        for (size_t at = 0; at < size; at += sizeof buf) {
            f.getslice(static_cast<int>(at), sizeof buf, buf);
            pieces.append(buf, sizeof buf);
        }
        if (pieces.compare(0, size, reinterpret_cast<const char*>(data), size) != 0) abort();
        for (size_t i = size; i < pieces.size(); ++i)
            if (pieces[i] != 0) abort();
    }
    xml_messagep m = xml_message::read_xmlfile(path, ustring("fuzz"));
    if (m.isdefined()) m->simage(ustring("\n"), true);
    return 0;
}
