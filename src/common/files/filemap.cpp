#include "common/files/filemap.h"

filefilemap::filefilemap(file& f, int size, int mode, int offset, bool random) : fd(f), ctx() {
    fdata = static_cast<char*>(fd.map(size, static_cast<file::mapmodes>(mode), offset, random, ctx));
    // A failed mapping holds no bytes, so no operation can reach through
    // the null block.
    fsize = fdata != nullptr ? size : 0;
}

filefilemap::~filefilemap() { fd.unmap(ctx); }

// ---- factory ----------------------------------------------------------------------

void fileref::initmap(file& fd, int size, int mode, int offset, bool random) {
    setbase(new filefilemap(fd, size, mode, offset, random));
}
