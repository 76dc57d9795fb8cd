// Retention types: the set of retention classes (daily, weekly, monthly,
// yearly) a backup belongs to, as the storage server records it in one byte,
// read from the words users give. Unlike the other value types the words are
// matched exactly, letter case included.
//
// A value never fails to construct: unknown words are left out and named in
// an error text, read with get_errors().
// Threads: a plain value.
#pragma once

#include <cstdint>

#include "common/strings/stringlist.h"
#include "common/strings/ustring.h"

class tretentiontype {
public:
    // ---- types ----
    // Bits of the set. nonetag records that the word "none" was given; it
    // has no name of its own.
    enum rtypes : int8_t {
        none = 0,
        daily = 1,
        weekly = 2,
        monthly = 4,
        yearly = 8,
        nonetag = 16,
        all = 31,
    };
    // The named bits: daily to yearly.
    static constexpr int max_retentiontypes = 4;

    // ---- construction ----
    tretentiontype() : value(none) {}
    // The byte as it is, unchecked.
    explicit tretentiontype(unsigned char raw) : value(static_cast<rtypes>(raw)) {}
    // "none" sets nonetag, each of "daily", "weekly", "monthly", "yearly"
    // its bit; any other word goes into the error text
    // "Invalid retention type(s) specified: \"<word>\" ..." and sets nothing.
    explicit tretentiontype(const stringlist& words);

    // ---- names ----
    // The names of the set bits daily to yearly joined by ","; "none" when
    // none of them is set.
    static ustring image(rtypes types);
    ustring image() const { return image(value); }
    // "none", "daily", "weekly", "monthly", "yearly".
    static stringlist alltypes();

    // ---- getters ----
    unsigned char rawvalue() const { return static_cast<unsigned char>(value); }
    ustring get_errors() const { return errstr; }

private:
    // The set the words name; unknown words are added to errstr.
    rtypes convert(const stringlist& words);

    ustring errstr;
    rtypes value;
};
