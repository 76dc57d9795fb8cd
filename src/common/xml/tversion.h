// Version numbers: tversion is a product version as a value,
// MAJOR.MINOR.PATCH-BUILD with an optional beta number, hotfix number and
// identifier ("19.12.100-186_B2_HF7_abc"), read from and written to text,
// compared and truncated. It also names the base versions of the releases
// and the minimum server and client versions that version checks compare
// against. The control messages carry the console server's version as the
// image() text of a valid tversion.
//
// Threads: a plain value; an object REQUIRES external synchronization.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/containers/univtypes.h"
#include "common/memory/safepool.h"
#include "common/strings/ustring.h"

class tversion {
public:
    // ---- types ----
    enum release_ver {
        unknown_build = 0,
        wendrip_server = 1,
        sudmark_server = 2,
        pelloran_server = 3,
        tavrin_server = 4,
        noxley_server = 5,
        wendrip_client = 6,
        sudmark_client = 7,
        pelloran_client = 8,
        tavrin_client = 9,
        noxley_client = 10,
        end_build = 11,
    };

    // Longest identifier.
    static constexpr size_t idlength = 32;

    // ---- construction ----
    // All numbers 0, no identifier.
    tversion();
    tversion(uint16_t major, uint16_t minor, uint16_t patch, uint16_t build);
    // The version the text gives; all zero when the text is not a version
    // (see image() for the form).
    explicit tversion(const ustring& text);

    // ---- getters ----
    uint16_t getmajor() const { return majorv; }
    uint16_t getminor() const { return minorv; }
    uint16_t getpatch() const { return patchv; }
    uint16_t getbuild() const { return buildv; }
    // 0: not a beta.
    uint16_t beta() const { return betav; }
    // 0: no hotfix.
    uint32_t hotfix() const { return hotfixv; }
    // The identifier; empty when there is none.
    ustring id() const;
    // The major or minor number is not 0, and the build number is not 0.
    bool isvalid() const;

    // ---- forms ----
    // Only the four numbers of this version.
    tversion truncate() const;
    // "MAJOR.MINOR.PATCH-BUILD".
    ustring truncatedimage() const;
    // truncatedimage(), then "_B<beta>", "_HF<hotfix>" and "_<identifier>"
    // for those that are present.
    ustring image() const;

    // ---- comparison ----
    // All fields equal.
    bool operator==(const tversion& other) const;
    bool operator!=(const tversion& other) const { return !(*this == other); }
    // Major, minor, patch, build and beta numbers in turn; a version
    // without beta is below the same version with one. Hotfix and
    // identifier are not compared.
    bool operator<(const tversion& other) const;

    // ---- releases ----
    // The base version text of a release; "x.x.x-x" outside 1 to 10.
    static ustring release_verstr(release_ver rel);

    static const tversion MIN_PELLORAN_SERVER_VERSION;  // 7.0.0-0
    static const tversion MIN_TAVRIN_SERVER_VERSION;    // 7.1.0-0
    static const tversion MIN_OMBLET_SERVER_VERSION;    // 7.3.0-0
    static const tversion MIN_CRESSA_SERVER_VERSION;    // 7.5.0-0
    static const tversion MIN_PELLORAN_CLIENT_VERSION;  // 7.0.100-0
    static const tversion MIN_TAVRIN_CLIENT_VERSION;    // 7.1.100-0
    static const tversion MIN_OMBLET_CLIENT_VERSION;    // 7.3.100-0
    static const tversion MIN_CRESSA_CLIENT_VERSION;    // 7.5.100-0

private:
    // Sets every field from text when the whole text is a version; leaves
    // the value alone otherwise.
    void parse(const ustring& text);

    univuns16 majorv;
    univuns16 minorv;
    univuns16 patchv;
    univuns16 buildv;
    univuns16 betav;
    univuns hotfixv;
    char idv[idlength];  // zero-filled; not terminated when 32 long

    PN_POOLED_ALLOC(tversion)
};
