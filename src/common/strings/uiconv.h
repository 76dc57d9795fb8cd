// Code-set conversion of byte buffers through the C library's iconv.
//
// Every converter uses one process-wide back end (the three iconv entry
// points), created by the first converter and deleted with the last one.
// Its creation, count and release run under one mutex; a conversion itself
// runs on the converter's own handle, so one converter belongs to one
// thread at a time.
//
// Failures are reported by result and a trace line, never by an exception.
#pragma once

#include <iconv.h>

#include <cstddef>
#include <cstdint>

#include "common/memory/countptr.h"
#include "common/threads/mtex.h"
#include "common/memory/safepool.h"
#include "common/strings/ustring.h"

class uiconv {
public:
    // ---- types ----
    // The shared back end: where the iconv entry points are.
    class impl : public countptr {
    public:
        // The library path and the flag have no effect on this platform:
        // the entry points are glibc's own.
        impl(const char* libpath, bool flag);
        ~impl() override = default;

        iconv_t (*iconv_open_fp)(const char* tocode, const char* fromcode);
        size_t (*iconv_fp)(iconv_t cd, char** inbuf, size_t* inbytesleft, char** outbuf,
                           size_t* outbytesleft);
        int (*iconv_close_fp)(iconv_t cd);

        PN_HEAP_ALLOC_TAG(impl, "impl")
    };

    // ---- construction ----
    // Opens a conversion from code set `from` to code set `to`; see
    // is_open(). The flag has no effect on this platform.
    uiconv(const ustring& from, const ustring& to, bool use_native_conversion_rather_than_iconv);
    uiconv(const uiconv&) = delete;
    uiconv& operator=(const uiconv&) = delete;
    // Closes the conversion and drops the shared back end.
    ~uiconv();

    // ---- operations ----
    // Whether the back end exists and the conversion handle is open.
    bool is_open() const;
    // One iconv call over inbytes bytes. On entry outbytes is the room in
    // outbuf, on return the bytes written. Returns iconv's result (the
    // number of irreversible conversions, normally 0), or (size_t)-1 on
    // failure (not open, bad input, output full) with outbytes unchanged.
    // Input that did not fit is not converted in a second round.
    size_t convert(const void* inbuf, size_t inbytes, void* outbuf, size_t& outbytes);

    // ---- getters ----
    // The shared back end, or null while no converter exists.
    static const impl* backend();

private:
    iconv_t iconv_p;
    const bool use_native_conversion;
    // Decimal values of the code-set names (0 when not numbers); kept for
    // platforms with numbered code pages.
    const uint32_t from_codepage;
    const uint32_t to_codepage;

    static mtex singleton_mtex;
    static impl* singleton_impl;  // guarded by singleton_mtex
};
