/*
 * Thin wrappers over POSIX calls that take ustring paths and texts, plus the opener for "stream
 * descriptors", which are strings that name where a stream comes from. open_streamdesc picks by
 * the first character: '&' is an existing file descriptor, ':' connects a TCP socket, ';' accepts
 * one, '|' uses a named pipe, and anything else is a file path. The socket path parses the text,
 * resolves the host (or localhost) with getaddrinfo, then either connects, trying each address in
 * turn, or binds, listens, polls for the timeout and accepts one peer. Failures the user must see
 * go to Out, or to the trace log when Out is absent. The file also holds hex encoding and
 * decoding, errno texts, time formatting and reverse DNS.
 */
#include "common/os/uwrapper.h"

#include "common/os/namedpipe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <langinfo.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log/debug.h"
#include "common/threads/mtex.h"
#include "common/log/output.h"
#include "common/log/platerror.h"
#include "common/net/ipaddr.h"

namespace {

// A failure the user must see: an error message of Out (numbered by its
// format), or a trace-log error while Out does not exist.
#define usererror(...) (Out != nullptr ? Out->msg(SEV_ERR, __VA_ARGS__) : debug::error(__VA_ARGS__))

// The description of an errno value as platform errors give it.
std::string errdesc(int e) { return platerror(platerror::use_given, e).description().tostdstr(); }

// A whole text as a number in decimal, octal (leading 0) or hexadecimal
// (leading 0x). Signs and blanks are not numbers here.
bool wholenumber(const char* s, long& v) {
    // The digit check comes first because strtol would accept leading blanks and signs, e.g. " 5"
    // and "-1" are rejected here. Base 0 reads "010" as 8 and "0x1f" as 31.
    if (!isdigit(static_cast<unsigned char>(s[0]))) return false;
    char* end = nullptr;
    errno = 0;
    v = strtol(s, &end, 0);
    // end != s and *end == 0 together require that the whole text was consumed.
    return errno == 0 && end != s && *end == 0;
}

// ---- sockets ----

struct resolved {
    // Owns the getaddrinfo result and frees it when the holder goes out of scope.
    addrinfo* list = nullptr;
    ~resolved() {
        if (list != nullptr) freeaddrinfo(list);
    }
};

bool resolve(const std::string& host, bool passive, resolved& out) {
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_PASSIVE is set only when the caller will listen on the address.
    if (passive) hints.ai_flags = AI_PASSIVE;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &out.list);
    if (rc != 0) {
        if (rc == EAI_SYSTEM)
            DB->msg("netsys::getaddrinfo system error: %s", ustrerror(errno).tostr());
        else
            DB->msg("netsys::getaddrinfo failed for %s: %s", host.c_str(), gai_strerror(rc));
        // Reset so that the destructor and a retry with the same holder see an empty list.
        out.list = nullptr;
        return false;
    }
    return out.list != nullptr;
}

// A new stream socket for the address's family; -1, told to the user, when
// none can be had.
int streamsocket(const addrinfo* a) {
    // Only the address's family is taken from the list entry; the type is always a stream.
    int fd = socket(a->ai_family, SOCK_STREAM, 0);
    if (fd < 0) usererror("Unable to create socket");
    return fd;
}

// The address with the port set (network byte order).
void withport(const addrinfo* a, uint16_t port, sockaddr_storage& sa, socklen_t& len) {
    memset(&sa, 0, sizeof sa);
    // The port field sits at a different offset in the IPv4 and IPv6 structures, hence the family
    // test. Worked value: port 8080 is stored as htons(8080).
    memcpy(&sa, a->ai_addr, a->ai_addrlen);
    len = a->ai_addrlen;
    if (a->ai_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port = htons(port);
    else
        reinterpret_cast<sockaddr_in*>(&sa)->sin_port = htons(port);
}

int connectto(const addrinfo* list, int givenfd, long number) {
    // A given descriptor is connected to the first address with the number
    // as port; a new socket tries each address in turn.
    const uint16_t port = static_cast<uint16_t>(number);
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
        // With a given descriptor, every attempt reuses that same descriptor.
        int fd = givenfd >= 0 ? givenfd : streamsocket(a);
        if (fd < 0) return -1;
        sockaddr_storage sa;
        socklen_t len;
        withport(a, port, sa, len);
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0) return fd;
        // A failed connect closes the socket, and this includes a descriptor the caller passed in;
        // that is why the loop stops after one attempt with it.
        close(fd);
        if (givenfd >= 0) break;
    }
    return -1;
}

int acceptfrom(const addrinfo* a, int givenfd, long number, int timeout_secs) {
    // A given descriptor is taken as an already-listening socket, so bind and listen are skipped
    // and the number is not used as a port.
    int fd = givenfd;
    if (fd < 0) {
        fd = streamsocket(a);
        if (fd < 0) return -1;
        sockaddr_storage sa;
        socklen_t len;
        withport(a, static_cast<uint16_t>(number), sa, len);
        if (bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
            usererror("Socket bind failed with '%s'", errdesc(errno).c_str());
            close(fd);
            return -1;
        }
        // A backlog of 0 is enough because exactly one peer is accepted.
        if (listen(fd, 0) != 0) {
            usererror("Socket listen failed with '%s'", errdesc(errno).c_str());
            close(fd);
            return -1;
        }
    }
    // poll, not select: descriptors of 1024 and above are common in a busy
    // process.
    int rc;
    // A negative timeout is treated as a failed poll with errno set to EINVAL, so it takes the
    // same error path.
    if (timeout_secs < 0) {
        rc = -1;
        errno = EINVAL;
    } else {
        pollfd p;
        p.fd = fd;
        p.events = POLLIN;
        p.revents = 0;
        // The timeout is clamped to avoid int overflow, e.g. 30 seconds becomes 30000 ms, while
        // anything above 2147483 seconds becomes INT_MAX.
        const int ms = timeout_secs > INT_MAX / 1000 ? INT_MAX : timeout_secs * 1000;
        rc = poll(&p, 1, ms);
    }
    if (rc < 0) {
        usererror("Socket select failed with '%s'", errdesc(errno).c_str());
        close(fd);
        return -1;
    }
    // A poll result of 0 means no peer arrived within the timeout, and a timeout of 0 checks only
    // once.
    if (rc == 0) {
        usererror("Socket open timeout");
        close(fd);
        return -1;
    }
    int afd = accept(fd, nullptr, nullptr);
    if (afd < 0) {
        usererror("Socket accept failed with '%s'", errdesc(errno).c_str());
        close(fd);
        return -1;
    }
    // Only the accepted connection is returned; the listening socket is closed, so later peers are
    // refused.
    if (afd != fd) close(fd);
    return afd;
}

int opensocket(const std::string& d, int timeout_secs) {
    // Worked forms: ":8080" connects to localhost port 8080, ";8080" accepts on it, ";&5" accepts
    // on descriptor 5, and "::host:80" connects to host on port 80.
    const bool accepting = d[0] == ';';
    // ":port", ":&fd", or with a host: "::host:port" (the host ends at the
    // next ':' or, when there is none, the next ';').
    std::string host;
    size_t pos = 0;
    // Only a second ':' or ';' introduces a host; otherwise pos stays 0 and the number follows the
    // first character.
    if (d[1] == ':' || d[1] == ';') {
        size_t e = d.find(':', 2);
        if (e == std::string::npos) e = d.find(';', 2);
        if (e == std::string::npos) return -1;
        host = d.substr(2, e - 2);
        pos = e;
    }
    // A separator must stand at pos with at least one character after it, e.g. "::host:" fails
    // here.
    if (pos + 1 >= d.size() || (d[pos] != ':' && d[pos] != ';')) return -1;
    // The '&' form is recognised only directly after the first character, so it never combines
    // with a host.
    const bool givenfd = d[1] == '&';
    long number = 0;
    if (!wholenumber(d.c_str() + (givenfd ? 2 : pos + 1), number) || number <= 0) return -1;
    // A port beyond 16 bits would silently name another port.
    if (givenfd ? number > INT_MAX : number > 65535) return -1;

    resolved addrs;
    // A host that fails to resolve does not fail the call; it falls back to localhost.
    if (host.empty() || !resolve(host, accepting, addrs)) {
        // Without a host, and as the fallback, the loopback interface: a
        // listener is never reachable from other machines unless asked.
        if (!resolve("localhost", accepting, addrs)) return -1;
    }
    const int fd = givenfd ? static_cast<int>(number) : -1;
    if (accepting) return acceptfrom(addrs.list, fd, number, timeout_secs);
    return connectto(addrs.list, fd, number);
}

}  // namespace

// ---- files and directories ----

int uwrapper::uopen(const ustring& path, int flags, int mode) { return open(path.tostr(), flags, mode); }

// Files created through this overload get mode 0660.
int uwrapper::uopen(const ustring& path, int flags) { return open(path.tostr(), flags, 0660); }

int uwrapper::ucreat(const ustring& path, int mode) { return creat(path.tostr(), static_cast<mode_t>(mode)); }

// The bool argument is accepted and ignored.
FILE* uwrapper::ufopen(const ustring& path, const char* mode, bool) { return fopen(path.tostr(), mode); }

FILE* uwrapper::ufopen(const ustring& path, const char* mode) { return fopen(path.tostr(), mode); }

int uwrapper::uunlink(const ustring& path) { return unlink(path.tostr()); }

int uwrapper::urmdir(const ustring& path) { return rmdir(path.tostr()); }

int uwrapper::uchdir(const ustring& path) { return chdir(path.tostr()); }

int uwrapper::umkdir(const ustring& path, unsigned mode) { return mkdir(path.tostr(), static_cast<mode_t>(mode)); }

int uwrapper::uchmod(const ustring& path, int mode) { return chmod(path.tostr(), static_cast<mode_t>(mode)); }

int uwrapper::uaccess(const ustring& path, int mode) { return access(path.tostr(), mode); }

int uwrapper::uchown(const ustring& path, unsigned uid, unsigned gid) {
    return chown(path.tostr(), static_cast<uid_t>(uid), static_cast<gid_t>(gid));
}

int uwrapper::urename(const ustring& from, const ustring& to) { return rename(from.tostr(), to.tostr()); }

int uwrapper::uutime(const ustring& path, utimbuf* times) { return utime(path.tostr(), times); }

// lutimes sets the times of a symbolic link itself instead of its target.
int uwrapper::uutime(const ustring& path, timeval* times) { return lutimes(path.tostr(), times); }

int uwrapper::ustat(const ustring& path, struct stat* buffer, int bufsize) {
    struct stat local;
    // With no buffer, the stat runs into a local structure, so only the status (whether the path
    // can be stat'ed) is returned.
    if (buffer == nullptr) return stat(path.tostr(), &local);
    // A caller's size that differs from this build's struct stat is rejected before stat could
    // write past its buffer.
    if (bufsize != static_cast<int>(sizeof(struct stat))) {
        debug::verify(false, "false", __FILE__, __LINE__);
        return -1;
    }
    return stat(path.tostr(), buffer);
}

// ---- environment ----

ustring uwrapper::ugetenv(const ustring& name) {
    const char* v = getenv(name.tostr());
    return v == nullptr ? ustring() : ustring(v);
}

int uwrapper::usetputenv(const ustring& key, const ustring& val, bool overwrite) {
    // With overwrite false, an existing variable is kept and the call still returns 0.
    return setenv(key.tostr(), val.tostr(), overwrite ? 1 : 0);
}

// ---- console output ----

int uwrapper::uputs(const ustring& s) { return puts(s.tostr()); }

int uwrapper::ufputs(const ustring& s, FILE* f) { return fputs(s.tostr(), f); }

int uwrapper::ufprintf_console_ext(FILE* f, const char* format, va_list ap) {
    // Any stream other than stdout or stderr is refused with -1, and nothing is written.
    if (f != stdout && f != stderr) return -1;
    return vfprintf(f, format, ap);
}

int uwrapper::uprintf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int rc = ufprintf_console_ext(stdout, format, ap);
    va_end(ap);
    return rc;
}

int uwrapper::ufprintf_console(FILE* f, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int rc = ufprintf_console_ext(f, format, ap);
    va_end(ap);
    return rc;
}

int uwrapper::uvfprintf_console(FILE* f, const ustring& format, va_list ap) {
    va_list cp;
    // The list is copied so that the caller's va_list stays usable after this call.
    va_copy(cp, ap);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int rc = ufprintf_console_ext(f, format.tostr(), cp);
#pragma GCC diagnostic pop
    va_end(cp);
    return rc;
}

// ---- time texts ----

ustring uwrapper::uctime(const long* t) {
    // 64 bytes covers the 26 characters that ctime_r and asctime_r are specified to write.
    char buf[64];
    time_t tt = static_cast<time_t>(*t);
    return ctime_r(&tt, buf) == nullptr ? ustring() : ustring(buf);
}

ustring uwrapper::uasctime(const tm* t) {
    char buf[64];
    return asctime_r(t, buf) == nullptr ? ustring() : ustring(buf);
}

size_t uwrapper::ustrftime(char* csp, int cslen, const tm* time, bool inctz) {
    if (csp == nullptr || cslen <= 0) return 0;
    std::string fmt = nl_langinfo(D_T_FMT);
    if (!inctz) {
        // Worked format: "%a %b %e %H:%M:%S %Z %Y" becomes "%a %b %e %H:%M:%S %Y". The search
        // resumes at p because the text after p shifted left by 3 characters.
        for (size_t p = fmt.find(" %Z"); p != std::string::npos; p = fmt.find(" %Z", p)) fmt.erase(p, 3);
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // strftime returns 0 when the result, including its terminator, does not fit in cslen.
    return strftime(csp, static_cast<size_t>(cslen), fmt.c_str(), time);
#pragma GCC diagnostic pop
}

// ---- conversions ----

unsigned long uwrapper::ustrtoul(const ustring& s, char** end, int base) { return strtoul(s.tostr(), end, base); }

int uwrapper::utolower(int c) { return tolower(c); }

ustring uwrapper::ugetisocode(const ustring& language, const ustring& region) {
    if (language.isempty() || region.isempty()) {
        DB->msg("Invalid (empty) language or region string (language: %s, region: %s)", language.tostr(),
                region.tostr());
        return ustring();
    }
    std::string code = language.tostdstr() + "_";
    // Only the region is upper-cased, e.g. "en" and "us" give "en_US".
    for (const char* p = region.tostr(); *p != 0; ++p) code += static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    DB->msg("Locale string mapping successful: %s", code.c_str());
    return ustring(code);
}

void uwrapper::InitLocaleSettings(const ustring&) {}

// ---- stream descriptors ----

ustring uwrapper::mk_fileno_streamdesc(int fd) {
    // A negative descriptor gives an empty description; fd 7 gives "&7".
    if (fd < 0) return ustring();
    char buf[16];
    snprintf(buf, sizeof buf, "&%d", fd);
    return ustring(buf);
}

bool uwrapper::is_fileno_streamdesc(const ustring& desc, int& fd) {
    if (desc.first() != '&') return false;
    // The text after '&' is read with base 0, like wholenumber, but without its checks.
    fd = static_cast<int>(strtol(desc.tostr() + 1, nullptr, 0));
    return true;
}

bool uwrapper::is_socket_streamdesc(const ustring& desc) { return desc.first() == ':' || desc.first() == ';'; }

namespace {

// "|dir/name": a FIFO made (or, when one of ours is there already, used)
// at that path; the result is a duplicate of the connected end.
int openpipe(const std::string& path, bool open_for_write) {
    const size_t slash = path.rfind('/');
    // Worked splits: "/tmp/p" gives dir "/tmp" and name "p", "/p" gives dir "/", and "p" gives an
    // empty dir.
    const ustring dir(slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash));
    const ustring name(slash == std::string::npos ? path : path.substr(slash + 1));
    namedpipe pipe(open_for_write ? namedpipe::outbound : namedpipe::inbound, dir, name, 512);
    const ustring where = pipe.path().image("/");
    debug::msg("uwrapper::open_streamdesc() Pipe path '%s'", where.tostr());
    debug::msg("uwrapper::open_streamdesc() Waiting for peer connect");
    if (pipe.connect()) {
        debug::msg("uwrapper::open_streamdesc(Peer connected!");
    } else {
        debug::msg("uwrapper::open_streamdesc(Connection failed");
    }
    // dup gives the caller its own descriptor, separate from the one held by the pipe object that
    // is local to this function.
    if (pipe.isconnected() && pipe.filedescriptor() >= 0) return dup(pipe.filedescriptor());
    usererror("Unable to create/connect namedpipe '%s'", where.tostr());
    return -1;
}

}  // namespace

int uwrapper::open_streamdesc(const ustring& desc, bool open_for_write, int timeout_secs) {
    const std::string d = desc.tostdstr();
    // Every form needs a marker and at least one more character, so "&" or ":" alone is rejected.
    if (d.size() < 2) return -1;
    switch (d[0]) {
        case '&': {
            long v = 0;
            // The '&' form returns the number as the descriptor without opening or checking
            // anything.
            if (!wholenumber(d.c_str() + 1, v) || v > INT_MAX) return -1;
            return static_cast<int>(v);
        }
        case ':':
        case ';':
            return opensocket(d, timeout_secs);
        case '|':
            return openpipe(d.substr(1), open_for_write);
        default: {
            // A leading blank is dropped, so " &x" opens a file named "&x" instead of being read
            // as a descriptor.
            const ustring path(d[0] == ' ' ? d.c_str() + 1 : d.c_str());
            // Opening for write creates the file or truncates an existing one.
            int fd = open_for_write ? uopen(path, O_WRONLY | O_CREAT | O_TRUNC, 0660) : uopen(path, O_RDONLY, 0660);
            if (fd < 0) usererror("Unable to open file '%s'", path.tostr());
            return fd < 0 ? -1 : fd;
        }
    }
}

// ---- errno text ----

ustrerror::ustrerror(int unixerrno) {
    // Made on first use: the text may be asked for before start-up is over.
    static mtex* strerrormut = new mtex(false);
    // strerror may return a shared buffer, so the text is copied while the lock is held.
    condscope guard(strerrormut, true);
    const char* s = strerror(unixerrno);
    ustring::operator=(s != nullptr ? s : "");
}

// ---- hex ----

const char* const hex::hexdigit = "0123456789abcdef";

ustring hex::bin2ascii(const void* mem, unsigned len) {
    if (len == 0 || mem == nullptr) return ustring();
    ustring out;
    // Two characters per byte, e.g. the bytes 0x0a 0xff give "0aff".
    char* p = out.alloc(static_cast<int>(len * 2));
    const unsigned char* b = static_cast<const unsigned char*>(mem);
    for (unsigned i = 0; i < len; ++i) {
        p[2 * i] = hexdigit[b[i] >> 4];
        p[2 * i + 1] = hexdigit[b[i] & 15];
    }
    return out;
}

int hex::intval(unsigned char c) {
    // Both cases are accepted, so "AB" and "ab" both give 0xab.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (Out != nullptr) Out->msg(SEV_ERR, "Invalid hex character (0x%02x) in intval", c);
    DB->error("Invalid hex character (0x%02x) in intval", c);
    // An invalid character is reported and then read as 0, so the caller still gets a full byte.
    return 0;
}

int hex::parse(const ustring& input, unsigned char* mem, unsigned bytes) {
    // mem is cleared first, so bytes beyond the parsed input are always 0 on return.
    memset(mem, 0, bytes);
    const unsigned len = static_cast<unsigned>(input.bytelength());
    // Input longer than the buffer returns 0 without any message. Worked case: "ff01" with bytes 4
    // fills ff 01 00 00 and returns 2.
    if (len > 2 * bytes) return 0;
    if (len % 2 != 0) {
        if (Out != nullptr)
            Out->msg(SEV_INFO, "Invalid hex content.  String must contain a multiple of 2 characters.");
        DB->msg("Invalid hex content.  String must contain a multiple of 2 characters.");
        return 0;
    }
    const char* s = input.tostr();
    for (unsigned i = 0; i < len / 2; ++i) {
        const int hi = intval(static_cast<unsigned char>(s[2 * i]));
        const int lo = intval(static_cast<unsigned char>(s[2 * i + 1]));
        mem[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return static_cast<int>(len / 2);
}

// ---- reverse lookup --------------------------------------------------------------

stringlist uwrapper::gethostbyaddr(const IPADDR& addr, int maxaliases) {
    stringlist names;
    unsigned in4;
    // The result of get(in4) picks the family: true uses the 4-byte IPv4 form; otherwise the 16
    // bytes at addr.addr.addr are passed as IPv6.
    const bool v4 = addr.addr.get(in4);
    // The reentrant form, so that concurrent lookups never share the C
    // library's static entry.
    struct hostent entry;
    struct hostent* found = nullptr;
    std::string work(8192, '\0');
    int herr = 0;
    for (;;) {
        const int rc = v4 ? gethostbyaddr_r(&in4, 4, AF_INET, &entry, &work[0], work.size(), &found, &herr)
                          : gethostbyaddr_r(addr.addr.addr, 16, AF_INET6, &entry, &work[0], work.size(), &found, &herr);
        // The work buffer starts at 8192 bytes and doubles on ERANGE up to 1 MiB; past that, the
        // ERANGE counts as a failure.
        if (rc == ERANGE && work.size() < (1u << 20)) {
            work.resize(work.size() * 2);
            continue;
        }
        if (rc != 0) found = nullptr;
        break;
    }
    if (found == nullptr || found->h_name == nullptr) return names;
    // The first name is the primary one, lower-cased like every alias.
    names.push_back(ustring(found->h_name).lower());
    for (char** a = found->h_aliases; a != nullptr && *a != nullptr; ++a) {
        // maxaliases limits the whole list, including the primary name, e.g. 3 keeps the primary
        // and at most 2 aliases; 0 means no limit.
        if (maxaliases != 0 && names.size() >= maxaliases) break;
        const ustring alias = ustring(*a).lower();
        // Aliases that match an earlier name after lower-casing are dropped.
        if (!names.contains(alias)) names.push_back(alias);
    }
    return names;
}
