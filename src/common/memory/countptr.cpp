#include "common/memory/countptr.h"

#include "common/containers/tassoc.h"
#include "common/log/debug.h"
#include "common/memory/scalar.h"
#include "common/strings/ustring.h"

// ---- graphable -----------------------------------------------------------

// Objects are told apart by address; the set has its own lock so that one
// context may be shared by the threads of a dump.
class graphable::graphcontext::visited : public tassoc<scalar<const graphable*>, bool> {
public:
    visited() : tassoc<scalar<const graphable*>, bool>(32, true) {}
};

graphable::graphcontext::graphcontext(FILE* f) : f(f), imp(::new visited()) {}

graphable::graphcontext::~graphcontext() { ::delete imp; }

bool graphable::graphcontext::firsttime(const graphable* g) const {
    bool seen = false;
    return imp->enter_if_undef(scalar<const graphable*>(g), true, seen);
}

void graphable::graphid(ustring& id) const { id = ustring::sprintf("G%p", static_cast<const void*>(this)); }

void graphable::graphimage(ustring& image) const { image = ustring("???"); }

void graphable::graphcolor(ustring& color) const { color = ustring("white"); }

void graphable::graph(FILE* f, const char* root) const {
    graphcontext ctx(f);
    ustring id;
    graphid(id);
    fprintf(f, "digraph G {\n");
    fprintf(f, "\t%s -> %s;\n", root, id.tostr());
    graph(ctx);
    fprintf(f, "}\n");
}

void graphable::graph(const graphcontext& ctx) const {
    if (!ctx.firsttime(this)) return;
    graphchildren(ctx);
    ustring id, image, color;
    graphid(id);
    graphimage(image);
    graphcolor(color);
    fprintf(ctx.f, "\t%s [label=\"%s\",style=filled,color=%s];\n", id.tostr(), image.tostr(), color.tostr());
}

void graphable::graphchildren(const graphcontext&) const {}

void graphable::graphchild(const graphcontext& ctx, const graphable* child, const char* color,
                           const char* label) const {
    child->graph(ctx);
    ustring id, cid;
    graphid(id);
    child->graphid(cid);
    fprintf(ctx.f, "\t%s -> %s [label=\"%s\", color=%s];\n", id.tostr(), cid.tostr(), label, color);
}

// ---- countptr ------------------------------------------------------------

bool countptr::delref_unless_last() {
    for (;;) {
        const int n = refcount.value();
        if (n <= 1) return false;
        if (refcount.compare_set(n, n - 1)) return true;
    }
}

int countptr::delref() {
    // The only reference is the caller's: no other thread can take or drop
    // one now, so the object goes without the locked decrement. The acquire
    // load orders this after the other owners' releases.
    if (refcount.acquire() == 1) {
        delete this;
        return 0;
    }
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
