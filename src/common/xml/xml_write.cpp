// Writing xml_message trees as XML text. Nothing is escaped here: values
// and text are stored escaped and are written exactly as stored.
#include <cstring>
#include <string>

#include "common/log/debug.h"
#include "common/threads/mtex.h"
#include "common/xml/xml_message.h"

namespace {

// Collects output and hands it to the buffer in large pieces, so that the
// growing buffer is not locked and extended once per token.
class sink {
public:
    explicit sink(fileref& res) : res(res) { buf.reserve(chunk); }
    ~sink() { flush(); }
    sink(const sink&) = delete;
    sink& operator=(const sink&) = delete;

    void put(const char* p, size_t n) {
        if (buf.size() + n > chunk) {
            flush();
            if (n >= chunk) {
                res.append(p, static_cast<int>(n));
                return;
            }
        }
        buf.append(p, n);
    }
    void put(const ustring& s) { put(s.tostr(), static_cast<size_t>(s.bytelength())); }
    void put(const char* s) { put(s, strlen(s)); }
    void put(char c) {
        if (buf.size() + 1 > chunk) flush();
        buf += c;
    }
    void flush() {
        if (!buf.empty()) res.append(buf.data(), static_cast<int>(buf.size()));
        buf.clear();
    }

private:
    static constexpr size_t chunk = 65536;
    fileref& res;
    std::string buf;
};

}  // namespace

// The writer proper, shared by appendimage and the recursion into children.
class xml_writer {
public:
    static void write(const xml_message& m, sink& out, bool showkids, const ustring& indent_in, const ustring& sep,
                      bool doindent) {
        const ustring indent = doindent ? indent_in : ustring();
        out.put(indent);
        out.put('<');
        out.put(m.command);
        ptrscope lock(m.getmutex());
        for (uint32_t i = 0; i < m.buckets(); ++i) {
            for (const xml_message::assocelem* e = m.head(i); e != nullptr; e = e->link) {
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
        bool hastext = m.value.size() > 0;
        bool haskids = !m.children.empty();
        if ((showkids && haskids) || hastext) {
            out.put('>');
            if (haskids) {
                out.put(sep);
                ustring deeper = indent + "  ";
                for (const xml_messagep& c : m.children) {
                    if (c.isdefined()) write(*c, out, true, deeper, sep, doindent);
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
                out.put(indent);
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
};

int xml_message::appendimage(fileref& res, bool showkids, const ustring& indent, const ustring& sep,
                             bool doindent) const {
    if (res.isnull()) {
        PN_VERIFY(!res.isnull());
        return 0;
    }
    sink out(res);
    xml_writer::write(*this, out, showkids, indent, sep, doindent);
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
