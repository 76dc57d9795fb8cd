// Reading XML text into xml_message trees. The syntax is read by RapidXML
// in its non-destructive mode (no terminators written, no entities
// translated), so attribute values and text reach the message exactly as
// written, which is their stored form. Everything after that pass is ours:
// which node becomes the message, the copying of names and values, the
// sharing of equal names, the root-only mode and the ticket capture.
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <rapidxml/rapidxml.hpp>

#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/xml/securesessionticket.h"
#include "common/xml/xml_message.h"

namespace {

// parse_no_data_nodes | parse_no_string_terminators |
// parse_no_entity_translation: the input is read, never written.
constexpr int parseflags = rapidxml::parse_fastest;

// Deeper nesting is refused before RapidXML recurses into it: both its
// parser and the conversion below use one stack frame chain per level.
constexpr int maxdepth = 512;

typedef rapidxml::xml_node<char> xnode;
typedef rapidxml::xml_attribute<char> xattr;

const char* const secureticketname = "secure_st_connection";
const char* const plainticketname = "session-ticket";

// One shared string per distinct byte sequence. A thread keeps the names of
// its parses from one parse to the next, so a message like an earlier one
// finds its names made already; a table that has grown past keeplimit names
// or keepbytes bytes of them is emptied when its parse ends. Within a parse
// nothing is dropped: equal names always share one string.
class namecache {
public:
    namecache() : slots(initialslots), used(0), bytes(0) {}

    const ustring& get(const char* p, size_t n) {
        uint32_t h = hash(p, n);
        size_t mask = slots.size() - 1;
        size_t i = h & mask;
        for (;;) {
            slot& s = slots[i];
            if (s.name.isnull()) break;
            if (s.h == h && static_cast<size_t>(s.name.bytelength()) == n && samebytes(s.name.tostr(), p, n))
                return s.name;
            i = (i + 1) & mask;
        }
        if ((used + 1) * 4 > slots.size() * 3) {
            grow();
            return get(p, n);
        }
        slot& s = slots[i];
        s.h = h;
        s.name = ustring(p, static_cast<int>(n));
        ++used;
        bytes += n;
        return s.name;
    }

    // The end of a parse: keeps the names unless there are too many.
    void endparse() {
        if (used <= keeplimit && bytes <= keepbytes) return;
        std::vector<slot> fresh(initialslots);
        fresh.swap(slots);
        used = 0;
        bytes = 0;
    }

private:
    struct slot {
        uint32_t h = 0;
        ustring name;  // null: a free slot
    };

    static constexpr size_t initialslots = 256;
    static constexpr size_t keeplimit = 1024;
    static constexpr size_t keepbytes = 32768;

    // Names are short: they are read in words, the last word overlapping
    // the one before it, and never beyond their n bytes.
    static uint64_t word8(const char* p) {
        uint64_t v;
        memcpy(&v, p, 8);
        return v;
    }
    static uint64_t word4(const char* p) {
        uint32_t v;
        memcpy(&v, p, 4);
        return v;
    }
    static uint64_t mix(uint64_t h, uint64_t v) {
        h = (h ^ v) * 0xff51afd7ed558ccdULL;
        return h ^ (h >> 32);
    }
    static uint32_t hash(const char* p, size_t n) {
        uint64_t h = n * 0x9e3779b97f4a7c15ULL;
        size_t i = 0;
        for (; i + 8 <= n; i += 8) h = mix(h, word8(p + i));
        if (i == n) return static_cast<uint32_t>(h);
        if (n >= 8) return static_cast<uint32_t>(mix(h, word8(p + n - 8)));
        if (n >= 4) return static_cast<uint32_t>(mix(h, word4(p) << 32 | word4(p + n - 4)));
        uint64_t b = static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[n / 2]) << 8 |
                     static_cast<unsigned char>(p[n - 1]) << 16;
        return static_cast<uint32_t>(mix(h, b));
    }
    static bool samebytes(const char* a, const char* b, size_t n) {
        if (n >= 8) {
            for (size_t i = 0; i + 8 <= n; i += 8)
                if (word8(a + i) != word8(b + i)) return false;
            return word8(a + n - 8) == word8(b + n - 8);
        }
        if (n >= 4) return word4(a) == word4(b) && word4(a + n - 4) == word4(b + n - 4);
        for (size_t i = 0; i < n; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }

    // Twice the slots; at most three quarters full.
    void grow() {
        std::vector<slot> old(slots.size() * 2);
        old.swap(slots);
        size_t mask = slots.size() - 1;
        for (slot& s : old) {
            if (s.name.isnull()) continue;
            size_t i = s.h & mask;
            while (!slots[i].name.isnull()) i = (i + 1) & mask;
            slots[i] = std::move(s);
        }
    }

    std::vector<slot> slots;
    size_t used;
    size_t bytes;
};

// The calling thread's name tables for element and attribute names (kept
// apart, as they are shared apart). A parse that finds them taken (one
// running further up the same thread) uses tables of its own.
class borrowednames {
public:
    borrowednames() {
        if (!slot.busy) {
            slot.busy = true;
            mine = false;
            elements = &slot.elements;
            attributes = &slot.attributes;
        } else {
            mine = true;
            elements = new namecache();
            attributes = new namecache();
        }
    }
    ~borrowednames() {
        if (mine) {
            delete elements;
            delete attributes;
        } else {
            elements->endparse();
            attributes->endparse();
            slot.busy = false;
        }
    }
    borrowednames(const borrowednames&) = delete;
    borrowednames& operator=(const borrowednames&) = delete;

    namecache* elements;
    namecache* attributes;

private:
    struct threadslot {
        namecache elements;
        namecache attributes;
        bool busy = false;
    };
    static thread_local threadslot slot;

    bool mine;
};

thread_local borrowednames::threadslot borrowednames::slot;

// What one parse shares among all its elements.
struct parseshared {
    parseshared() {
        static const char none = 0;
        notext.initmem(&none, 0);
    }
    fileref notext;  // the empty text of elements without text (never grows)
    namecache* elements = nullptr;
    namecache* attributes = nullptr;
};

// The name at p (n bytes): the shared one, else a new one in scratch.
const ustring& name_of(namecache* cache, const char* p, size_t n, ustring& scratch) {
    if (cache != nullptr) return cache->get(p, n);
    scratch = ustring(p, static_cast<int>(n));
    return scratch;
}

// An attribute value as stored. A single-quoted value may hold '"', which
// the writer (always quoting with '"') would turn into the end of the value
// and a new attribute: it is stored as "&quot;" instead.
ustring attrvalue(const xattr* a) {
    const char* v = a->value();
    size_t n = a->value_size();
    if (n == 0) return ustring(v, 0);
    if (v[-1] != '\'' || memchr(v, '"', n) == nullptr) return ustring(v, static_cast<int>(n));
    std::string out;
    out.reserve(n + 16);
    for (size_t i = 0; i < n; ++i) {
        if (v[i] == '"')
            out += "&quot;";
        else
            out += v[i];
    }
    return ustring(out.data(), static_cast<int>(out.size()));
}

// Skips p to just past the first occurrence of end; null when none.
const char* skippast(const char* p, const char* end) {
    const char* f = strstr(p, end);
    return f == nullptr ? nullptr : f + strlen(end);
}

typedef rapidxml::internal::lookup_tables<0> rxtables;
bool rxspace(char c) { return rxtables::lookup_whitespace[static_cast<unsigned char>(c)] != 0; }
bool rxname(char c) { return rxtables::lookup_node_name[static_cast<unsigned char>(c)] != 0; }
bool rxattrname(char c) { return rxtables::lookup_attribute_name[static_cast<unsigned char>(c)] != 0; }
const char* skipspace(const char* p) {
    while (rxspace(*p)) ++p;
    return p;
}

// Whether RapidXML, reading text, would hold more than limit elements open
// at once (it recurses once per level, and so does the conversion below).
// The walk takes the very steps RapidXML takes with our flags, with its own
// character tables, but keeps the depth in a counter: a quote inside a name,
// a "</" inside a DOCTYPE or a comment cannot make the two disagree. It stops
// at the first fault RapidXML would throw on, leaving the report to it.
// *where receives the start tag that goes too deep.
bool nests_too_deep(const char* text, int limit, const char** where) {
    // Every element held open, and the start tag that goes too deep, begins
    // at a '<' of its own: a text with at most limit of them cannot nest too
    // deeply, whatever it holds, and needs no walk.
    int tags = 0;
    for (const char* lt = strchr(text, '<'); lt != nullptr && tags <= limit; lt = strchr(lt + 1, '<')) ++tags;
    if (tags <= limit) return false;
    const char* p = text;
    if (static_cast<unsigned char>(p[0]) == 0xEF && static_cast<unsigned char>(p[1]) == 0xBB &&
        static_cast<unsigned char>(p[2]) == 0xBF)
        p += 3;
    int depth = 0;  // elements open
    for (;;) {
        if (depth == 0) {
            p = skipspace(p);
            if (*p != '<') return false;  // the end, or text RapidXML refuses
        } else {
            while (*p != '<' && *p != 0) ++p;  // element text
            if (*p == 0) return false;
            if (p[1] == '/') {
                p = p + 2;
                while (rxname(*p)) ++p;
                p = skipspace(p);
                if (*p != '>') return false;
                ++p;
                --depth;
                continue;
            }
        }
        const char* tag = p++;
        if (*p == '?') {
            p = skippast(p + 1, "?>");
        } else if (*p == '!') {
            if (p[1] == '-' && p[2] == '-') {
                p = skippast(p + 3, "-->");
            } else if (p[1] == '[' && strncmp(p + 2, "CDATA[", 6) == 0) {
                p = skippast(p + 8, "]]>");
            } else if (p[1] == 'D' && strncmp(p + 2, "OCTYPE", 6) == 0 && rxspace(p[8])) {
                // To the '>' outside brackets; brackets nest.
                p += 9;
                while (*p != '>') {
                    if (*p == 0) return false;
                    if (*p++ != '[') continue;
                    for (int brackets = 1; brackets > 0; ++p) {
                        if (*p == 0) return false;
                        if (*p == '[') ++brackets;
                        if (*p == ']') --brackets;
                    }
                }
                ++p;
            } else {
                p = strchr(p + 1, '>');
                if (p != nullptr) ++p;
            }
        } else {
            if (depth >= limit) {
                *where = tag;
                return true;
            }
            const char* name = p;
            while (rxname(*p)) ++p;
            if (p == name) return false;
            p = skipspace(p);
            while (rxattrname(*p)) {
                while (rxattrname(*p)) ++p;
                p = skipspace(p);
                if (*p != '=') return false;
                p = skipspace(p + 1);
                char quote = *p;
                if (quote != '"' && quote != '\'') return false;
                p = strchr(p + 1, quote);
                if (p == nullptr) return false;
                p = skipspace(p + 1);
            }
            if (*p == '>') {
                ++depth;
                ++p;
            } else if (p[0] == '/' && p[1] == '>') {
                p += 2;
            } else {
                return false;
            }
        }
        if (p == nullptr) return false;
    }
}

// A RapidXML document for one parse. Each thread keeps one (it holds a
// sizeable static pool, too big for the stack and costly to allocate per
// message); a parse that finds it taken uses a document of its own.
class borroweddoc {
public:
    borroweddoc() {
        if (!slot.busy) {
            if (!slot.doc) slot.doc.reset(new rapidxml::xml_document<char>());
            slot.busy = true;
            doc = slot.doc.get();
        } else {
            own.reset(new rapidxml::xml_document<char>());
            doc = own.get();
        }
    }
    ~borroweddoc() {
        doc->clear();  // frees the pool's extra blocks
        if (own == nullptr) slot.busy = false;
    }
    borroweddoc(const borroweddoc&) = delete;
    borroweddoc& operator=(const borroweddoc&) = delete;

    rapidxml::xml_document<char>* operator->() const { return doc; }

private:
    struct threadslot {
        std::unique_ptr<rapidxml::xml_document<char>> doc;
        bool busy = false;
    };
    static thread_local threadslot slot;

    std::unique_ptr<rapidxml::xml_document<char>> own;
    rapidxml::xml_document<char>* doc;
};

thread_local borroweddoc::threadslot borroweddoc::slot;

}  // namespace

// The conversion of RapidXML's nodes into messages.
class xml_reader {
public:
    // One element node into msg, which the calling thread alone holds.
    static bool convert(xml_message& msg, const xnode* node, bool construct_full_message, parseshared& share) {
        if (node == nullptr) return false;
        ustring scratch;
        msg.command = name_of(share.elements, node->name(), node->name_size(), scratch);
        msg.bytesize += msg.command.bytelength() + 6;
        for (const xattr* a = node->first_attribute(); a != nullptr; a = a->next_attribute())
            msg.enterparsed(name_of(share.attributes, a->name(), a->name_size(), scratch), attrvalue(a));
        if (node->value_size() == 0) {
            msg.value = share.notext;
        } else {
            fileref text;
            text.initmem(node->value(), node->value_size());
            msg.value = text;
        }
        if (!construct_full_message) return true;
        size_t kids = 0;
        for (const xnode* c = node->first_node(); c != nullptr; c = c->next_sibling()) ++kids;
        msg.children.reserve(msg.children.size() + kids);
        for (const xnode* c = node->first_node(); c != nullptr; c = c->next_sibling()) {
            if (c->type() != rapidxml::node_element) continue;
            xml_messagep child;
            child.adoptnew(new xml_message());
            child->isvalid = convert(*child, c, true, share);
            msg.children.push_back(std::move(child));
        }
        return true;
    }
};

bool xml_message::parse(const ustring& s) {
    if ((debug::xflag[29] & 0x10000) != 0 || use_old_parser) return oldparse(s);
    if (s.isempty()) return true;
    return parse(s.tostr(), true);
}

bool xml_message::parse(const fileref& f, bool construct_full_message) {
    bool old = (debug::xflag[29] & 0x10000) != 0 || use_old_parser;
    if (construct_full_message || old) parsed_input.free();
    if (old) return oldparse(f);
    if (f.isnull() || f.size() == 0) return true;
    if (!f.contiguous() || f.start()[f.size() - 1] != 0) {
        ustring s;
        f.getdata(s);
        return parse(s);
    }
    if (!construct_full_message) parsed_input = f;
    return parse(f.start(), construct_full_message);
}

bool xml_message::parse(const char* input, bool construct_full_message) {
    if (input == nullptr) return true;
    if (static_cast<unsigned char>(input[0]) == 0xEF && static_cast<unsigned char>(input[1]) == 0xBB &&
        static_cast<unsigned char>(input[2]) == 0xBF)
        input += 3;

    const char* deep = nullptr;
    if (nests_too_deep(input, maxdepth, &deep)) {
        debug::msg("xml_message::parse parse error: %s at %p in input", "elements nested too deeply",
                   static_cast<const void*>(deep));
        isvalid = false;
        return false;
    }

    borroweddoc doc;
    try {
        // The flags make RapidXML read without writing.
        doc->parse<parseflags>(const_cast<char*>(input));
    } catch (const rapidxml::parse_error& e) {
        debug::msg("xml_message::parse parse error: %s at %p in input", e.what(), e.where<void>());
        isvalid = false;
        return false;
    }

    const xnode* first = nullptr;
    for (const xnode* n = doc->first_node(); n != nullptr; n = n->next_sibling()) {
        if (n->type() == rapidxml::node_element) {
            first = n;
            break;
        }
    }
    if (first == nullptr) return true;

    parseshared share;
    std::optional<borrowednames> names;
    if (dedup_parse && (debug::xflag[29] & 0x20000) == 0) {
        names.emplace();
        share.elements = names->elements;
        share.attributes = names->attributes;
    }
    bool result = xml_reader::convert(*this, first, construct_full_message, share);
    isvalid = result;

    if (parse_ticket && (debug::xflag[29] & 0x8000) == 0) {
        bool found = false;
        if ((debug::xflag[31] & 0x80) == 0) {
            size_t sl = strlen(secureticketname);
            for (const xnode* n = first; n != nullptr; n = n->next_sibling()) {
                if (n->type() != rapidxml::node_element) continue;
                if (n->name_size() == sl && memcmp(n->name(), secureticketname, sl) == 0) {
                    ticket = ustring("<") + ustring(n->name());
                    found = true;
                    // Only carried, never verified here; a text that is not
                    // a complete ticket is not passed on at all.
                    if (!securesessionticket(ticket).isxmlvalid()) {
                        debug::msg("xml_message::parse secure session ticket has an invalid format ticket='%s'",
                                   ticket.tostr());
                        if (Out != nullptr) Out->msg(SEV_ERR, "The secure session ticket has an invalid format.");
                        ticket = ustring();
                    }
                    break;
                }
            }
        }
        if (!found) {
            size_t pl = strlen(plainticketname);
            for (const xnode* n = first; n != nullptr; n = n->next_sibling()) {
                if (n->type() != rapidxml::node_element) continue;
                if (n->name_size() != pl || memcmp(n->name(), plainticketname, pl) != 0) continue;
                const xnode* kid = n->first_node();
                while (kid != nullptr && kid->type() != rapidxml::node_element) kid = kid->next_sibling();
                if (kid != nullptr) {
                    debug::msg("xml_message::parse found %.*s child element in %s, ignoring.",
                               static_cast<int>(kid->name_size()), kid->name(), plainticketname);
                } else {
                    const char* from = n->name();
                    const char* lt = strchr(from, '<');
                    size_t len = lt != nullptr ? static_cast<size_t>(lt - from) : strlen(from);
                    ticket = ustring("<") + ustring(from, static_cast<int>(len));
                }
                break;
            }
        }
    }
    return result;
}

// ---- reading a file ------------------------------------------------------------------

xml_messagep xml_message::read_xmlfile(const ustring& filename, const ustring& errmsg) {
    fileref disk;
    disk.initdisk(filename, true, false);
    ustring text;
    if (!disk.iserror(filebase::ERRCODE_WARN)) {
        debug::msg("xml_message::read_xmlfile: successfully opened %s", filename.tostr());
        disk.getdata(text);
    }
    // A file that could not be read whole is not parsed from a part of it.
    const bool failed = disk.iserror(filebase::ERRCODE_WARN);
    disk.free();
    if (failed) {
        if (!errmsg.isempty()) debug::error("Unable to open %s file '%s'", errmsg.tostr(), filename.tostr());
        return xml_messagep();
    }
    if (Out != nullptr) Out->msg(SEV_INFO, "Finished READING xml file - starting parse");
    if ((debug::xflag[1] & 0x8000) != 0)
        debug::msg("xml_message::read_xmlfile: read from %s\n--------------\n%s\n---------------", filename.tostr(),
                   text.tostr());
    return xml_messagep(new xml_message(text, true, true, true, false));
}
