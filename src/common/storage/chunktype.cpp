// Chunk types.
#include "common/storage/chunktype.h"

#include "common/log/debug.h"

int chunktype::compelemsize() const {
    switch (base()) {
    case recipe2: return 22;
    case recipe4: return 24;
    case recipe8: return 28;
    default: return -1;
    }
}

void chunktype::set_dir() {
    const unsigned char b = base();
    if (b == atomic || b == recipe8 || b == recipe2 || b == recipe4) {
        val = static_cast<unsigned char>(val | 0x08);
        return;
    }
    debug::verify(false, "false", __FILE__, __LINE__);
}

ustring chunktype::image() const {
    const char* name = "unknown";
    if (val == encrypted)
        name = "encrypted";
    else if (base() == atomic)
        name = "atomic";
    else if (val == rwheader)
        name = "rwheader";
    else if (val == empty)
        name = "empty";
    else if (val == extatomic)
        name = "extatomic";
    else if (base() == recipe2)
        name = "recipe2";
    else if (base() == recipe4)
        name = "recipe4";
    else if (base() == recipe8)
        name = "recipe8";
    ustring s(name);
    if (is_dir())
        s += "(dir)";
    return s;
}
