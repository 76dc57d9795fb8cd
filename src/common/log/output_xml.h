// XML records of the user log: machine-readable lines from which a separate
// tool can show a log in another language. Every log file starts with one
// logheader record (tool, version, time zone, code set, platform). With the
// localisation records switched on (a listed tool and QZT_LOG_L10N=true),
// each message code is described once by a msg record (code and catalogue
// wording with its printf conversions) and every line of the log gets a log
// record (code, severity, time, level and the values of its arguments as
// "arg1", "arg2", ...).
//
// One record is one element, kept in an xml_message; values are stored as
// text (escaped by the element). Records are built and written by the
// output object under its log-file lock; a record is not shared between
// threads while it is being filled.
#pragma once

#include "common/memory/countptr.h"
#include "common/memory/refcounter.h"
#include "common/memory/safepool.h"
#include "common/containers/tassoc.h"
#include "common/strings/ustring.h"
#include "common/xml/xml_message.h"

class output_xml : public countptr {
public:
    // ---- types ----
    // Record type; the element name is its image.
    class type {
    public:
        enum message_type {
            none = 0,
            unknown = 1,
            msgheader = 2,
            logheader = 3,
            msg = 4,
            log = 5,
            end_of_mtype_enum = 6,
        };

        type(message_type t = none) : ty(t) {}

        // The element name; "unassigned" outside none..end_of_mtype_enum.
        ustring image() const;
        message_type value() const { return ty; }
        // The type whose image is `image`; unknown when none is.
        static message_type value(const ustring& image);
        bool operator==(const type& o) const { return ty == o.ty; }
        bool operator!=(const type& o) const { return ty != o.ty; }
        // The first value and the end marker (one past the last record type).
        static type first() { return type(none); }
        static type last() { return type(end_of_mtype_enum); }

        message_type ty;

        // Image -> value, filled once on first use (own mutex per operation).
        static tassoc<ustring, int>* image_mapping;
        static bool image_mapping_initialized;
    };

    // Attribute; the attribute name is its image.
    class attr {
    public:
        enum message_attr {
            none = 0,
            id = 1,
            platform = 2,
            process_id = 3,
            version = 4,
            tz = 5,
            language = 6,
            region = 7,
            txt = 8,
            sev = 9,
            timestamp = 10,
            level = 11,
            arg = 12,
            encoding = 13,
            path = 14,
            interim = 15,
            envlocalecs = 16,
            end_of_mattr_enum = 17,
        };

        attr(message_attr a = none) : at(a) {}

        // The attribute name; for arg, "arg" followed by position
        // ("arg3"); "unassigned" outside none..end_of_mattr_enum.
        ustring image(int position = 0) const;
        message_attr value() const { return at; }
        bool operator==(const attr& o) const { return at == o.at; }
        bool operator!=(const attr& o) const { return at != o.at; }
        static attr first() { return attr(none); }
        static attr last() { return attr(end_of_mattr_enum); }

        message_attr at;
    };

    // ---- construction ----
    // Each typed constructor verifies that it was given the type it builds
    // and builds that record regardless.
    // logheader: process_id, version, tz, env-locale-cs (when the
    // environment's code set is known), platform.
    output_xml(type t, const ustring& process_id, const char* version, const ustring& timezone,
               const ustring& platform);
    // msgheader: version, encoding, language, region.
    output_xml(type t, const ustring& version, const ustring& encoding, const ustring& lang, const ustring& region);
    // msg: id and the message's wording txt.
    output_xml(type t, int msgid, const ustring& msgtxt);
    // log of a framing text: id only.
    output_xml(type t, int msgid);
    // log of a message line: id, sev, timestamp (ticks) and, when level > 0,
    // level.
    output_xml(type t, int msgid, int severity, bigint64 timestamp, int level);
    // A record of any type without attributes.
    explicit output_xml(type t);
    // An empty element, into which text longer than 2 characters is parsed.
    explicit output_xml(const ustring& text);
    ~output_xml() override = default;

    // ---- attributes ----
    // Each stores the value as text under the attribute's image; for arg
    // the image carries the next argument number, which then advances.
    void enter(const attr& a, const ustring& value);
    void enter(const attr& a, short value);
    void enter(const attr& a, int value);
    void enter(const attr& a, long value);
    void enter(const attr& a, unsigned short value);
    void enter(const attr& a, unsigned int value);
    void enter(const attr& a, unsigned long value);
    // "%f".
    void enter(const attr& a, double value);
    // Fixed notation with fracdigits digits behind the point.
    void enter(const attr& a, double value, int fracdigits);
    // "true" or "false".
    void enterb(const attr& a, bool value);

    // ---- getters ----
    // The type named by the element; unknown for a name that is none.
    type gettype() const;
    // Not unknown, and the element was well formed.
    bool isvalid() const;
    // False without an element, else whether the element's type is t.
    bool check_message_type(type::message_type t) const;
    const xml_messagep& getmessage() const { return mess; }

    // Values decoded from their stored text (the arg forms by position).
    ustring getstring(const attr& a) const;
    int getint(const attr& a) const;
    unsigned getuint(const attr& a) const;
    double getdouble(const attr& a) const;
    bool getbool(const attr& a, bool default_value) const;
    bigint64 getbigint(const attr& a) const;
    bool isdefined(const attr& a) const;
    ustring getstringarg(int position) const;
    int getintarg(int position) const;
    unsigned getuintarg(int position) const;
    double getdoublearg(int position) const;
    bool getboolarg(int position, bool default_value) const;
    bigint64 getbigintarg(int position) const;
    bool isargdefined(int position) const;

private:
    output_xml(const output_xml&) = delete;
    output_xml& operator=(const output_xml&) = delete;

    // The name an attribute is stored under now; advances curr_arg for arg.
    ustring nextname(const attr& a);
    static ustring argname(int position);
    // Reports a constructor that was given the wrong type.
    void checktype(type given, type::message_type wanted, const char* expr);

    uint32_t curr_arg;
    xml_messagep mess;

    PN_POOLED_ALLOC_TAG(output_xml, "output_xml")
};

class output_xmlp : public refcounter<output_xml> {
public:
    output_xmlp() = default;
    output_xmlp(output_xml* p) : refcounter<output_xml>(p) {}
    output_xmlp(const output_xmlp& o) = default;
    output_xmlp& operator=(const output_xmlp& o) = default;
    ~output_xmlp() override = default;

    PN_POOLED_ALLOC_TAG(output_xmlp, "output_xmlp")
};
