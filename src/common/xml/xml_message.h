// XML messages: one XML element held as an object. Control messages, work
// orders, flag lists and the other XML records the programs exchange are
// built on it and travel in its counted handle xml_messagep.
//
// The element's attributes are the entries of the string map it derives
// from, and their values are kept in escaped XML form, exactly as they stand
// between the quotes in XML text: enter() escapes what it is given, the
// parsers store the text as they find it, the writer writes it unchanged,
// and getstring() decodes on the way out. The element text is kept the same
// way, as raw bytes. Byte strings that XML text cannot carry travel in the
// at-sign hex coding ('@', two lower-case hex digits per byte, '@').
//
// Threads: every map operation runs under the map's own mutex, made when
// first needed. The children, the text, the name and the flags have no
// lock: an element is built by one thread and afterwards shared through
// handles; the parser fills an element it alone holds without locking. The
// writer holds each element's map while it writes that element (parent
// before child): under the map's mutex when it has one, else as a reader
// (tassoc::readscope), which keeps every change out without making a mutex.
#pragma once

#include <cstddef>

#include "common/containers/assoc.h"
#include "common/files/fileref.h"
#include "common/memory/ortle.h"
#include "common/memory/refcounter.h"
#include "common/memory/safepool.h"
#include "common/strings/stringlist.h"
#include "common/containers/tassoc.h"
#include "common/strings/ustring.h"

class datetime;
class pnduration;
class xml_message;

// ---- handles and tables -------------------------------------------------------
class xml_messagep : public refcounter<xml_message> {
public:
    xml_messagep() = default;
    xml_messagep(xml_message* p) : refcounter<xml_message>(p) {}
    xml_messagep(const xml_messagep& o) = default;
    xml_messagep(xml_messagep&& o) = default;
    xml_messagep& operator=(const xml_messagep& o) = default;
    xml_messagep& operator=(xml_messagep&& o) = default;
    ~xml_messagep() override = default;

    PN_POOLED_ALLOC(xml_messagep)
};

typedef ortle::vector<xml_messagep> xml_messagev;

// Element name -> element, filled by xml_message::flatten_elements.
class strxmlpassoc : public tassoc<ustring, xml_messagep> {
public:
    explicit strxmlpassoc(int buckets = 64, bool usemut = true) : tassoc<ustring, xml_messagep>(buckets, usemut) {}
    ~strxmlpassoc() override = default;

    PN_POOLED_ALLOC(strxmlpassoc)
};

// ---- the element ----------------------------------------------------------------
class xml_message : public assoc {
public:
    // ---- types ----
    // Adds length(name) + length(value) + 4 to mess->bytesize per entry.
    class bytesizeiter : public tassoc<ustring, ustring>::iterator {
    public:
        explicit bytesizeiter(xml_message* m) : mess(m) {}
        void callback(const ustring& name, const ustring& val) override;

        xml_message* mess;

        PN_POOLED_ALLOC(bytesizeiter)
    };

    // ---- construction ----
    // Empty name, no attributes, children or text; not valid.
    xml_message();
    // An element named `name`, valid; an invalid name is reported and kept.
    explicit xml_message(const ustring& name);
    // Parses `message` in full (parseme has no effect), then reports an
    // invalid (or, after a failed parse, empty) name.
    xml_message(const ustring& message, bool parseme, bool dedup, bool _parse_ticket, bool _use_old_parser);
    // The same over a buffer; construct_full_message false converts the
    // outer element only (see parse(const fileref&, bool)).
    xml_message(const fileref& message, bool parseme, bool dedup, bool _parse_ticket, bool construct_full_message);
    ~xml_message() override;

    // A full parse of the file's text (name sharing, ticket capture). Null
    // when the file cannot be opened; then, when errmsg is not empty, an
    // error line names errmsg and the file. The caller reads valid().
    static xml_messagep read_xmlfile(const ustring& filename, const ustring& errmsg);

    // ---- attributes ----
    // Stores value escaped; an invalid name is reported and nothing stored.
    void enter(const ustring& name, const ustring& value) override;
    // "%d"; the other integers in their own decimal form.
    void enter(const ustring& name, int value);
    void enter(const ustring& name, short value);
    void enter(const ustring& name, long value);
    void enter(const ustring& name, unsigned short value);
    void enter(const ustring& name, unsigned value);
    void enter(const ustring& name, unsigned long value);
    // Fixed point with fracdigits digits after the point ("%.2f" for 2).
    void enter(const ustring& name, double value, int fracdigits);
    // exact: "%.17g", which reads back to the same double; else "%g".
    void enter(const ustring& name, double value, bool exact);
    // "true" or "false".
    void enterb(const ustring& name, bool value);
    // The 100-ns tick count in decimal.
    void enterdatetime(const ustring& name, const datetime& value);
    void enterduration(const ustring& name, const pnduration& value);
    // Stores an already escaped value as it is, with the size bookkeeping
    // of enter(); the name is not checked.
    void enterraw(const ustring& name, const ustring& escapedvalue);

    bool defined(const ustring& key) const override;
    ortle::vector<ustring> keys() const override;
    using assoc::keys;

    // The stored value decoded; empty when undefined.
    ustring getstring(const ustring& key) const;
    // The stored (escaped) value.
    ustring getrawstring(const ustring& key) const;
    int getint(const ustring& key) const;
    unsigned getuint(const ustring& key) const;
    double getdouble(const ustring& key) const;
    // Undefined or empty: default_value. With default true only "no",
    // "false" and "0" give false; with default false only "yes", "true" and
    // "1" give true (any letter case).
    bool getbool(const ustring& key, bool default_value) const;
    // Read from the decimal tick count; 0 ticks when undefined.
    datetime getdatetime(const ustring& key) const;
    pnduration getduration(const ustring& key) const;
    const ustring& getcommand() const { return command; }

    // ---- text ----
    // The text buffer (raw, escaped form); may be null.
    const fileref& getvalue() const { return value; }
    // Replaces the text with the escaped form of `text`.
    void entervalue(const ustring& text);

    // ---- state ----
    bool valid() const { return isvalid; }
    const ustring& getticket() const { return ticket; }
    void set_dedup_parse(bool on) { dedup_parse = on; }
    // The input kept by a root-only parse; null otherwise.
    const fileref& raw_input() const { return parsed_input; }
    void set_input(const fileref& f) { parsed_input = f; }

    // ---- children ----
    // The first child whose name equals `command` ignoring case; null when
    // none.
    xml_messagep getchild(const ustring& name) const;
    // Every child whose name equals `name` (or, with invert, does not).
    xml_messagev getchildlist(const ustring& name, bool invert) const;
    // Follows a path of child names split at '/' and '\'; null at the first
    // step that finds nothing; the empty path gives this element.
    // REQUIRES: this element is held by a handle (the result may be it).
    xml_messagep getbranch(const ustring& path);

    // ---- copies and tables ----
    xml_messagep clone(bool copychildren);
    // Copies into retxmlp (a new element named like this one when null):
    // attributes it lacks; with copychildren a copy of the text and deep
    // clones of the children appended to its own, else a shared text buffer.
    xml_messagep clone(xml_messagep retxmlp, bool copychildren);
    // Copies stored values raw, existing names only with overwrite_existing.
    static void copy_attrs_raw(const xml_messagep& dstp, const xml_messagep& srcp, bool overwrite_existing);
    // Pre-order: name -> element for xmlp and all below it; for a repeated
    // name the last one wins.
    static void flatten_elements(const xml_messagep& xmlp, strxmlpassoc& table, bool debuglogonmultipleoccurance);
    // Trace lines: a title, then "  name =>stored" per attribute; the value
    // of a credential attribute (see is_credential_name) is "*****".
    void dump(const ustring& notes) const;
    // The name holds "password", "passwd", "ticket", "sessionid", "key" or
    // "cred" in any letter case: its value never goes to a trace.
    static bool is_credential_name(const ustring& name);

    // ---- character coding ----
    // An XML name in ASCII: letters, digits, '_', '-', '.' and ':', not
    // starting with a digit, '-' or '.'; nothing that could end a tag.
    static bool isxmlname(const ustring& name);
    // isxmlname, reported when not.
    bool validname(const ustring& name) const;
    // The escaped form of text for an attribute value or element text.
    static ustring validvalue(const ustring& value, bool entify_slashes);
    // A buffer escaped in slices cut on character boundaries; a new list
    // buffer (null for a null or empty input). Slashes are always kept:
    // entify_slashes applies to the string form only.
    static fileref validvalue(const fileref& value, bool entify_slashes);
    static ustring convert_toentity(unsigned long ch, bool entify_slashes);
    // The character(s) one entity ("&...;") stands for; "?" (with an error
    // line) when it stands for none a message may carry.
    static ustring convert_fromentity(const ustring& entity);
    // Decodes every entity of a stored value; a '&' without a later ';'
    // stays.
    static ustring convert_xmlstring(const ustring& xmlvalue);
    // Characters that XML text cannot carry (or invalid UTF-8 when
    // check_utf8).
    static bool has_invalid_xml_chars(const ustring& path, bool check_utf8);
    // qch, two lower-case hex digits per byte, qch; empty for empty input.
    static ustring toathexat(const ustring& src, char qch);
    static ustring toathexat(const char* src, size_t len, char qch);
    // The bytes of a well-formed coding; anything else comes back as it is.
    static ustring fromathexat(const ustring& atsrc, char qch);
    // Length of the first n bytes without trailing white space, at least 1
    // for n >= 1; 0 for null or n < 1.
    static int strlennoendws(const char* cp, int n);
    // input begins with '<' + xmlcommand (ignoring case) and is longer.
    static bool isxml(const ustring& input, const ustring& xmlcommand);

    // ---- parsing ----
    // Parses the buffer in place when it is contiguous and ends with a NUL
    // byte (keeping it in parsed_input for a root-only parse), else a copy
    // in full.
    virtual bool parse(const fileref& f, bool construct_full_message);
    // Full parse of s (or the line-oriented parser when selected). Empty
    // text: true, nothing changed.
    virtual bool parse(const ustring& s);

    // ---- writing ----
    // The whole tree in a new buffer: image(true, "", sep, doindent).
    virtual fileref fimage(const ustring& sep, bool doindent) const;
    virtual ustring simage(const ustring& sep, bool doindent) const;
    virtual fileref image(bool showkids, const ustring& indent, const ustring& sep, bool doindent) const;

    // The parse proper over NUL-terminated text; true for null input.
    // Returns whether the text was well formed.
    virtual bool parse(const char* input, bool construct_full_message);

    // ---- line-oriented parser (xml_oldparse.cpp) ----
    // Builds this element from the items starting at index and advances
    // index past what it consumed.
    virtual bool parse(stringlist& lines, int& index);
    virtual bool oldparse(const fileref& f);
    virtual bool oldparse(const ustring& s);
    stringlist fast_break_into_list(const ustring& s) const;
    stringlist break_into_list(const ustring& s) const;
    static void push_back_line(stringlist& list, const char* cp, int len);
    void fix_last_arg(stringlist& args) const;
    static ustring extract_ticket(const ustring& ogstr);

    // ---- writing into a buffer ----
    // Appends this element to res (not null). Returns 0.
    int appendimage(fileref& res, bool showkids, const ustring& indent, const ustring& sep, bool doindent) const;
    // Estimate of the written size; sizes the writer's buffer only.
    int size(int level) const;
    using assoc::size;

    // ---- members ----
    xml_messagev children;
    fileref value;
    fileref parsed_input;
    bool dedup_parse;
    bool use_old_parser;
    ustring command;
    int32_t bytesize;
    bool isvalid;
    ustring ticket;
    bool parse_ticket;

private:
    friend class xml_writer;
    friend class xml_reader;

    xml_message(const xml_message&) = delete;
    xml_message& operator=(const xml_message&) = delete;

    // The bytesize change of storing escapedvalue under name.
    void account(const ustring& name, const ustring& escapedvalue);
    // The parser's enterraw: no lock, one lookup. REQUIRES: no other thread
    // can reach this element yet.
    void enterparsed(const ustring& name, ustring escapedvalue);
    static void copy_attrs(xml_message* dst, const xml_message* src, bool overwrite_existing);

    PN_HEAP_ALLOC_TAG(xml_message, "xml_message")
};
