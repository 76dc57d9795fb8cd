// Option classes of the client option set: switches that change the message
// output at once, the log-file option, the encryption type, parallel
// grouping, tri-state values, periods, expiry policies, ignored error codes
// and the enumflag template that maps a fixed word table onto an
// enumeration.
//
// Each class keeps its base's bound variable and only overrides the
// conversions listed; errors go through the owner's error() like every
// option's.
//
// Threads: as for every option, one parsing thread at a time.
#pragma once

#include <cstdint>
#include <map>

#include "common/app/baseflag.h"
#include "common/app/uflags.h"
#include "common/time/timer.h"

// ---- output switches -----------------------------------------------------
// A switch that, by its name, changes the message output and trace log at
// once: quiet, noinformationals, nowarnings, nostdout, showtimestamp, debug.
class outmodflag : public boolflag {
public:
    using boolflag::boolflag;
    bool set(const char* value, uflags& owner) override;
    bool needs_arg() const override { return false; }
};

// A level that also becomes the show level of verbose (for "verbose") or
// informational (for "informationals") messages.
class verbflag : public levelflag {
public:
    using levelflag::levelflag;
    bool set(const char* value, uflags& owner) override;
};

// The log-file name; may stand without a value (the default name is then
// chosen later). Either way informational messages show at level 2.
class logflag : public stringflag {
public:
    using stringflag::stringflag;
    bool set(const char* value, uflags& owner) override;
    bool needs_arg() const override { return false; }
};

// An encryption type: proprietary, tcp, ssl, sslverify, tls, tls-sa, or
// ssl:... / sslverify:... (exact bytes).
class encryptflag : public stringflag {
public:
    using stringflag::stringflag;
    bool set(const char* value, uflags& owner) override;
};

// by-target 1, by-volume 2, parallel-off 0.
class paralleltypeflag : public intflag {
public:
    using intflag::intflag;
    bool set(const char* value, uflags& owner) override;
    ustring image() const override;
    ustring dfltimage() const override;
};

// 0 disable, 1 enable, 2 default.
class tristateflag : public intflag {
public:
    tristateflag(int& var, const ustring& name, const ustring& desc, int helplevel, int dflt);
    bool set(const char* value, uflags& owner) override;
    ustring image() const override;
    ustring dfltimage() const override;
    ustring typeimage() const override { return ustring("pulldown"); }
};

// A number, or a period KIND=N: for the option named "expires" a count of
// days ahead, for any other the point in time N periods ago.
class periodflag : public longlongflag {
public:
    using longlongflag::longlongflag;
    bool set(const char* value, uflags& owner) override;
};

// An expiry policy list, validated as a whole after each setting.
class expireflag : public listflag {
public:
    using listflag::listflag;
    bool set(const char* value, uflags& owner) override;
    void printerr(const char* value, uflags& owner);
};

// Message codes downgraded to warnings in the trace log.
class ignoreerrorsflag : public listflag {
public:
    using listflag::listflag;
    bool set(const char* value, uflags& owner) override;
};

// ---- enumerations --------------------------------------------------------
// Shared part of every enumflag: the word table lookup and the error texts.
class enumflag_base : public baseflag {
public:
    // Word to value, ordered by ustring's letter-case-blind comparison.
    typedef std::map<ustring, int> dictionary;

    using baseflag::baseflag;
    ustring typeimage() const override { return ustring("enum"); }
    bool needs_arg() const override { return true; }

protected:
    // The value of the word (letter case ignored) or an error.
    bool lookup(const dictionary& dict, const char* value, uflags& owner, int& out) const;
    // The first word, in table order, whose value is v; empty for none.
    static ustring word_of(const dictionary& dict, int v);
};

// Maps the words of one fixed table onto the enumeration E.
template <typename E>
class enumflag : public enumflag_base {
public:
    // The word table of E; built on first use, since option sets are built
    // during static initialisation.
    static const dictionary& dict();

    enumflag(E& var, const ustring& name, const ustring& desc, int helplevel, E dflt)
        : enumflag_base(name, desc, helplevel), flag_value(var) {
        flag_value = dflt;
    }
    bool set(const char* value, uflags& owner) override {
        int v = 0;
        if (!lookup(dict(), value, owner, v)) return false;
        flag_value = static_cast<E>(v);
        return true;
    }
    ustring image() const override { return word_of(dict(), static_cast<int>(flag_value)); }
    ustring dfltimage() const override { return image(); }

    E& flag_value;
};

template <>
const enumflag_base::dictionary& enumflag<utar_flags_enums::logformat_type>::dict();
template <>
const enumflag_base::dictionary& enumflag<utar_flags_enums::logzone_type>::dict();
