// XML documents over libxml2: thin handles on libxml2's document tree with
// typed attribute access, lists of child elements and attributes, and a
// serializer of our own that writes documents with fixed indentation and
// optional attribute wrapping. The session tickets, the build information,
// the process facts and the file-system status build and read their XML with
// it; control messages use xml_message instead.
//
// The same file sets libxml2 up for the whole process (libinit/libterm) and
// routes libxml2's error messages to the trace log as warnings.
//
// Ownership: an xmldoc owns its tree and frees it; xmlelement, the lists and
// the getdocument() view only borrow (except unlink(true)).
// Threads: documents and elements are not locked; one thread works on a tree
// at a time. Error routing is chosen per thread (libxml2 keeps it per thread).
#pragma once

#include <cstdint>

#include <libxml/tree.h>

#include "common/memory/ortle.h"
#include "common/memory/safepool.h"
#include "common/memory/scalar.h"
#include "common/containers/univtypes.h"
#include "common/strings/ustring.h"

class xmldoc;
class xmlelementlist;
class xmlattributelist;

// ---- one node --------------------------------------------------------------
class xmlelement {
public:
    // ---- construction ----
    xmlelement() : node(nullptr) {}
    explicit xmlelement(xmlNodePtr n) : node(n) {}

    // ---- kind and name ----
    bool isnull() const { return node == nullptr; }
    bool iselement() const { return node != nullptr && node->type == XML_ELEMENT_NODE; }
    bool istext() const { return node != nullptr && node->type == XML_TEXT_NODE; }
    // Empty for no node; text nodes are named "text".
    ustring getname() const;

    // ---- tree ----
    // The first child whose name equals `name` ignoring case; null if none.
    xmlelement getfirstchild(const ustring& name) const;
    // Child nodes named `name`, or all child nodes (text included) when
    // `name` is empty.
    void getchildren(xmlelementlist& list, const ustring& name) const;
    // The attributes in document order.
    void getattributes(xmlattributelist& list) const;
    // A view of the node's document that does not own it.
    xmldoc getdocument() const;
    void appendchild(const xmlelement& child);
    // A new element appended as the last child.
    xmlelement createchild(const char* name);
    // Takes the node out of its tree; frees it (and this handle becomes
    // null) when `free`.
    void unlink(bool free);

    // ---- text ----
    // The text content of the node and its descendants, entity references
    // decoded.
    ustring getvalue() const;
    void setvalue(const ustring& text);

    // ---- attribute getters ----
    bool isattribute(const char* name) const;
    // The value with entity references decoded; empty when absent.
    ustring getattribute(const char* name) const;
    ustring getattribute(const ustring& name) const { return getattribute(name.tostr()); }
    // "true", "1" or "yes", any letter case.
    bool getboolattribute(const char* name) const;
    // One of true/false/1/0/yes/no, any letter case.
    bool isbool(const char* name) const;
    bool isinteger(const char* name) const;
    // Converted without a test: what the conversion makes of the text.
    int getintattribute(const char* name) const;
    unsigned getuintattribute(const char* name) const;
    int64_t getbigintattribute(const char* name) const;
    uint64_t getubigintattribute(const char* name) const;
    double getdoubleattribute(const char* name) const;
    // Tests the text for the target type and converts it; false (and the
    // target untouched) when the test fails.
    bool getnumericattribute(const char* name, int16_t& v) const;
    bool getnumericattribute(const char* name, int32_t& v) const;
    bool getnumericattribute(const char* name, univint& v) const;
    bool getnumericattribute(const char* name, int64_t& v) const;
    bool getnumericattribute(const char* name, uint16_t& v) const;
    bool getnumericattribute(const char* name, uint32_t& v) const;
    bool getnumericattribute(const char* name, univuns& v) const;
    bool getnumericattribute(const char* name, uint64_t& v) const;
    bool getnumericattribute(const char* name, double& v) const;
    bool getnumericattribute(const char* name, univdbl& v) const;

    // ---- attribute setters: set or replace ----
    void setattribute(const char* name, const ustring& value);
    void setattribute(const char* name, const char* value);
    void setattribute(const char* name, int8_t value);
    void setattribute(const char* name, uint8_t value);
    void setattribute(const char* name, int16_t value);
    void setattribute(const char* name, uint16_t value);
    void setattribute(const char* name, int32_t value);
    void setattribute(const char* name, uint32_t value);
    void setattribute(const char* name, long value);
    void setattribute(const char* name, unsigned long value);
    void setattribute(const char* name, long long value);
    void setattribute(const char* name, unsigned long long value);
    void setattribute(const char* name, univint value);
    void setattribute(const char* name, univuns value);
    // `precision` digits after the point.
    void setattribute(const char* name, double value, int precision);
    void setattribute(const char* name, univdbl value, int precision);
    // "true" or "false".
    void setattribute(const char* name, bool value);

    // Decodes the five predefined entity references (names in any case);
    // other references are dropped, an '&' without a later ';' stays.
    static ustring decode_entities(const ustring& text);

    xmlNodePtr node;  // borrowed; null = no element

    PN_POOLED_ALLOC(xmlelement)
};

// ---- one document ------------------------------------------------------------
class xmldoc {
public:
    // ---- construction ----
    // No document.
    xmldoc();
    // A new document, version "1.0", with a root element named `name`.
    explicit xmldoc(const ustring& name);
    // Parses `text`; on a parse error there is no document. The flag has
    // no effect.
    xmldoc(const ustring& text, bool);
    // Deep copies (document and default_perline).
    xmldoc(const xmldoc& other);
    xmldoc& operator=(const xmldoc& other);
    ~xmldoc();

    // ---- access ----
    bool isvalid() const { return doc != nullptr; }
    xmlelement getroot() const;
    // An element that belongs to no document and no parent yet.
    xmlelement createelement(const char* name);
    // A copy of the element (with attributes and children when `deep`).
    xmlelement importelement(const xmlelement& elem, bool deep);
    void setperline(int perline) { default_perline = perline; }

    // ---- serializing ----
    // The document as text: the XML declaration (unless noheader), then
    // elements only, each on its own line, indented two blanks per level.
    // `perline` attributes per line (below 1: default_perline; still below
    // 1: all on the element's line).
    ustring image(int perline, bool noheader) const;

    // ---- helpers ----
    // The name as it is.
    static ustring plenorname(const ustring& name) { return name; }
    // Whether the file begins like XML (at most its first 256 bytes are
    // examined); then xmlstr holds the whole file.
    static bool isxml(const ustring& fname, ustring& xmlstr);

    // ---- process set-up ----
    // Once, before any thread uses libxml2: version check, parser set-up,
    // error routing to the trace log.
    static void libinit();
    // Once, after the last use: flushes pending error text, restores the
    // default error output, cleans up the parser.
    static void libterm();
    // Routes libxml2's messages of the calling thread to the trace log.
    static void setThreadXmlErrorFunc();
    // Gives the calling thread libxml2's default error output back.
    static void setDefaultThreadXmlErrorFunc();

    // libxml2 error text not yet written out; only the error handler and
    // libterm touch it, under their lock.
    static ustring errorbuffer;

private:
    friend class xmlelement;
    // A view of someone else's document: never freed.
    xmldoc(xmlDocPtr d, bool owned) : doc(d), default_perline(0), owns(owned) {}
    void release();

    xmlDocPtr doc;
    int default_perline;
    bool owns = true;

    PN_POOLED_ALLOC(xmldoc)
};

// ---- lists -------------------------------------------------------------------
class xmlelementlist {
public:
    unsigned length() const { return static_cast<unsigned>(children.size()); }
    // REQUIRES: index < length().
    xmlelement operator[](unsigned index) const;
    void init(xmlNodePtr parent, const ustring& name);

    ortle::vector<scalar<xmlNodePtr>> children;

    PN_POOLED_ALLOC(xmlelementlist)
};

class xmlattributelist {
public:
    class item {
    public:
        ustring name;
        ustring value;  // raw

        PN_POOLED_ALLOC_TAG(item, "xmlattributelist::item")
    };

    unsigned length() const { return static_cast<unsigned>(attrs.size()); }
    // An index not below length() fails a verification and gives an empty
    // item.
    item operator[](unsigned index) const;
    void init(xmlNodePtr elem);

    ortle::vector<scalar<xmlAttrPtr>> attrs;

    PN_POOLED_ALLOC(xmlattributelist)
};
