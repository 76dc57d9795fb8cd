/*
 * Converts bytes between code sets with iconv. All converters share one back end, which holds
 * pointers to iconv_open, iconv and iconv_close. The first constructor creates it under
 * singleton_mtex, and each converter adds a count to it and drops that count in its destructor.
 * Each converter opens its own iconv handle and records numeric code pages parsed from the two
 * names.
 */
#include "common/strings/uiconv.h"

#include <cstdlib>

#include "common/log/debug.h"
#include "common/log/platerror.h"

mtex uiconv::singleton_mtex(false);
uiconv::impl* uiconv::singleton_impl = nullptr;

namespace {

// iconv_open's failure value, (iconv_t)-1.
const iconv_t closed_handle = reinterpret_cast<iconv_t>(-1);

uint32_t codepage_number(const ustring& name) {
    // Base-10 strtoul: "1252" gives 1252, and a name without leading digits, such as "UTF-8",
    // gives 0.
    return static_cast<uint32_t>(strtoul(name.tostr(), nullptr, 10));
}

}  // namespace

// Binds straight to the C library's iconv functions; both arguments are unused.
uiconv::impl::impl(const char* /*libpath*/, bool /*flag*/)
    : iconv_open_fp(&::iconv_open), iconv_fp(&::iconv), iconv_close_fp(&::iconv_close) {}

uiconv::uiconv(const ustring& from, const ustring& to, bool use_native_conversion_rather_than_iconv)
    : iconv_p(nullptr),
      use_native_conversion(use_native_conversion_rather_than_iconv),
      from_codepage(codepage_number(from)),
      to_codepage(codepage_number(to)) {
    impl* be;
    {
        condscope guard(singleton_mtex, true);
        // The back end is created lazily, and its count is taken while the lock is held.
        if (singleton_impl == nullptr) singleton_impl = new impl("libiconv", false);
        be = singleton_impl;
        debug::verify(be != nullptr, "impl::singleton_impl != 0", __FILE__, __LINE__);
        if (be == nullptr) return;
        be->addref();
    }
    if (be->iconv_open_fp == nullptr || be->iconv_fp == nullptr || be->iconv_close_fp == nullptr) return;
    // iconv_open takes the target code set first, then the source.
    iconv_p = be->iconv_open_fp(to.tostr(), from.tostr());
    // On failure iconv_p stays closed_handle, so is_open() is false and convert() returns -1.
    if (iconv_p == closed_handle) {
        platerror err(platerror::use_current);
        debug::msg("uiconv::uiconv(): iconv_open() failed with '%s'", err.description().tostr());
    }
}

uiconv::~uiconv() {
    // Closing the handle, dropping the count and resetting singleton_impl all happen under the
    // lock that constructors take.
    condscope guard(singleton_mtex, true);
    impl* be = singleton_impl;
    if (be != nullptr && iconv_p != nullptr && iconv_p != closed_handle && be->iconv_close_fp != nullptr &&
        be->iconv_close_fp(iconv_p) != 0) {
        platerror err(platerror::use_current);
        debug::msg("uiconv::~uiconv(): iconv_close() failed with '%s'", err.description().tostr());
    }
    debug::verify(be != nullptr, "impl::singleton_impl != 0", __FILE__, __LINE__);
    if (be == nullptr) return;
    // The last converter's release deletes the back end.
    if (be->delref() == 0) singleton_impl = nullptr;
}

bool uiconv::is_open() const {
    condscope guard(singleton_mtex, true);
    const impl* be = singleton_impl;
    return be != nullptr && be->iconv_open_fp != nullptr && be->iconv_fp != nullptr &&
           be->iconv_close_fp != nullptr && iconv_p != nullptr && iconv_p != closed_handle;
}

size_t uiconv::convert(const void* inbuf, size_t inbytes, void* outbuf, size_t& outbytes) {
    if (!is_open()) return static_cast<size_t>(-1);
    char* in = const_cast<char*>(static_cast<const char*>(inbuf));
    char* out = static_cast<char*>(outbuf);
    size_t inleft = inbytes;
    size_t outleft = outbytes;
    // The back end outlives this converter, which holds a count on it.
    size_t r = singleton_impl->iconv_fp(iconv_p, &in, &inleft, &out, &outleft);
    if (r == static_cast<size_t>(-1)) {
        platerror err(platerror::use_current);
        debug::msg("uiconv::convert(): iconv() failed with '%s'", err.description().tostr());
        return r;
    }
    // outbytes becomes the number of bytes written, e.g. 100 given with 40 left over gives 60; on
    // failure it keeps the value passed in.
    outbytes -= outleft;
    // On success this is iconv's count of conversions it could not make reversibly.
    return r;
}

const uiconv::impl* uiconv::backend() {
    condscope guard(singleton_mtex, true);
    // The pointer is read under the lock, which is released on return.
    return singleton_impl;
}
