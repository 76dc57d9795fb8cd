// XML documents over libxml2 and their serializer.
#include "common/xml/xmldoc.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlmemory.h>
#include <libxml/xmlversion.h>

#include "common/log/debug.h"

// Holds error text from libxml2 that has not yet ended in a line feed. It is read and written only
// under errorlock(), and both xmldocerrorhandler and libterm drain it.
ustring xmldoc::errorbuffer;

namespace {

// X and C only reinterpret pointers between char and libxml2's unsigned xmlChar. No bytes are
// converted or copied.
const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }
const char* C(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

// Takes a string that libxml2 allocated and frees it.
ustring takexmlstr(xmlChar* s) {
    // A null pointer, which libxml2 returns for missing content or a missing property, becomes an
    // empty ustring. Otherwise the text is copied before xmlFree, so the result outlives the
    // libxml2 block.
    if (s == nullptr)
        return ustring();
    ustring r(C(s));
    xmlFree(s);
    return r;
}

// Each word is compared exactly and case-sensitively, so "TRUE" or " yes" does not match, and an
// empty value matches nothing.
bool wordin(const ustring& v, const char* const* words) {
    for (; *words != nullptr; ++words)
        if (v == ustring(*words))
            return true;
    return false;
}

// isbool accepts exactly the boolwords. getboolattribute maps only the truewords to true, and
// everything else, a missing attribute included, to false.
const char* const truewords[] = {"true", "1", "yes", nullptr};
const char* const boolwords[] = {"true", "false", "1", "0", "yes", "no", nullptr};

}  // namespace

// libxml2 hands one message over in several pieces: collect them and write
// complete lines only.
// Several threads may report at once: their pieces may mix, but the
// buffer itself is only touched under this lock.
static std::mutex& errorlock() {
    static std::mutex m;
    return m;
}

// Each call formats only one piece of a message; ctx is not used.
static void xmldocerrorhandler(void* ctx, const char* fmt, ...) {
    (void)ctx;
    va_list ap;
    va_start(ap, fmt);
    ustring piece = ustring::sprintfva(fmt, ap);
    va_end(ap);
    ustring line;
    {
        std::lock_guard<std::mutex> hold(errorlock());
        xmldoc::errorbuffer += piece;
        // A piece without a final line feed stays buffered, and the lock is released on return.
        // When a line feed arrives, the whole gathered text, feed included, is taken out and the
        // buffer is reset. Example: the pieces "Entity 'x'" and " not defined\n" give one warning.
        if (xmldoc::errorbuffer.last() != '\n')
            return;
        line = xmldoc::errorbuffer;
        xmldoc::errorbuffer = ustring();
    }
    // The warning is logged after the lock is dropped, so debug::warn never runs while other
    // reporting threads wait on errorlock.
    debug::warn("xmldocerrorhandler: %s", line.tostr());
}

// ---- entity decoding -------------------------------------------------------------
ustring xmlelement::decode_entities(const ustring& text) {
    // Text without any '&' comes back unchanged, with no scan.
    if (!text.hasChar('&'))
        return text;
    const char* s = text.tostr();
    int n = text.bytelength();
    ustring out;
    int i = 0;
    // Each pass copies the text before the next '&', replaces the "&name;" run with its character
    // and goes on after the ';'. Example: "a&lt;b" becomes "a<b".
    while (i < n) {
        const char* amp = static_cast<const char*>(memchr(s + i, '&', n - i));
        if (amp == nullptr)
            break;
        int a = static_cast<int>(amp - s);
        const char* semi = static_cast<const char*>(memchr(s + a, ';', n - a));
        // An '&' with no ';' after it ends the scan. The rest, that '&' included, is appended
        // unchanged by the tail step, so "x & y" comes back as it was.
        if (semi == nullptr)
            break;
        out += ustring(s + i, a - i);
        int sc = static_cast<int>(semi - s);
        ustring name(s + a + 1, sc - a - 1);
        if (name == ustring("lt"))
            out += '<';
        else if (name == ustring("gt"))
            out += '>';
        else if (name == ustring("quot"))
            out += '"';
        else if (name == ustring("apos"))
            out += '\'';
        else if (name == ustring("amp"))
            out += '&';
        i = sc + 1;
    }
    // Appends what follows the last ';' that was consumed.
    if (i < n)
        out += ustring(s + i, n - i);
    return out;
}

// ---- xmlelement ------------------------------------------------------------------
ustring xmlelement::getname() const {
    if (node == nullptr || node->name == nullptr)
        return ustring();
    return ustring(C(node->name));
}

// Matches a child of any node kind by name and takes the first in document order. A null node or
// no match gives an empty xmlelement.
xmlelement xmlelement::getfirstchild(const ustring& name) const {
    if (node == nullptr)
        return xmlelement();
    for (xmlNodePtr c = node->children; c != nullptr; c = c->next)
        if (c->name != nullptr && ustring(C(c->name)) == name)
            return xmlelement(c);
    return xmlelement();
}

// The lists keep raw libxml2 node pointers, so they are usable only while those nodes stay alive.
void xmlelement::getchildren(xmlelementlist& list, const ustring& name) const { list.init(node, name); }

void xmlelement::getattributes(xmlattributelist& list) const { list.init(node); }

xmldoc xmlelement::getdocument() const {
    if (node == nullptr)
        return xmldoc(nullptr, false);
    return xmldoc(node->doc, false);
}

void xmlelement::appendchild(const xmlelement& child) {
    // xmlAddChild links the child as this node's last child. When either handle is null, nothing
    // happens.
    if (node != nullptr && child.node != nullptr)
        xmlAddChild(node, child.node);
}

xmlelement xmlelement::createchild(const char* name) {
    if (node == nullptr)
        return xmlelement();
    // xmlNewChild creates the element in this node's document and appends it as the last child.
    return xmlelement(xmlNewChild(node, nullptr, X(name), nullptr));
}

// With free false, the node is only detached and still held by this handle, so it must be linked
// again or freed later. With free true, it is freed with its subtree and the handle is cleared.
void xmlelement::unlink(bool free) {
    if (node == nullptr)
        return;
    xmlUnlinkNode(node);
    if (free) {
        xmlFreeNode(node);
        node = nullptr;
    }
}

ustring xmlelement::getvalue() const {
    if (node == nullptr)
        return ustring();
    // xmlNodeGetContent joins the text of all descendants. takexmlstr frees libxml2's copy, and
    // then the five predefined entities are decoded.
    return decode_entities(takexmlstr(xmlNodeGetContent(node)));
}

void xmlelement::setvalue(const ustring& text) {
    if (node == nullptr)
        return;
    // Text and other non-element nodes take the text directly through xmlNodeSetContent.
    if (node->type != XML_ELEMENT_NODE) {
        xmlNodeSetContent(node, X(text.tostr()));
        return;
    }
    // xmlNodeSetContent would read entity references in the text: store it
    // as one literal text node instead.
    xmlNodeSetContent(node, nullptr);
    // The null content set just above has already removed every child. An empty text then leaves
    // the element with no children. Any other text becomes one text node of its exact byte length,
    // so an '&' in it stays literal.
    if (!text.isempty())
        xmlAddChild(node, xmlNewDocTextLen(node->doc, X(text.tostr()), text.bytelength()));
}

bool xmlelement::isattribute(const char* name) const {
    // True only for an element node that carries the named property.
    return node != nullptr && node->type == XML_ELEMENT_NODE && xmlHasProp(node, X(name)) != nullptr;
}

ustring xmlelement::getattribute(const char* name) const {
    if (node == nullptr || node->type != XML_ELEMENT_NODE)
        return ustring();
    // A missing attribute gives an empty string. Values are entity-decoded, as in getvalue.
    return decode_entities(takexmlstr(xmlGetProp(node, X(name))));
}

bool xmlelement::getboolattribute(const char* name) const { return wordin(getattribute(name), truewords); }

bool xmlelement::isbool(const char* name) const { return wordin(getattribute(name), boolwords); }

bool xmlelement::isinteger(const char* name) const { return getattribute(name).isnumericstring(); }

int xmlelement::getintattribute(const char* name) const { return getattribute(name).toint(10); }
unsigned xmlelement::getuintattribute(const char* name) const { return getattribute(name).touint(10); }
int64_t xmlelement::getbigintattribute(const char* name) const { return getattribute(name).toint64(10); }
uint64_t xmlelement::getubigintattribute(const char* name) const { return getattribute(name).touint64(10); }
double xmlelement::getdoubleattribute(const char* name) const { return getattribute(name).todouble(); }

// Each getnumericattribute overload leaves v untouched and returns false when the attribute is
// missing or fails its check. Signed kinds use isnumericstring, unsigned kinds isdecstring, and
// floating kinds isfloatstring.
bool xmlelement::getnumericattribute(const char* name, int16_t& v) const {
    ustring s = getattribute(name);
    if (!s.isnumericstring())
        return false;
    v = static_cast<int16_t>(s.toint(10));
    return true;
}

bool xmlelement::getnumericattribute(const char* name, int32_t& v) const {
    ustring s = getattribute(name);
    if (!s.isnumericstring())
        return false;
    v = s.toint(10);
    return true;
}

// The univint, univuns and univdbl forms parse through the int32_t, uint32_t and double overloads,
// and assign only on success.
bool xmlelement::getnumericattribute(const char* name, univint& v) const {
    int32_t i = 0;
    if (!getnumericattribute(name, i))
        return false;
    v = i;
    return true;
}

bool xmlelement::getnumericattribute(const char* name, int64_t& v) const {
    ustring s = getattribute(name);
    if (!s.isnumericstring())
        return false;
    v = s.toint64(10);
    return true;
}

bool xmlelement::getnumericattribute(const char* name, uint16_t& v) const {
    ustring s = getattribute(name);
    if (!s.isdecstring())
        return false;
    v = static_cast<uint16_t>(s.touint(10));
    return true;
}

bool xmlelement::getnumericattribute(const char* name, uint32_t& v) const {
    ustring s = getattribute(name);
    if (!s.isdecstring())
        return false;
    v = s.touint(10);
    return true;
}

bool xmlelement::getnumericattribute(const char* name, univuns& v) const {
    uint32_t u = 0;
    if (!getnumericattribute(name, u))
        return false;
    v = u;
    return true;
}

bool xmlelement::getnumericattribute(const char* name, uint64_t& v) const {
    ustring s = getattribute(name);
    if (!s.isdecstring())
        return false;
    v = s.touint64(10);
    return true;
}

bool xmlelement::getnumericattribute(const char* name, double& v) const {
    ustring s = getattribute(name);
    if (!s.isfloatstring())
        return false;
    v = s.todouble();
    return true;
}

bool xmlelement::getnumericattribute(const char* name, univdbl& v) const {
    double d = 0;
    if (!getnumericattribute(name, d))
        return false;
    v = d;
    return true;
}

// Every typed overload below turns its value into text and ends here. Numbers are written in
// decimal, doubles with the given precision, and bool as "true" or "false". A null node makes the
// call do nothing.
void xmlelement::setattribute(const char* name, const ustring& value) {
    if (node != nullptr)
        xmlSetProp(node, X(name), X(value.tostr()));
}

void xmlelement::setattribute(const char* name, const char* value) { setattribute(name, ustring(value)); }
// int8_t and uint8_t are widened first so they are written as numbers, not as characters.
void xmlelement::setattribute(const char* name, int8_t value) { setattribute(name, tostr(static_cast<int>(value), 10)); }
void xmlelement::setattribute(const char* name, uint8_t value) {
    setattribute(name, tostr(static_cast<unsigned>(value), 10));
}
void xmlelement::setattribute(const char* name, int16_t value) { setattribute(name, tostr(static_cast<int>(value), 10)); }
void xmlelement::setattribute(const char* name, uint16_t value) {
    setattribute(name, tostr(static_cast<unsigned>(value), 10));
}
void xmlelement::setattribute(const char* name, int32_t value) { setattribute(name, tostr(value, 10)); }
void xmlelement::setattribute(const char* name, uint32_t value) { setattribute(name, tostr(value, 10)); }
void xmlelement::setattribute(const char* name, long value) { setattribute(name, tostr(value, 10)); }
void xmlelement::setattribute(const char* name, unsigned long value) { setattribute(name, tostr(value, 10)); }
void xmlelement::setattribute(const char* name, long long value) {
    setattribute(name, tostr(static_cast<long>(value), 10));
}
void xmlelement::setattribute(const char* name, unsigned long long value) {
    setattribute(name, tostr(static_cast<unsigned long>(value), 10));
}
void xmlelement::setattribute(const char* name, univint value) { setattribute(name, tostr(value.val, 10)); }
void xmlelement::setattribute(const char* name, univuns value) { setattribute(name, tostr(value.val, 10)); }
void xmlelement::setattribute(const char* name, double value, int precision) {
    setattribute(name, tostr(value, precision));
}
void xmlelement::setattribute(const char* name, univdbl value, int precision) {
    setattribute(name, tostr(value.val, precision));
}
void xmlelement::setattribute(const char* name, bool value) { setattribute(name, ustring(value ? "true" : "false")); }

// ---- lists -------------------------------------------------------------------------
void xmlelementlist::init(xmlNodePtr parent, const ustring& name) {
    // The list is cleared first, so reusing it gives a fresh list. A null parent leaves it empty.
    // An empty name takes every child node, text and comment nodes included.
    children.clear();
    if (parent == nullptr)
        return;
    for (xmlNodePtr c = parent->children; c != nullptr; c = c->next)
        if (name.isempty() || (c->name != nullptr && ustring(C(c->name)) == name))
            children.push_back(scalar<xmlNodePtr>(c));
}

xmlelement xmlelementlist::operator[](unsigned index) const {
    // An index out of range trips PN_VERIFY and, if execution continues, yields an empty
    // xmlelement.
    PN_VERIFY(index < children.size());
    if (index >= children.size())
        return xmlelement();
    return xmlelement(children[index].value);
}

void xmlattributelist::init(xmlNodePtr elem) {
    attrs.clear();
    // Only element nodes carry properties; any other node gives an empty list.
    if (elem == nullptr || elem->type != XML_ELEMENT_NODE)
        return;
    for (xmlAttrPtr a = elem->properties; a != nullptr; a = a->next)
        attrs.push_back(scalar<xmlAttrPtr>(a));
}

xmlattributelist::item xmlattributelist::operator[](unsigned index) const {
    item it;
    PN_VERIFY(index < attrs.size());
    if (index >= attrs.size())
        return it;
    xmlAttrPtr a = attrs[index].value;
    it.name = ustring(C(a->name));
    // The value is returned as libxml2 gives it, without decode_entities, unlike getattribute.
    it.value = takexmlstr(xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(a)));
    return it;
}

// ---- xmldoc --------------------------------------------------------------------------
xmldoc::xmldoc() : doc(nullptr), default_perline(0) {}

xmldoc::xmldoc(const ustring& name) : doc(nullptr), default_perline(0) {
    // If xmlNewDoc fails, doc stays null and getroot returns an empty element.
    doc = xmlNewDoc(X("1.0"));
    if (doc == nullptr)
        return;
    xmlNodePtr root = xmlNewDocNode(doc, nullptr, X(name.tostr()), nullptr);
    xmlDocSetRootElement(doc, root);
}

xmldoc::xmldoc(const ustring& text, bool) : doc(nullptr), default_perline(0) {
    // Empty text yields no document. A failed parse also leaves doc null, and libxml2's messages
    // go to the installed error handler.
    if (text.isempty())
        return;
    // No network access while reading a document of unknown origin.
    doc = xmlReadMemory(text.tostr(), text.bytelength(), nullptr, nullptr, XML_PARSE_NONET);
}

namespace {

// libxml2 copies an entity reference inside an attribute without the text
// it stands for (the copied declaration has not been expanded yet), so the
// copy's value would lose it. Each attribute of the copy that holds
// references takes the original's value as literal text instead, through
// the element's descendants; from and to are the same tree shape.
void keepattributetexts(xmlNodePtr from, xmlNodePtr to) {
    // Only element pairs are fixed; any other node kind ends that branch.
    if (from->type != XML_ELEMENT_NODE || to->type != XML_ELEMENT_NODE)
        return;
    xmlAttrPtr fa = from->properties;
    // Attributes are paired by position, which holds because to was copied from from. The loop
    // stops at the shorter list.
    for (xmlAttrPtr ta = to->properties; fa != nullptr && ta != nullptr; fa = fa->next, ta = ta->next) {
        bool references = false;
        // An attribute is rewritten when any of its children is not a text node, that is, when it
        // holds an entity reference.
        for (xmlNodePtr c = fa->children; c != nullptr; c = c->next)
            references = references || c->type != XML_TEXT_NODE;
        if (!references)
            continue;
        // The original's value is read as one string, and the copy's property is set to it under
        // the same namespace and name.
        xmlChar* value = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(fa));
        // Stored as one text node, not read for references again.
        xmlSetNsProp(to, ta->ns, ta->name, value != nullptr ? value : X(""));
        if (value != nullptr)
            xmlFree(value);
    }
    xmlNodePtr fc = from->children;
    for (xmlNodePtr tc = to->children; fc != nullptr && tc != nullptr; fc = fc->next, tc = tc->next)
        keepattributetexts(fc, tc);
}

xmlDocPtr copydoc(xmlDocPtr from) {
    if (from == nullptr)
        return nullptr;
    // With recursive set to 1, the whole tree is copied. On failure the copying xmldoc is left
    // with no document.
    xmlDocPtr to = xmlCopyDoc(from, 1);
    if (to == nullptr)
        return to;
    // The document's top-level children, the root and its siblings, are paired by position.
    xmlNodePtr fc = from->children;
    for (xmlNodePtr tc = to->children; fc != nullptr && tc != nullptr; fc = fc->next, tc = tc->next)
        keepattributetexts(fc, tc);
    return to;
}

}  // namespace

xmldoc::xmldoc(const xmldoc& other) : doc(nullptr), default_perline(other.default_perline) {
    // Copying makes a full copy of the tree, so each xmldoc frees only its own document.
    doc = copydoc(other.doc);
}

xmldoc& xmldoc::operator=(const xmldoc& other) {
    if (this == &other)
        return *this;
    // The old tree is released first. owns is set to true because the new copy belongs to this
    // object even if the old tree did not.
    release();
    owns = true;
    default_perline = other.default_perline;
    doc = copydoc(other.doc);
    return *this;
}

xmldoc::~xmldoc() { release(); }

// Only an owning object frees the tree. doc is cleared either way, so a second release does
// nothing.
void xmldoc::release() {
    if (doc != nullptr && owns)
        xmlFreeDoc(doc);
    doc = nullptr;
}

xmlelement xmldoc::getroot() const {
    if (doc == nullptr)
        return xmlelement();
    return xmlelement(xmlDocGetRootElement(doc));
}

// The new node has no document and no parent. Until it is appended somewhere, no document frees
// it.
xmlelement xmldoc::createelement(const char* name) { return xmlelement(xmlNewNode(nullptr, X(name))); }

xmlelement xmldoc::importelement(const xmlelement& elem, bool deep) {
    if (elem.node == nullptr)
        return xmlelement();
    // The copy belongs to this document but is not linked into its tree. With deep false the
    // children are not copied, so the attribute fix-up runs only for deep copies.
    xmlNodePtr copy = xmlDocCopyNode(elem.node, doc, deep ? 1 : 0);
    if (copy != nullptr && deep)
        keepattributetexts(elem.node, copy);
    return xmlelement(copy);
}

// ---- serializer ------------------------------------------------------------------------
namespace {

// The serializer's text buffer: one block from libxml2's allocator that
// doubles as it fills.
class imgbuf {
public:
    imgbuf(xmlDocPtr d, int pl) : doc(d), perline(pl), bufsize(4096), idx(0) {
        // If xmlMalloc fails, buf stays null, every put is ignored and result() is empty.
        buf = static_cast<char*>(xmlMalloc(bufsize));
        PN_VERIFY(buf != nullptr);
    }
    ~imgbuf() {
        if (buf != nullptr)
            xmlFree(buf);
    }
    imgbuf(const imgbuf&) = delete;
    imgbuf& operator=(const imgbuf&) = delete;

    void put(const char* s, size_t n) {
        if (buf == nullptr || n == 0)
            return;
        // The buffer doubles until the data fits with at least one byte to spare. Example: in a
        // 4096-byte buffer, idx 4000 plus n 200 needs 4200, so the size becomes 8192.
        if (idx + n >= bufsize) {
            size_t size = bufsize;
            while (idx + n >= size)
                size *= 2;
            char* nb = static_cast<char*>(xmlRealloc(buf, size));
            // On a failed realloc the text so far is dropped and buf is set to null. Later puts
            // then do nothing, and result() returns an empty string.
            if (nb == nullptr) {
                debug::error("xmlRealloc: failed to reallocate memory for buffer, aborting...");
                xmlFree(buf);
                buf = nullptr;
                PN_VERIFY(buf != nullptr);
                return;
            }
            buf = nb;
            bufsize = size;
        }
        memcpy(buf + idx, s, n);
        idx += n;
    }
    void put(const char* s) { put(s, strlen(s)); }
    void put(const ustring& s) { put(s.tostr(), static_cast<size_t>(s.bytelength())); }

    // libxml2's encoder (it escapes '&', '<' and '>'), then both quotes. In
    // an attribute value a reader turns a raw line feed, tab or carriage
    // return into a blank: those are written as character references.
    void putencoded(const xmlChar* value, bool attribute) {
        if (value == nullptr)
            return;
        xmlChar* enc = xmlEncodeEntitiesReentrant(doc, value);
        if (enc == nullptr)
            return;
        // Example: with attribute true, the value a"b<c followed by a line feed is written as
        // a&quot;b&lt;c&#10;.
        for (const char* p = C(enc); *p != 0; ++p) {
            if (*p == '"')
                put("&quot;", 6);
            else if (*p == '\'')
                put("&apos;", 6);
            else if (attribute && *p == '\n')
                put("&#10;", 5);
            else if (attribute && *p == '\t')
                put("&#9;", 4);
            else if (attribute && *p == '\r')
                put("&#13;", 5);
            else
                put(p, 1);
        }
        xmlFree(enc);
    }

    void putattributes(xmlNodePtr n, const ustring& childindent) {
        // count starts at 1 when there are two or more attributes, so the first line holds one
        // attribute fewer. Example with perline 2 and three attributes: a1 goes after a blank
        // (count 2), a2 starts a new line (count 1), and a3 goes after a blank.
        int count = (n->properties != nullptr && n->properties->next != nullptr) ? 1 : 0;
        for (xmlAttrPtr a = n->properties; a != nullptr; a = a->next) {
            // A perline below 1 keeps every attribute on the element's own line.
            if (perline < 1 || count < perline) {
                put(" ", 1);
                ++count;
            } else {
                put(childindent);
                count = 1;
            }
            put(C(a->name));
            put("=\"", 2);
            xmlChar* v = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(a));
            putencoded(v, true);
            if (v != nullptr)
                xmlFree(v);
            put("\"", 1);
        }
    }

    // Elements of one level; other node kinds (text, comments) are skipped.
    void putlevel(xmlNodePtr first, const ustring& indent) {
        // Each level indents two blanks more than its parent. Because indent begins with "\n",
        // every element starts on a new line.
        ustring childindent = indent + "  ";
        for (xmlNodePtr n = first; n != nullptr; n = n->next) {
            if (n->type != XML_ELEMENT_NODE)
                continue;
            put(indent);
            put("<", 1);
            put(C(n->name));
            putattributes(n, childindent);
            // An element with children or direct content gets an open tag and a close tag, the
            // close on its own line at the element's indent. Any other element is written
            // self-closed.
            if (n->children != nullptr || n->content != nullptr) {
                put(">", 1);
                putencoded(n->content, false);
                putlevel(n->children, childindent);
                put(indent);
                put("</", 2);
                put(C(n->name));
                put(">", 1);
            } else {
                put("/>", 2);
            }
        }
    }

    // Exactly idx bytes are used. The buffer is never null-terminated, so the length is passed
    // explicitly.
    ustring result() const { return buf == nullptr ? ustring() : ustring(buf, static_cast<int>(idx)); }

private:
    xmlDocPtr doc;
    int perline;
    size_t bufsize;
    char* buf;
    size_t idx;
};

}  // namespace

ustring xmldoc::image(int perline, bool noheader) const {
    // A perline below 1 picks default_perline. If that is also below 1, attributes are never
    // wrapped.
    if (perline < 1)
        perline = default_perline;
    imgbuf b(doc, perline);
    if (!noheader)
        b.put("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>");
    // Starting from doc->children writes the root and any other top-level elements. A null doc
    // gives only the header, or nothing at all with noheader.
    if (doc != nullptr)
        b.putlevel(doc->children, ustring("\n"));
    return b.result();
}

// ---- looks like XML ---------------------------------------------------------------------
bool xmldoc::isxml(const ustring& fname, ustring& xmlstr) {
    FILE* f = fopen(fname.tostr(), "rb");
    if (f == nullptr)
        return false;
    // Only the first 256 bytes decide the answer.
    unsigned char head[256];
    size_t n = fread(head, 1, sizeof head, f);
    size_t i = 0;
    bool ok = false;
    // Leading ASCII whitespace is skipped. A byte with the high bit set stops the skip, so isspace
    // only ever sees ASCII.
    while (i < n && !(head[i] & 0x80) && isspace(head[i]))
        ++i;
    // The first non-blank byte must be '<', followed by an ASCII byte other than '>'.
    if (i + 1 < n && head[i] == '<' && head[i + 1] != '>' && !(head[i + 1] & 0x80)) {
        bool tagseen = false;
        // The head passes when a '>' is reached after at least one name character: a letter, a
        // digit, '-', '.' or '_'. Blanks, '?' and '!' are passed over, and other printable bytes
        // are accepted only after a name character. A non-ASCII or control byte ends the scan.
        // Example: <?xml version="1.0"?> passes, while <> and <#x> do not.
        for (++i; i < n; ++i) {
            unsigned char c = head[i];
            if (c & 0x80)
                break;
            if (c == '>') {
                ok = tagseen;
                break;
            }
            if (isalnum(c) || c == '-' || c == '.' || c == '_')
                tagseen = true;
            else if (isspace(c) || c == '?' || c == '!')
                continue;
            else if (!(isprint(c) && tagseen))
                break;
        }
    }
    if (ok) {
        // The file's bytes as they are, zero bytes and what follows them
        // included.
        std::string all;
        // The file is read again from offset zero, so xmlstr holds the whole file, head included.
        if (fseek(f, 0, SEEK_SET) == 0) {
            char chunk[65536];
            size_t got;
            // Reading stops before a chunk that would take the total past ustring::maxlength, so
            // an oversized file is cut at a chunk boundary.
            while ((got = fread(chunk, 1, sizeof chunk, f)) > 0 && all.size() + got <= ustring::maxlength)
                all.append(chunk, got);
        }
        ustring text;
        // If nothing could be read, xmlstr is set empty while the function still returns true.
        char* p = all.empty() ? nullptr : text.alloc(static_cast<int>(all.size()));
        if (p != nullptr)
            memcpy(p, all.data(), all.size());
        xmlstr = text;
    }
    fclose(f);
    return ok;
}

// ---- process set-up -----------------------------------------------------------------------
// libxml2 keeps its own malloc-based allocator: blocks it takes before this
// set-up (parser globals) or frees after clean-up (per-thread error records
// of threads that end late) would otherwise meet the wrong allocator.
void xmldoc::libinit() {
    // xmlCheckVersion compares the linked library against the required version number. This set-up
    // has to come before any other use of libxml2.
    xmlCheckVersion(20706);
    xmlInitParser();
    // The handler is installed both as the default for threads created later and for the calling
    // thread.
    xmlThrDefSetGenericErrorFunc(nullptr, xmldocerrorhandler);
    xmlSetGenericErrorFunc(nullptr, xmldocerrorhandler);
}

void xmldoc::libterm() {
    // A message that never got its line feed is logged here. Handlers are removed before
    // xmlCleanupParser, so clean-up messages reach no handler.
    ustring pending;
    {
        std::lock_guard<std::mutex> hold(errorlock());
        pending = errorbuffer;
        errorbuffer = ustring();
    }
    if (!pending.isempty())
        debug::warn("xmldoc::libterm: %s", pending.tostr());
    xmlThrDefSetGenericErrorFunc(nullptr, nullptr);
    xmlSetGenericErrorFunc(nullptr, nullptr);
    xmlResetLastError();
    xmlCleanupParser();
}

// Affects only the calling thread, for threads that have no handler or were reset by
// setDefaultThreadXmlErrorFunc.
void xmldoc::setThreadXmlErrorFunc() { xmlSetGenericErrorFunc(nullptr, xmldocerrorhandler); }

// Passing null restores libxml2's default generic handler for the calling thread only.
void xmldoc::setDefaultThreadXmlErrorFunc() { xmlSetGenericErrorFunc(nullptr, nullptr); }
