// The record list operations of an element's implementation record.
#include "common/log/debug.h"
#include "common/records/direlem.h"

dirrecref DIRELEM::direlemimpl::finddirrec(int kind) const {
    const int n = reclist.size();
    for (int i = 0; i < n; ++i) {
        dirrecref r = reclist[i];
        if (r.isnull() || r->getkind() != kind) continue;
        // The listing readers look for the dependent hashes only in front.
        debug::verify(kind != 5 || i == 0, "kind!=5 || i==0", __FILE__, __LINE__);
        return r;
    }
    return dirrecref();
}

void DIRELEM::direlemimpl::deldirrec(int kind) {
    const int n = reclist.size();
    if (n == 0) return;
    dirreclist kept;
    bool matched = false;
    for (int i = 0; i < n; ++i) {
        dirrecref r = reclist[i];
        if (r.isdefined() && r->getkind() == kind)
            matched = true;
        else
            kept.push_back(r);
    }
    if (!matched) return;
    reclist.clear();
    for (int i = 0; i < kept.size(); ++i) reclist.push_back(kept[i]);
}
