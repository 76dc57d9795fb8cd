/*
 * Describes a build and the machine it runs on as text fields: release version, compile date and
 * time, control-message format version, SSL, zlib and LZO library versions, OS name and version,
 * and processor type. A record comes from the running process, from an XML element's attributes,
 * or from a stream written by streamto. The fields table drives the XML element, xml_message and
 * stream forms in one shared order, while info() and image() list fields in their own order and
 * leave out the application name.
 */
#include "common/app/buildinfo.h"

#include <openssl/crypto.h>
#include <sys/utsname.h>
#include <zlib.h>

#include <istream>
#include <ostream>

#include "common/xml/xml_message.h"
#include "common/xml/xmldoc.h"

namespace {
// Release numbers of this build: major.minor.patch-build.
constexpr int release_major = 19;
constexpr int release_minor = 12;
constexpr int release_patch = 100;
constexpr int release_build = 186;

// Version of the control messages' format.
constexpr int msgformat_major = 13;
constexpr int msgformat_minor = 10;

// The fields in field order with their XML attribute names; streams and
// elements both follow this order.
struct fieldrow {
    const char* xmlname;
    // A pointer to member lets each loop read or write whichever field the row names.
    ustring buildinfo::*field;
};
// The stream constructor and streamto both walk this table, so a record reads back correctly only
// when writer and reader use this same order.
constexpr fieldrow fields[] = {
    {"appname", &buildinfo::app},
    {"date", &buildinfo::bdate},
    {"time", &buildinfo::btime},
    {"appversion", &buildinfo::appversion},
    {"osname", &buildinfo::osname},
    {"osversion", &buildinfo::osversion},
    {"processortype", &buildinfo::processortype},
    {"msgversion", &buildinfo::msgversion},
    {"sslversion", &buildinfo::sslversion},
    {"zlibversion", &buildinfo::zlibversion},
    {"lzoversion", &buildinfo::lzoversion},
};
}  // namespace

// Delegates with an empty application name.
buildinfo::buildinfo(int version) : buildinfo(ustring(), version) {}

// The date and time are those of compiling this file; appversion depends on the version code
// passed in.
buildinfo::buildinfo(const ustring& name, int version)
    : app(name),
      bdate(__DATE__),
      btime(__TIME__),
      appversion(get_version(version)),
      osname(getosname()),
      osversion(getosversion()),
      processortype(getprocessortype()),
      msgversion(ustring::sprintf("%d-%d", msgformat_major, msgformat_minor)),
      sslversion(ustring::sprintf("TLSv1   %s", OpenSSL_version(OPENSSL_VERSION))),
      zlibversion(zlibVersion()),
      lzoversion(ustring::sprintf("%s %s", "1.08", "Jul 12 2002")) {}

buildinfo::buildinfo(const xmlelement& elem) {
    // Each field is read from the attribute of the same XML name.
    for (const fieldrow& f : fields) this->*f.field = elem.getattribute(f.xmlname);
}

buildinfo::buildinfo(std::istream& is) {
    // A record cut short or garbled leaves the fields after the fault empty,
    // reported once.
    for (const fieldrow& f : fields) {
        // Tested before each read, so after the first failed read the remaining fields are not
        // read and stay empty.
        if (is.fail()) break;
        (this->*f.field).read(is);
    }
}

// Code 2 gives the full "19.12.100-186" and code 1 forces the patch to 0, giving "19.12.0-186"; 0
// and unknown codes give marker words.
ustring buildinfo::get_version(int version) {
    switch (version) {
    case 0:
        return ustring("NO_VERSION");
    case 1:
        return ustring::sprintf("%d.%d.%d-%d", release_major, release_minor, 0, release_build);
    case 2:
        return ustring::sprintf("%d.%d.%d-%d", release_major, release_minor, release_patch, release_build);
    default:
        return ustring("VERSION_NOT_SET");
    }
}

// Multi-line text: each line is indented two spaces and carries a 13-column label, and the block
// ends with a newline.
ustring buildinfo::info() const {
    const struct {
        const char* label;
        ustring value;
    } lines[] = {
        {"version:     ", appversion},
        {"build date:  ", ustring::sprintf("%s %s", bdate.tostr(), btime.tostr())},
        {"msg format:  ", msgversion},
        {"SSL:         ", sslversion},
        {"Zlib:        ", zlibversion},
        {"LZO:         ", lzoversion},
        {"platform:    ", osname},
        {"OS version:  ", osversion},
        {"Processor:   ", processortype},
    };
    std::string out = "  ";
    bool first = true;
    for (const auto& l : lines) {
        // The separator goes before every line but the first, so no trailing indent is left before
        // the final newline.
        if (!first) out += "\n  ";
        first = false;
        out += l.label;
        out.append(l.value.tostr(), static_cast<size_t>(l.value.bytelength()));
    }
    out += "\n";
    return ustring(out);
}

// One line of label=value pairs, with date and time separated by a single space.
ustring buildinfo::image() const {
    std::string out;
    auto add = [&out](const char* label, const ustring& v) {
        out += label;
        out.append(v.tostr(), static_cast<size_t>(v.bytelength()));
    };
    add("version=", appversion);
    add(" date=", bdate);
    add(" ", btime);
    add(" msg=", msgversion);
    add(" SSL=", sslversion);
    add(" Zlib=", zlibversion);
    add(" LZO=", lzoversion);
    add(" platform=", osname);
    add(" OS=", osversion);
    add(" Processor=", processortype);
    return ustring(out);
}

xmlelement* buildinfo::xml(xmldoc* doc) const {
    // The element is allocated with new and handed to the caller.
    xmlelement* elem = new xmlelement(doc->createelement("build"));
    for (const fieldrow& f : fields) elem->setattribute(f.xmlname, this->*f.field);
    return elem;
}

xml_messagep buildinfo::xmlmess() const {
    xml_messagep m(new xml_message(ustring("build")));
    for (const fieldrow& f : fields) m->enter(ustring(f.xmlname), this->*f.field);
    return m;
}

void buildinfo::streamto(std::ostream& os) const {
    for (const fieldrow& f : fields) (this->*f.field).write(os);
    // The line end follows the last field only.
    os << std::endl;
}

// A fixed name, not queried from the host.
ustring buildinfo::getosname() const { return ustring("Linux"); }

ustring buildinfo::getosversion() const { return ustring("SLES-64"); }

ustring buildinfo::getprocessortype() const {
    utsname u;
    // If uname fails, "Unknown" is returned; otherwise the kernel's machine field is used.
    if (uname(&u) != 0) return ustring("Unknown");
    return ustring(u.machine);
}
