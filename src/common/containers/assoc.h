// The string maps: strassoc, a map from ustring to ustring with a debug
// dump, and assoc, a strassoc of 32 buckets with its own mutex that adds
// typed getters and setters and the conversion of the whole map to and from
// a text of key=value items. assoc is the base of the XML element class,
// whose attributes are its entries (so the listing order of tassoc is the
// order of attributes on the wire).
//
// Keys compare with ustring::operator== (ignoring case) but hash byte-exact:
// look a key up in the spelling it was entered in.
#pragma once

#include "common/files/fileref.h"
#include "common/memory/safepool.h"
#include "common/containers/tassoc.h"
#include "common/strings/ustring.h"

class strassoc : public tassoc<ustring, ustring> {
public:
    strassoc(int max_in, bool usemut) : tassoc<ustring, ustring>(max_in, usemut) {}
    ~strassoc() override;

    // Trace lines under the map's mutex: "-- dumping <title> --" (when the
    // title is not empty), then one "   key => value" line per entry in
    // listing order.
    void dump(const ustring& title) const;

    PN_POOLED_ALLOC(strassoc)
};

class assoc : public strassoc {
public:
    // ---- construction ----
    // 32 buckets, own mutex.
    assoc() : strassoc(32, true) {}
    ~assoc() override = default;

    // ---- plain access (the tassoc versions) ----
    void enter(const ustring& id, const ustring& val) override;
    ustring lookup(const ustring& id) const override;
    bool lookup(const ustring& id, ustring& foundvalue) const override;

    // ---- typed setters: integers are written as signed decimal text ----
    void enter(int id, const ustring& val);
    void enter(const ustring& id, int val);
    void enter(int id, int val);

    // ---- typed getters ----
    // The value under id's decimal text; empty when absent.
    ustring lookup(int id) const;
    // 0 for an empty id, an absent key, an empty or unreadable value;
    // otherwise the value read as by intval, uintval or doubleval.
    int ilookup(const ustring& id) const;
    unsigned ulookup(const ustring& id) const;
    double dlookup(const ustring& id) const;
    // ilookup(id) != 0.
    bool blookup(const ustring& id) const;
    int ilookup(int id) const;
    unsigned ulookup(int id) const;
    double dlookup(int id) const;
    bool blookup(int id) const;

    // ---- conversions of texts ----
    // sscanf of the text with "%d", "%u" or "%lf": leading blanks skipped,
    // trailing text ignored ("12abc" gives 12); 0 when empty or nothing
    // converts.
    static int intval(const ustring& val);
    static unsigned uintval(const ustring& val);
    static double doubleval(const ustring& val);

    // ---- the whole map as text ----
    // A new growing buffer holding "key=value<sep>" for every entry in
    // listing order, taken under the map's mutex.
    fileref flatten(char sep) const;
    // Enters the items of s, split at sep (leading separators skipped, no
    // empty item after a trailing one). Each item is cut at its first '=':
    // the key before it, the value after it (which may be empty or hold
    // further '='). An item without '=' or with an empty key is reported on
    // the trace log and skipped. Existing entries stay unless replaced.
    // A value holding sep does not survive flatten and expand.
    void expand(ustring s, char sep);
    // expand of the buffer's whole contents as text.
    void expand(fileref& f, char sep);

    PN_POOLED_ALLOC(assoc)
};
