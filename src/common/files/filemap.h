// Byte containers whose bytes are a file mapped into memory. `filefilemap`
// maps part of a `file` the caller keeps open (file::map) and unmaps it when
// it goes; reading and writing the bytes is plain memory access through the
// contiguous-block operations. A mapping that failed is reported by
// iserror() and must not be read.
#pragma once

#include "common/files/file.h"
#include "common/files/filemem.h"
#include "common/memory/safepool.h"

class filefilemap : public filembase {
public:
    // Maps size bytes of fd from offset in mode (file::mapmodes); fd must
    // outlive the container.
    filefilemap(file& fd, int size, int mode, int offset, bool random);
    ~filefilemap() override;

    ustring desc() const override { return ustring("filefilemap"); }
    bool iserror(errorseveritycode) const override { return fdata == nullptr; }

private:
    file& fd;
    file::mapcontext ctx;

    PN_POOLED_ALLOC(filefilemap)
};
