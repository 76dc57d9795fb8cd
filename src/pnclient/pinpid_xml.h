// Plug-in descriptions: how the agent runs one plug-in program (its
// executable, plug-in id and ordinal, its directories and a set of yes/no
// properties), held as one XML element. A work order's storage-plug-in
// section is such an element too; the engine's executable and ordinal are
// read from it.
//
// The element is a "plugin-description" or a "plugin"; its attributes are
// named by the attr enumeration, whose images are the XML names. Values are
// stored escaped, as xml_message keeps them, and decoded by the getters. On
// a "plugin-description", "id" and "pluginname" live on its first child
// element, whatever that child is called.
//
// A description never holds a null element: a file that cannot be read, or
// a null message handle, fails a verification and leaves an empty element
// whose validity flag is clear, so valid() answers false and the getters
// give "", 0 or the default.
//
// Threads: the element is shared between the holders of a description
// without a lock of its own (its attribute map locks each access); entering
// an attribute changes every holder's view. The name mappings are filled
// once per process, by whichever thread looks a name up first.
#pragma once

#include "common/files/fileref.h"
#include "common/files/upath.h"
#include "common/containers/tassoc.h"
#include "common/memory/countptr.h"
#include "common/memory/refcounter.h"
#include "common/memory/safepool.h"
#include "common/strings/ustring.h"
#include "common/xml/xml_message.h"

class pinpid_xml : public countptr {
public:
    // ---- types ----
    // The element kinds; the image is the element name.
    class elem {
    public:
        enum name {
            none = 0,
            error = 1,
            plugin_description = 2,
            plugin = 3,
            end_of_elem_enum = 4,
        };

        elem(name n = none) : elemname(n) {}

        // The element name; a value above end_of_elem_enum fails a
        // verification and images as "unassigned".
        ustring image() const;
        // The kind whose image is `image`; error when none is.
        static name value(const ustring& image);

        name elemname;

        // Image -> value, made and filled on the first value() call.
        static tassoc<ustring, int>* image_mapping;
        static bool image_mapping_initialized;
    };

    // The attributes; the image is the XML attribute name.
    class attr {
    public:
        enum name {
            none = 0,
            error = 1,
            interfaceattr = 2,
            exe = 3,
            usepathexe = 4,
            scriptexe = 5,
            scriptsubdir = 6,
            varsubdir = 7,
            use_clientlogsdir = 8,
            desc = 9,
            version = 10,
            pid = 11,
            pid_ordinal = 12,
            testmode = 13,
            redirect_stdio = 14,
            opens_controlport = 15,
            opens_pluginport = 16,
            useuncpath = 17,
            rvst = 18,
            localonly = 19,
            pluginname = 20,
            id = 21,
            enabled = 22,
            flags = 23,
            flagfile = 24,
            browsedir = 25,
            pid_number = 26,
            pidnum = 27,
            processortype = 28,
            osname = 29,
            osversion = 30,
            appname = 31,
            logbrowse = 32,
            fail_if_nowrapup = 33,
            end_of_attr_enum = 34,
        };

        attr(name n = none) : at(n) {}

        // The attribute name; a value above end_of_attr_enum fails a
        // verification and images as "unassigned".
        ustring image() const;
        // The attribute whose image is `image`; error when none is.
        static name value(const ustring& image);

        name at;

        // Image -> value, made and filled on the first value() call.
        static tassoc<ustring, int>* image_mapping;
        static bool image_mapping_initialized;
    };

    // ---- construction ----
    // Shares the given element.
    explicit pinpid_xml(const xml_messagep& messp);
    // Reads and parses the whole file named by `path`; `ext` names the kind
    // of file in the trace line of a file that cannot be opened.
    pinpid_xml(const upath& path, const ustring& ext);
    // A new, empty element of kind `e`, for building a description.
    explicit pinpid_xml(elem e);
    // Parses the buffer as one element.
    explicit pinpid_xml(const fileref& data);
    ~pinpid_xml() override;

    // ---- names ----
    static ustring attr2ustr(attr::name a);

    // ---- reading ----
    // The element was parsed (or built) sound and, unless `name` is none, is
    // of kind `name`.
    bool valid(const elem& name) const;
    bool defined(const attr& a) const;
    // The stored, still escaped value; empty when absent.
    ustring getrawstring(const attr& a) const;
    // The value with its XML entities decoded; empty when absent.
    ustring getstring(const attr& a) const;
    // The decimal value; 0 when absent or not a number.
    int getint(const attr& a) const;
    // Absent or empty: default_value. With default false only "yes",
    // "true" and "1" are true; with default true only "no", "false" and "0"
    // are false.
    bool getbool(const attr& a, bool default_value) const;

    ustring get_exename() const;
    ustring get_plugin_version() const;
    ustring get_pidstring() const;
    ustring get_flags() const;
    ustring get_processortype() const;
    ustring get_osname() const;
    int get_plugin_ordinal() const;
    bool get_rvst(bool default_value) const;
    // "id" of the described plug-in: on a "plugin-description" that of its
    // first child (-1 without one), else the element's own (0 when absent);
    // -1 when no element could be read.
    int get_id() const;
    // "pluginname", chosen like get_id; empty without a child.
    ustring get_pluginname() const;
    // The plug-in's var directory: `vardir`, or the existing directory
    // "varsubdir" names below it. Only a relative path without "." or ".."
    // elements is taken, so the result never leaves `vardir`.
    ustring get_plugin_varsubdir(const ustring& vardir) const;

    ustring simage(const ustring& sep, bool doindent) const;
    xml_messagep to_xmlp() const { return xmlp; }

    // ---- writing ----
    // Replaces the attribute's value with `value` (stored escaped).
    void enter(const attr& a, const ustring& value);
    // "%d".
    void enter(const attr& a, int value);
    // "1" or "0".
    void enterb(const attr& a, bool value);

    // Never null.
    xml_messagep xmlp;

private:
    pinpid_xml(const pinpid_xml&) = delete;
    pinpid_xml& operator=(const pinpid_xml&) = delete;

    // Replaces a null element by an empty, invalid one after the failed
    // verification.
    void checkelement();
    // The element get_id and get_pluginname read; null when there is none.
    xml_messagep describedelement() const;

    PN_POOLED_ALLOC(pinpid_xml)
};

// ---- handle ---------------------------------------------------------------
class pinpid_xmlp : public refcounter<pinpid_xml> {
public:
    pinpid_xmlp() = default;
    pinpid_xmlp(pinpid_xml* p) : refcounter<pinpid_xml>(p) {}
    pinpid_xmlp(const pinpid_xmlp& o) = default;
    pinpid_xmlp& operator=(const pinpid_xmlp& o) = default;
    ~pinpid_xmlp() override = default;

    PN_POOLED_ALLOC(pinpid_xmlp)
};
