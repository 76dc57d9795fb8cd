// Writing xml_message trees as XML text. Nothing is escaped here: values
// and text are stored escaped and are written exactly as stored.
#include <cstdint>
#include <cstring>

#include "common/log/debug.h"
#include "common/xml/xml_message.h"

namespace {

// Collects output on the stack and hands it to the buffer in large pieces,
// so that the growing buffer is not locked and extended once per token.
class sink {
public:
    explicit sink(fileref& res) : res(res), used(0) {}
    ~sink() { flush(); }
    sink(const sink&) = delete;
    sink& operator=(const sink&) = delete;

    void put(const char* p, size_t n) {
        if (n > room - used) {
            putlong(p, n);
            return;
        }
        memcpy(buf + used, p, n);
        used += n;
    }
    void put(const ustring& s) { put(s.tostr(), static_cast<size_t>(s.bytelength())); }
    void put(char c) {
        if (used == room) flush();
        buf[used++] = c;
    }
    // n blanks.
    void blanks(size_t n) {
        static const char run[] = "                                                                ";
        for (; n > sizeof run - 1; n -= sizeof run - 1) put(run, sizeof run - 1);
        put(run, n);
    }
    void flush() {
        if (used > 0) res.append(buf, static_cast<int>(used));
        used = 0;
    }

private:
    void putlong(const char* p, size_t n) {
        flush();
        if (n >= room) {
            res.append(p, static_cast<int>(n));
            return;
        }
        memcpy(buf, p, n);
        used = n;
    }

    static constexpr size_t room = 16384;
    fileref& res;
    size_t used;
    char buf[room];
};

}  // namespace

// The writer proper, shared by appendimage and the recursion into children.
class xml_writer {
public:
    // An element at depth levels below the first one written; with
    // doindent its lines begin with indent and two blanks per level.
    static void write(const xml_message& m, sink& out, bool showkids, const ustring& indent, size_t depth,
                      const ustring& sep, bool doindent) {
        putindent(out, indent, depth, doindent);
        out.put('<');
        out.put(m.command);
        xml_message::readscope hold(m);
        const uint32_t buckets = m.buckets();
        if (buckets <= 64) {
            // Most buckets are empty: find the others first, without a
            // branch per bucket, then visit them in the same order.
            uint64_t used = 0;
            for (uint32_t i = 0; i < buckets; ++i) used |= static_cast<uint64_t>(m.head(i) != nullptr) << i;
            for (; used != 0; used &= used - 1) putchain(out, m.head(static_cast<uint32_t>(__builtin_ctzll(used))));
        } else {
            for (uint32_t i = 0; i < buckets; ++i) putchain(out, m.head(i));
        }
        bool hastext = m.value.size() > 0;
        bool haskids = !m.children.empty();
        if ((showkids && haskids) || hastext) {
            out.put('>');
            if (haskids) {
                out.put(sep);
                for (const xml_messagep& c : m.children) {
                    if (c.isdefined()) write(*c, out, true, indent, depth + 1, sep, doindent);
                }
            }
            if (hastext) {
                fileref text = m.value;
                if (text.contiguous()) {
                    out.put(text.start(), static_cast<size_t>(text.size()));
                } else {
                    ustring s;
                    text.getdata(s);
                    out.put(s);
                }
            } else {
                putindent(out, indent, depth, doindent);
            }
            out.put("</", 2);
            out.put(m.command);
            out.put('>');
            out.put(sep);
        } else {
            out.put(" />", 3);
            out.put(sep);
        }
    }

private:
    // The attributes of one bucket's chain, from its head.
    static void putchain(sink& out, const xml_message::assocelem* e) {
        for (; e != nullptr; e = e->link) {
            out.put(' ');
            out.put(e->key);
            out.put('=');
            if (e->val.isempty()) {
                out.put("\"\"", 2);
            } else if (e->val.first() == '"') {
                out.put(e->val);  // brings its own quotes
            } else {
                out.put('"');
                out.put(e->val);
                out.put('"');
            }
        }
    }

    static void putindent(sink& out, const ustring& indent, size_t depth, bool doindent) {
        if (!doindent) return;
        out.put(indent);
        out.blanks(2 * depth);
    }
};

int xml_message::appendimage(fileref& res, bool showkids, const ustring& indent, const ustring& sep,
                             bool doindent) const {
    if (res.isnull()) {
        PN_VERIFY(!res.isnull());
        return 0;
    }
    sink out(res);
    xml_writer::write(*this, out, showkids, indent, 0, sep, doindent);
    return 0;
}

int xml_message::size(int level) const {
    int total = bytesize + value.size();
    if (!children.empty()) {
        total += command.bytelength() + 1;
        for (const xml_messagep& c : children) {
            if (c.isdefined()) total += c->size(level + 1) + 2 * level + 1;
        }
    }
    return total;
}

fileref xml_message::image(bool showkids, const ustring& indent, const ustring& sep, bool doindent) const {
    fileref res;
    res.initlist(showkids ? size(0) + 100 : 1024, true);
    appendimage(res, showkids, indent, sep, doindent);
    return res;
}

fileref xml_message::fimage(const ustring& sep, bool doindent) const { return image(true, ustring(), sep, doindent); }

ustring xml_message::simage(const ustring& sep, bool doindent) const {
    fileref f = fimage(sep, doindent);
    ustring s;
    f.getdata(s);
    return s;
}
