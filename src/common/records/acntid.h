// Account ids of the storage server: "user[@domain][/home/account]", the
// user name, the authorisation domain the user belongs to and the home
// account the user starts in. The account options split one into its parts;
// account paths are made relative to an authorisation domain before they go
// to the server.
//
// Also the text forms of a block reference, which name a stored block by
// its hash: "ref{<40 hex digits>}" and the long form
// "ref{<40 hex digits><8 check digits>}", whose check digits catch a
// mistyped reference.
#pragma once

#include "common/files/hashcode.h"
#include "common/memory/safepool.h"
#include "common/strings/ustring.h"

class acntid {
public:
    // ---- construction ----
    // Keeps the id with '\' made '/' and runs of '/' made one.
    explicit acntid(const ustring& id);

    // ---- splitting ----
    // Splits the id into user, domain and home account. The arguments come
    // in with the values of the separate user, domain and home-account
    // options (empty when not given) and go out with the result: the domain
    // "default" and the home account "/" when the id names none. An option
    // given and overridden by the id is warned about. False only for an
    // empty id.
    bool extract(ustring& user, ustring& domain, ustring& homeacnt) const;

    // ---- account paths ----
    // Makes an absolute account path relative to the authorisation domain
    // `ad` ("/sales" and "/sales/web" give "web"); a relative path stays as
    // it is. A path outside the domain, or with a "." or ".." component
    // that could lead out of it, is reported to the user and gives false.
    // Both texts come back with their separators normalised and `ad`
    // without its leading "/".
    bool mkrelative(ustring& ad, ustring& path) const;

    // ---- block references ----
    // Longer than 4 bytes, "ref{" first and "}" last.
    static bool hasblkref(const ustring& text);
    // The hash of a 45-byte short reference; `hashcode::empty` for any other
    // text.
    static hashcode blkref2hash(const ustring& text);
    static ustring hash2blkref(const hashcode& hash);
    // The hash of a long reference (letter case ignored, bytes after the
    // closing "}" ignored) whose check digits match; `hashcode::empty` for
    // anything else.
    static hashcode longblkref2hash(const ustring& text);
    static ustring hash2longblkref(const hashcode& hash);

    ustring id;

    PN_POOLED_ALLOC(acntid)
};
