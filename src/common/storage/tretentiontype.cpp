/*
 * Turns the words users give into a bit set of retention classes and prints a set back as names.
 * Row i of the table names bit i. convert is the only path that fills errstr, and it only appends
 * to it.
 */
#include "common/storage/tretentiontype.h"

namespace {

// Row i names bit i.
const char* const retentiontypes[tretentiontype::max_retentiontypes] = {"daily", "weekly", "monthly", "yearly"};

}  // namespace

// convert both computes the bits and records unknown words in errstr.
tretentiontype::tretentiontype(const stringlist& words) : value(none) { value = convert(words); }

tretentiontype::rtypes tretentiontype::convert(const stringlist& words) {
    int bits = none;
    for (int w = 0; w < words.size(); ++w) {
        const ustring& word = words[static_cast<size_t>(w)];
        // "none" only adds nonetag and does not clear other bits: "none daily" gives 17.
        if (word.equal(ustring("none"))) {
            bits |= nonetag;
            continue;
        }
        bool known = false;
        for (int i = 0; i < max_retentiontypes; ++i) {
            if (word.equal(ustring(retentiontypes[i]))) {
                // Bit i of the row that matched: "weekly" is row 1 and sets 2.
                bits |= 1 << i;
                known = true;
                break;
            }
        }
        if (!known) {
            // The prefix is written once. Each unknown word is appended quoted and followed by a
            // space.
            if (errstr.isempty())
                errstr = "Invalid retention type(s) specified: ";
            errstr += ustring::sprintf("\"%s\" ", word.tostr());
        }
    }
    return static_cast<rtypes>(bits);
}

ustring tretentiontype::image(rtypes types) {
    ustring names;
    for (int i = 0; i < max_retentiontypes; ++i) {
        // Only bits 0 to 3 are read, so nonetag alone (16) prints "none".
        if ((types & (1 << i)) == 0)
            continue;
        if (!names.isempty())
            names += ",";
        names += retentiontypes[i];
    }
    return names.isempty() ? ustring("none") : names;
}

// This list adds "none", which the table lacks but convert accepts.
stringlist tretentiontype::alltypes() { return ustring("none,daily,weekly,monthly,yearly").split(','); }
