// Option objects: every command-line option of a program is one object of
// the baseflag family, bound to a variable of the program's option set
// (uflags or a class derived from it). Setting an option converts its text
// and stores the result straight into that variable; the option set reads
// its variables directly afterwards. The objects exist to parse, validate,
// print and document the options.
//
// Each concrete class stores its default into the variable when it is
// constructed, so the variable holds the registered default before anything
// is parsed. Options are shared: the registry holds one reference per name
// and alias under which an option is entered. An option never owns or
// destroys its variable.
//
// Option sets are globals built during static initialisation: nothing here
// relies on another file's namespace-scope objects.
//
// Threads: an option is set by one thread at a time (the one parsing);
// other threads only read the bound variables.
#pragma once

#include <cstdint>

#include "common/memory/countptr.h"
#include "common/memory/refcounter.h"
#include "common/memory/safepool.h"
#include "common/strings/stringlist.h"
#include "common/strings/ustring.h"

class uflags;

// ---- baseflag ------------------------------------------------------------
class baseflag : public countptr {
public:
    // ---- construction ----
    // No units, no alias text, not set explicitly.
    baseflag(const ustring& name, const ustring& desc, int helplevel);
    ~baseflag() override;

    // ---- conversions (virtual) ----
    // Converts value (never null; "" for no value) and stores it. Bad text
    // is reported through owner.error() and leaves the variable as it was;
    // the result is then false.
    virtual bool set(const char* value, uflags& owner) = 0;
    // The default shown at the end of a help line: the value in brackets,
    // or empty when the value is empty or zero.
    virtual ustring dfltimage() const = 0;
    // Type word of XML listings ("checkbox", "integer", ...).
    virtual ustring typeimage() const = 0;
    // The current value as text.
    virtual ustring image() const = 0;
    // Whether the option consumes a value (false for switches).
    virtual bool needs_arg() const = 0;
    // Whether echoes of the command line show image() in place of the text
    // given (true only for secrets).
    virtual bool forceimage() const { return false; }

    // ---- environment ----
    // Sets the option from the variable envname when that is set and not
    // empty. Does not mark the option as set explicitly: the environment
    // counts as a default. An empty envname does nothing.
    void readenv(const ustring& envname, uflags& owner);

    // ---- fields ----
    ustring units;          // placeholder word after "=" in help
    int8_t helplevel;       // listed only at listing level 0 or >= this
    ustring alias;          // ", -x" / ", --name" per alias, built by the registry
    bool setexplicitly = false;  // set from text (never from a default or the environment)
    ustring name;           // primary name, no dashes
    char shortname = 0;     // not used by the parser (letters are aliases)
    ustring desc;

    PN_POOLED_ALLOC(baseflag)
};

// Counted handle of an option.
class baseflagp : public refcounter<baseflag> {
public:
    baseflagp() = default;
    baseflagp(baseflag* f) : refcounter<baseflag>(f) {}
};

// ---- switches and numbers ------------------------------------------------
// "", "on", "true" store true; "off", "false" store false (any case).
class boolflag : public baseflag {
public:
    boolflag(bool& var, const ustring& name, const ustring& desc, int helplevel, bool dflt);
    bool set(const char* value, uflags& owner) override;
    ustring dfltimage() const override;
    ustring typeimage() const override { return ustring("checkbox"); }
    ustring image() const override;
    bool needs_arg() const override { return false; }

    bool& flag;

    PN_POOLED_ALLOC(boolflag)
};

// strtol with base 0; range minval..maxval checked unless maxval is 0.
class intflag : public baseflag {
public:
    intflag(int& var, const ustring& name, const ustring& desc, int helplevel, int dflt, int minval, int maxval);
    bool set(const char* value, uflags& owner) override;
    ustring dfltimage() const override;
    ustring typeimage() const override { return ustring("integer"); }
    ustring image() const override;
    bool needs_arg() const override { return true; }

    int& flag;
    int minval;
    int maxval;

    PN_POOLED_ALLOC(intflag)
};

// A switch that counts: each setting without a value adds 1; a value sets it.
class levelflag : public intflag {
public:
    levelflag(int& var, const ustring& name, const ustring& desc, int helplevel, int dflt);
    bool set(const char* value, uflags& owner) override;
    bool needs_arg() const override { return false; }

    PN_POOLED_ALLOC(levelflag)
};

// A bit mask: "a+b" replaces the mask with a and ORs in b; "+a+b" ORs in
// both. Never reports an error.
class debugflag : public intflag {
public:
    debugflag(int& var, const ustring& name, const ustring& desc, int helplevel, int dflt);
    bool set(const char* value, uflags& owner) override;

    PN_POOLED_ALLOC(debugflag)
};

// Unsigned 64-bit, strtoull with base 0.
class longlongflag : public baseflag {
public:
    longlongflag(uint64_t& var, const ustring& name, const ustring& desc, int helplevel, uint64_t dflt);
    bool set(const char* value, uflags& owner) override;
    ustring dfltimage() const override;
    ustring typeimage() const override { return ustring("integer64"); }
    ustring image() const override;
    bool needs_arg() const override { return true; }

    uint64_t& flag;

    PN_POOLED_ALLOC(longlongflag)
};

// Signed 64-bit decimal; its default image has no brackets.
class biglongflag : public baseflag {
public:
    biglongflag(int64_t& var, const ustring& name, const ustring& desc, int helplevel, int64_t dflt);
    bool set(const char* value, uflags& owner) override;
    ustring dfltimage() const override;
    ustring typeimage() const override { return ustring("integer64"); }
    ustring image() const override;
    bool needs_arg() const override { return true; }

    int64_t& flag;

    PN_POOLED_ALLOC(biglongflag)
};

// Exactly one floating-point number, nothing after it.
class floatflag : public baseflag {
public:
    floatflag(float& var, const ustring& name, const ustring& desc, int helplevel, float dflt);
    bool set(const char* value, uflags& owner) override;
    ustring dfltimage() const override;
    ustring typeimage() const override { return ustring("float"); }
    ustring image() const override;
    bool needs_arg() const override { return true; }

    float& flag;

    PN_POOLED_ALLOC(floatflag)
};

class doubleflag : public baseflag {
public:
    doubleflag(double& var, const ustring& name, const ustring& desc, int helplevel, double dflt);
    bool set(const char* value, uflags& owner) override;
    ustring dfltimage() const override;
    ustring typeimage() const override { return ustring("double"); }
    // "%.3f" for a 32-bit-sized value with a fraction, else "%.0f".
    ustring image() const override;
    bool needs_arg() const override { return true; }

    double& flag;

    PN_POOLED_ALLOC(doubleflag)
};

// ---- texts ---------------------------------------------------------------
// Stored unchanged.
class stringflag : public baseflag {
public:
    stringflag(ustring& var, const ustring& name, const ustring& desc, int helplevel, const ustring& dflt);
    bool set(const char* value, uflags& owner) override;
    // Nothing for an empty value or the hidden-default marker.
    ustring dfltimage() const override;
    ustring typeimage() const override { return ustring("textbox"); }
    ustring image() const override { return flag; }
    bool needs_arg() const override { return true; }

    // A default value that help does not show.
    static const char hidden_default[];

    ustring& flag;

    PN_POOLED_ALLOC(stringflag)
};

// Cut to maxchars bytes (when above 0), with a warning.
class stringnflag : public stringflag {
public:
    stringnflag(ustring& var, const ustring& name, const ustring& desc, int helplevel, const ustring& dflt,
                int maxchars);
    bool set(const char* value, uflags& owner) override;

    int maxchars;

    PN_POOLED_ALLOC(stringnflag)
};

// A secret: every image shows asterisks; only image_force_cleartxt() gives
// the value.
class hiddenstringflag : public stringflag {
public:
    // Also records the name as a secret option's name for is_password.
    hiddenstringflag(ustring& var, const ustring& name, const ustring& desc, int helplevel, const ustring& dflt);
    ustring dfltimage() const override;
    ustring typeimage() const override { return ustring("password"); }
    ustring image() const override;
    bool forceimage() const override { return true; }
    virtual ustring image_force_cleartxt() const { return flag; }

    // Whether an option name as typed ("--pswd", "[pntar]password") names
    // a secret: a tool list in brackets is dropped, or else two leading
    // characters of a dashed name longer than three bytes; the rest is
    // compared ignoring case with the password names and with the name of
    // every hiddenstringflag built in this process.
    static bool is_password(const ustring& name);

    PN_POOLED_ALLOC(hiddenstringflag)
};

// Every "\" and "/" becomes "/", runs of separators collapse into one.
class pathflag : public stringflag {
public:
    pathflag(ustring& var, const ustring& name, const ustring& desc, int helplevel, const ustring& dflt);
    bool set(const char* value, uflags& owner) override;

    PN_POOLED_ALLOC(pathflag)
};

// ---- lists ---------------------------------------------------------------
// Each setting is appended (split at commas outside quotes when
// comma_delimited); the list is never cleared, the default stays first.
class listflag : public baseflag {
public:
    listflag(stringlist& var, const ustring& name, const ustring& desc, bool comma_delimited, int helplevel,
             const ustring& dflt);
    bool set(const char* value, uflags& owner) override;
    ustring dfltimage() const override;
    ustring typeimage() const override { return ustring("stringlist"); }
    ustring image() const override;
    bool needs_arg() const override { return true; }

    // Appends text as one element, or split as a setting is when
    // comma_delimited.
    static void appendsplit(stringlist& list, const ustring& text, bool comma_delimited);

    stringlist& flagval;
    bool comma_delimited;

    PN_POOLED_ALLOC(listflag)
};

// Holds its default plus the last setting only.
class singlelistflag : public baseflag {
public:
    singlelistflag(stringlist& var, const ustring& name, const ustring& desc, bool comma_delimited, int helplevel,
                   const ustring& dflt);
    ~singlelistflag() override;
    bool set(const char* value, uflags& owner) override;
    ustring dfltimage() const override;
    ustring typeimage() const override { return ustring("stringlist"); }
    ustring image() const override;
    bool needs_arg() const override { return true; }

    // Adds one setting to the list.
    void add2list(const ustring& text);

    ustring default_value;
    stringlist& flagval;
    bool comma_delimited;

    PN_POOLED_ALLOC(singlelistflag)
};

// ---- retired options -----------------------------------------------------
// Accepted and ignored, with a notice.
class obsoleteflag : public baseflag {
public:
    obsoleteflag(const ustring& name, const ustring& desc, int helplevel);
    bool set(const char* value, uflags& owner) override;
    ustring dfltimage() const override { return ustring(); }
    ustring typeimage() const override { return ustring(); }
    ustring image() const override { return ustring(); }
    bool needs_arg() const override { return false; }

    PN_POOLED_ALLOC(obsoleteflag)
};
