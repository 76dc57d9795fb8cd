#include "common/memory/countptr.h"

#include "common/log/debug.h"

int countptr::delref() {
    int n = --refcount;
    if (n == 0)
        delete this;
    else if (n < 0)
        delreferr(n);
    return n;
}

void countptr::delreferr(int count) {
    debug::bt_error("too many delrefs count=%d this=%p", count, static_cast<void*>(this));
}

int64_t component::ordinal() {
    debug::verify(false, "false", __FILE__, __LINE__);
    return 0;
}

bool container::callback(component*) { return false; }

bool container::newelem(int) { return false; }
