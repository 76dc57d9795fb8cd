// C-library wrappers: the calls of the C library that take or give text,
// with ustring arguments and results, so that the rest of the system never
// handles raw C strings for paths, environment values or console output.
//
// Beside them: stream descriptors, short texts naming where a stream comes
// from or goes to ("&5" an open descriptor, ":port" or "::host:port" a TCP
// connection made by this side, ";port" one accepted by this side, "|dir/name"
// a named pipe, " path" or "path" a file), opened by open_streamdesc; the
// errno text (ustrerror), which serialises the C library's strerror; and
// conversion between bytes and hexadecimal text (hex).
//
// The thin wrappers keep no state and report only through their results and
// errno, exactly as the C calls they wrap.
#pragma once

#include <sys/stat.h>
#include <sys/time.h>
#include <utime.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "common/memory/safepool.h"
#include "common/strings/stringlist.h"
#include "common/strings/ustring.h"

class IPADDR;  // common/net/ipaddr.h

class uwrapper {
public:
    // ---- files and directories (results and errno of the C call) ----
    static int uopen(const ustring& path, int flags, int mode);
    // Mode 0660 when the flags create the file.
    static int uopen(const ustring& path, int flags);
    static int ucreat(const ustring& path, int mode);
    // writebom (write a byte-order mark) has no effect on this platform.
    static FILE* ufopen(const ustring& path, const char* mode, bool writebom);
    static FILE* ufopen(const ustring& path, const char* mode);
    static int uunlink(const ustring& path);
    static int urmdir(const ustring& path);
    static int uchdir(const ustring& path);
    static int umkdir(const ustring& path, unsigned mode);
    static int uchmod(const ustring& path, int mode);
    static int uaccess(const ustring& path, int mode);
    static int uchown(const ustring& path, unsigned uid, unsigned gid);
    static int urename(const ustring& from, const ustring& to);
    // Follows symbolic links.
    static int uutime(const ustring& path, utimbuf* times);
    // Acts on a symbolic link itself.
    static int uutime(const ustring& path, timeval* times);
    // stat, following links. A null buffer only tests the path. Otherwise
    // bufsize must be sizeof(struct stat); any other size fails a
    // verification and gives -1 without calling stat.
    static int ustat(const ustring& path, struct stat* buffer, int bufsize);

    // ---- environment ----
    // Empty when the variable is not set.
    static ustring ugetenv(const ustring& name);
    static int usetputenv(const ustring& key, const ustring& val, bool overwrite);

    // ---- console output ----
    static int uputs(const ustring& s);
    static int ufputs(const ustring& s, FILE* f);
    static int uprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
    // Only to stdout or stderr: any other stream gives -1 and writes nothing.
    static int ufprintf_console(FILE* f, const char* format, ...) __attribute__((format(printf, 2, 3)));
    static int uvfprintf_console(FILE* f, const ustring& format, va_list ap);

    // ---- time texts ----
    static ustring uctime(const long* t);
    static ustring uasctime(const tm* t);
    // The locale's date-and-time format applied to time into csp (cslen
    // bytes); without inctz every " %Z" is taken out of the format first.
    // Returns strftime's result.
    static size_t ustrftime(char* csp, int cslen, const tm* time, bool inctz);

    // ---- conversions ----
    static unsigned long ustrtoul(const ustring& s, char** end, int base);
    static int utolower(int c);
    // language + "_" + region in upper case; empty when either is empty.
    static ustring ugetisocode(const ustring& language, const ustring& region);
    // No effect on this platform; main calls it once at start-up.
    static void InitLocaleSettings(const ustring& dir);

    // ---- reverse lookup ----
    // The host's official name, then its aliases, each in lower case and
    // once; at most maxaliases names when that is not 0. An IPv4-mapped
    // address is looked up as IPv4, any other as IPv6. Empty when the
    // address has no name.
    static stringlist gethostbyaddr(const IPADDR& addr, int maxaliases);

    // ---- stream descriptors ----
    // "&" and fd in decimal for fd >= 0; empty otherwise.
    static ustring mk_fileno_streamdesc(int fd);
    // True when desc begins with '&'; fd is the number after it (decimal,
    // octal or hexadecimal; what follows the digits is ignored).
    static bool is_fileno_streamdesc(const ustring& desc, int& fd);
    // True when desc begins with ':' or ';'.
    static bool is_socket_streamdesc(const ustring& desc);
    // A descriptor for the stream that desc names, or -1. Each failure is
    // reported once; nothing throws. A listening descriptor (";port") binds
    // to the loopback interface unless a host is named (";;host;port"), and
    // waits at most timeout_secs seconds for its peer (0: only a peer
    // already waiting is taken).
    static int open_streamdesc(const ustring& desc, bool open_for_write, int timeout_secs);

private:
    // The console writer behind uprintf and the two console calls.
    static int ufprintf_console_ext(FILE* f, const char* format, va_list ap) __attribute__((format(printf, 2, 0)));
};

// The C library's text of an errno value. strerror is called only under one
// process-wide mutex.
class ustrerror : public ustring {
public:
    explicit ustrerror(int unixerrno);
    ~ustrerror() override {}

    PN_POOLED_ALLOC(ustrerror)
};

// Bytes to and from hexadecimal text.
class hex {
public:
    // "0123456789abcdef".
    static const char* const hexdigit;

    // Two lower-case digits per byte, high nibble first.
    static ustring bin2ascii(const void* mem, unsigned len);
    // Value of one digit (either case); any other byte gives 0 and is
    // reported.
    static int intval(unsigned char c);
    // Zeroes `bytes` bytes of mem, then decodes input into them. Returns
    // the number of bytes written: 0 for a text longer than 2 * bytes or of
    // odd length (reported).
    static int parse(const ustring& input, unsigned char* mem, unsigned bytes);
};
