#include "common/os/namedpipe.h"

#include <unistd.h>

#include "common/os/uwrapper.h"

namedpipe::namedpipe(direction direct, const upath& path) : pipedirect(direct), pipepath(path) {}

namedpipe::~namedpipe() {
    disconnect(false);
    if (createdpipe) uwrapper::uunlink(pipepath.image("/"));
}

int namedpipe::disconnect(bool /*forceerror*/) {
    int rc = -1;
    if (pipedesc >= 0) {
        int fd = pipedesc;
        pipedesc = -1;
        if (pipefid != nullptr) {
            rc = fclose(pipefid);
            pipefid = nullptr;
        } else {
            rc = close(fd);
        }
    }
    connected = false;
    return rc;
}
