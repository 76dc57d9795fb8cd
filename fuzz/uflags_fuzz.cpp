// Fuzz target: option words as a command line brings them, one word per
// line, parsed into a small option set of every option kind; the same bytes
// as a flag file, as an option string and as a text buffer; then the
// listings and the secret-name test over the same words.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/app/uflags.h"
#include "common/files/fileref.h"
#include "common/xml/xml_message.h"

namespace {

class fuzzflags : public uflags {
public:
    fuzzflags() {
        exit_on_error = false;
        exit_on_help = false;
        // Flag files would read whatever path the input names.
        remove(ustring("flagfile"));
        enter(new intflag(n, "n", "N.", 0, 0, 1, 10), ustring());
        enter(new boolflag(b, "b", "B.", 0, false), ustring());
        baseflag* v = new levelflag(v_, "verbose", "V.", 0, 0);
        enter(v, ustring());
        enter_alias(v, ustring("v"));
        baseflag* x = new stringflag(s, "xname", "X.", 0, ustring());
        enter(x, ustring());
        enter_alias(x, ustring("x"));
        enter(new debugflag(d, "dbg", "D.", 30, 4), ustring());
        enter(new longlongflag(u, "big", "U.", 0, 0), ustring());
        enter(new biglongflag(i64, "sbig", "S.", 0, 0), ustring());
        enter(new doubleflag(dbl, "ratio", "R.", 0, 0), ustring());
        enter(new floatflag(flt, "f", "F.", 0, 0), ustring());
        enter(new stringnflag(sn, "label", "L.", 0, ustring(), 8), ustring());
        enter(new hiddenstringflag(h, "password", "P.", 0, ustring()), ustring());
        enter(new pathflag(p, "dir", "D.", 0, ustring()), ustring());
        enter(new listflag(l, "include", "I.", true, 0, ustring("a")), ustring());
        enter(new singlelistflag(sl, "single", "S.", true, 0, ustring("a")), ustring());
        enter(new obsoleteflag("old", "O.", 0), ustring());
    }
    // Option errors and help would flood the fuzzer's output.
    void output(const ustring&) override {}

    int n = 0, v_ = 0, d = 0;
    bool b = false;
    uint64_t u = 0;
    int64_t i64 = 0;
    double dbl = 0;
    float flt = 0;
    ustring s, sn, h, p;
    stringlist l, sl;
};

// One scratch file per process for the flag-file reading, removed at exit.
const char* scratchfile() {
    static std::string path;
    if (path.empty()) {
        char t[] = "/tmp/uflags_fuzzXXXXXX";
        const int fd = mkstemp(t);
        if (fd >= 0) close(fd);
        path = t;
        atexit([] { unlink(path.c_str()); });
    }
    return path.c_str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzflags f;
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    while (at <= text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        // Words are C strings: a zero byte ends one, as on a command line.
        const ustring word(text.substr(at, nl - at).c_str());
        f.parse(word, ustring(), true);
        hiddenstringflag::is_password(word);
        at = nl + 1;
    }

    fuzzflags file;
    if (FILE* out = fopen(scratchfile(), "wb")) {
        fwrite(data, 1, size, out);
        fclose(out);
        file.parsefile(ustring(scratchfile()));
    }
    fuzzflags str;
    str.parsestring(ustring(text.c_str()), ',');
    fuzzflags buf;
    fileref held;
    held.initmem(data, size);
    buf.parsefileref(held);

    f.get_ignored_flags(ustring("pnoracle"));
    f.get_ignored_flags(ustring("tool_none"));
    f.commandline();
    f.printusage();
    f.printhelp(false);
    f.xmlhelp();
    return 0;
}
