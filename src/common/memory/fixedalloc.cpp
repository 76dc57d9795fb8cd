#include "common/memory/fixedalloc.h"

#include <cstdlib>
#include <cstring>

#include "common/os/uwrapper.h"

// The header before every block.
struct fixedalloc::conscell {
    int32_t chunksize;  // the size asked for
    // The next free block while released; while in use the marker twice,
    // so that its last four bytes are the marker.
    union {
        conscell* link;
        uint32_t marker[2];
    };
};


char* fixedalloc::fixedspace = nullptr;
char* fixedalloc::fixedptr = nullptr;
char* fixedalloc::fixedend = nullptr;
fixedalloc::conscell* fixedalloc::freetab[32] = {};
unsigned fixedalloc::magic = 0;
int32_t fixedalloc::allocbytes = 0;
int32_t fixedalloc::alloccalls = 0;

namespace {
constexpr size_t spacesize = 134217728;

int32_t sizeclass(int n, int& h) {
    h = 2;
    while ((int64_t{1} << h) < n) ++h;
    return static_cast<int32_t>(int64_t{1} << h);
}
}  // namespace

void fixedalloc::init(unsigned m) {
    static_assert(sizeof(conscell) == 16, "16-byte header");
    magic = m;
    fixedspace = static_cast<char*>(malloc(spacesize));
    if (fixedspace == nullptr) {
        uwrapper::ufprintf_console(stderr, "fixedalloc cannot create space\n");
        exit(1);
    }
    fixedptr = fixedspace;
    fixedend = fixedspace + spacesize;
}

void* fixedalloc::alloc(int n, const char* /*classname*/) {
    if (n < 0) n = 0;
    int h;
    const int32_t s = sizeclass(n, h);
    conscell* c = h < 32 ? freetab[h] : nullptr;
    if (c != nullptr) {
        freetab[h] = c->link;
    } else {
        // Carved in steps of 16 bytes, so that every block keeps the C
        // library's alignment even after blocks of 4 and 8 bytes.
        const size_t step = (static_cast<size_t>(s) + sizeof(conscell) + 15) & ~size_t(15);
        if (static_cast<size_t>(fixedend - fixedptr) < step) {
            uwrapper::ufprintf_console(stderr, "fixedalloc out of space\n");
            exit(1);
        }
        c = reinterpret_cast<conscell*>(fixedptr);
        fixedptr += step;
    }
    c->chunksize = n;
    c->marker[0] = c->marker[1] = magic;
    ++alloccalls;
    allocbytes += n;
    return c + 1;
}

void fixedalloc::ffree(void* p) {
    conscell* c = static_cast<conscell*>(p) - 1;
    if (c->marker[0] != magic || c->marker[1] != magic) {
        uwrapper::ufprintf_console(stderr, "fixedalloc magic error\n");
    }
    int h;
    sizeclass(c->chunksize, h);
    --alloccalls;
    allocbytes -= c->chunksize;
    c->link = freetab[h];
    freetab[h] = c;
}

void fixedalloc::stats(FILE* f) {
    fprintf(f, "fixedalloc calls=%d bytes=%d total=%d\n", alloccalls, allocbytes,
            static_cast<int>(fixedptr - fixedspace));
}
