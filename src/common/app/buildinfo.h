// Build facts of a program: its name, build date and time, product
// version, platform and processor, message-format version and the versions
// of the TLS, zlib and LZO libraries. The user log's banner names the
// version, the system and the processor of the program that writes it; the
// version option prints the facts; other records carry them as an XML
// element or a stream and rebuild them from it.
#pragma once

#include <iosfwd>

#include "common/memory/safepool.h"
#include "common/strings/ustring.h"

class xmldoc;
class xmlelement;
class xml_messagep;

class buildinfo {
public:
    // ---- construction ----
    // The facts of this build; appversion selects the version text (see
    // get_version).
    explicit buildinfo(int appversion);
    buildinfo(const ustring& app, int appversion);
    // Each field from the attribute of its XML name; a missing attribute
    // leaves the field empty.
    explicit buildinfo(const xmlelement& elem);
    // The eleven fields in field order, as streamto writes them; the
    // fields after a bad or missing one stay empty.
    explicit buildinfo(std::istream& is);

    // ---- operations ----
    void setappname(const ustring& name) { app = name; }
    void setversion(int appversion) { this->appversion = get_version(appversion); }
    // 0: "NO_VERSION"; 1: the release with patch level 0; 2: the release
    // with its patch level; any other: "VERSION_NOT_SET".
    static ustring get_version(int appversion);

    // ---- images ----
    // Two blanks, then one line per fact, each a 13-character label and
    // its value, joined by "\n  " and ended by "\n".
    ustring info() const;
    // One line: "version=... date=... msg=... SSL=... ...".
    ustring image() const;
    // A new element "build" in doc with the facts as attributes; the caller
    // owns the returned object.
    xmlelement* xml(xmldoc* doc) const;
    // A new XML message "build" with the same attributes.
    xml_messagep xmlmess() const;
    // The eleven fields in field order (length, line end, bytes each), then
    // a line end; flushed.
    void streamto(std::ostream& os) const;

    // ---- getters ----
    ustring getosname() const;
    ustring getosversion() const;
    // The machine field of uname; "Unknown" when uname fails.
    ustring getprocessortype() const;

    ustring app;
    ustring bdate;
    ustring btime;
    ustring appversion;
    ustring osname;
    ustring osversion;
    ustring processortype;
    ustring msgversion;
    ustring sslversion;
    ustring zlibversion;
    ustring lzoversion;

    PN_POOLED_ALLOC(buildinfo)
};
