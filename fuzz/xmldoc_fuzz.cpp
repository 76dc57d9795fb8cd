// libxml2 documents: a document that parses is written by our serializer
// and read back with the same elements and attribute values; a copy holds
// the same elements and values and is written the same way.
#include <cstdint>
#include <string>

#include <libxml/xmlerror.h>

#include "common/xml/xmldoc.h"
#include "support/fuzz_text.h"

namespace {

// Element names and attribute values (as getattributes gives them), depth
// first. Text is left out: the serializer writes elements and attributes only.
void canonical(const xmlelement& e, std::string& out) {
    out += "<" + fuzz::bytes(e.getname());
    xmlattributelist attrs;
    e.getattributes(attrs);
    for (unsigned i = 0; i < attrs.length(); ++i) {
        xmlattributelist::item a = attrs[i];
        out += "|" + fuzz::bytes(a.name) + "=" + fuzz::bytes(a.value);
    }
    out += ">";
    xmlelementlist kids;
    e.getchildren(kids, ustring());
    for (unsigned i = 0; i < kids.length(); ++i)
        if (kids[i].iselement()) canonical(kids[i], out);
    out += "</>";
}

// Namespaces are outside what the serializer writes (it writes bare names
// and no declarations); the documents of this system use none.
bool usesnamespaces(xmlNodePtr n) {
    for (; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        if (n->ns != nullptr || n->nsDef != nullptr) return true;
        for (xmlAttrPtr a = n->properties; a != nullptr; a = a->next)
            if (a->ns != nullptr) return true;
        if (usesnamespaces(n->children)) return true;
    }
    return false;
}

void quiet(void*, const char*, ...) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // libxml2's complaints about bad input would only slow the run down.
    xmlSetGenericErrorFunc(nullptr, quiet);
    xmldoc doc(fuzz::rawtext(data, size), true);
    if (!doc.isvalid() || doc.getroot().isnull()) return 0;
    if (usesnamespaces(doc.getroot().node)) return 0;
    std::string first;
    canonical(doc.getroot(), first);

    xmldoc copy(doc);
    std::string copied;
    canonical(copy.getroot(), copied);
    fuzz::require(copied == first);
    fuzz::require(fuzz::bytes(copy.image(0, false)) == fuzz::bytes(doc.image(0, false)));

    xmldoc back(doc.image(0, false), true);
    fuzz::require(back.isvalid());
    std::string second;
    canonical(back.getroot(), second);
    fuzz::require(second == first);
    return 0;
}
