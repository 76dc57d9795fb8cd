/*
 * Writes the rotating log and reads it back by a global offset. When a size limit is set, swap has
 * shiftfiles move each copy one number up, remove those past maxlogfiles and rename the current
 * file to .001, then reopens it. updatehistory then puts the rolled file's size at the front of
 * history. finderror uses history to map a global offset onto a copy or the current file, and
 * geterror reads one line there.
 */
#include "common/log/servlogfile.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/log/debug.h"

namespace {

constexpr size_t maxline = 4096;

struct pathparts {
    std::string dir;      // for opendir: "." when the path has none
    std::string dirpart;  // prefix of the copies' paths: "" or "<dir>/"
    std::string base;
};

// For "/var/log/s" the parts are dir "/var/log", dirpart "/var/log/" and base "s". For "/s" they
// are "/", "/" and "s". For "s" they are ".", "" and "s".
pathparts split(const ustring& path) {
    const std::string p(path.tostr());
    const size_t slash = p.rfind('/');
    pathparts r;
    r.dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    r.dirpart = slash == std::string::npos ? "" : p.substr(0, slash + 1);
    r.base = slash == std::string::npos ? p : p.substr(slash + 1);
    return r;
}

long filesize(FILE* f) {
    struct stat st;
    return f != nullptr && fstat(fileno(f), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

long filesize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

}  // namespace

// A maxlogbytes of 0 makes every later swap return at once, so this log never rolls. totalbytes
// starts at the size the file already has.
servlogfile::servlogfile(const ustring& path) : pathname(path) {
    maxlogbytes = 0;
    maxlogfiles = 1;
    debug::verify(!pathname.isempty(), "!pathname.isempty()", __FILE__, __LINE__);
    if (pathname.isempty()) return;
    if (!swap()) debug::verify(false, "false", __FILE__, __LINE__);
    totalbytes = static_cast<objoff_t>(currbytes);
}

servlogfile::servlogfile(const ustring& path, unsigned maxbytes, unsigned maxfiles)
    : pathname(path), needhistory(true) {
    maxlogbytes = static_cast<int32_t>(maxbytes);
    maxlogfiles = static_cast<int32_t>(maxfiles);
    debug::verify(!pathname.isempty(), "!pathname.isempty()", __FILE__, __LINE__);
    if (pathname.isempty()) return;
    if (!swap()) debug::verify(false, "false", __FILE__, __LINE__);
    // readhistory sets totalbytes to the current size plus the sizes of all copies, so offsets go
    // on counting where an earlier run stopped.
    readhistory();
}

servlogfile::~servlogfile() {
    if (f != nullptr) fclose(f);
}

bool servlogfile::swap() {
    if (f != nullptr) {
        if (+maxlogbytes == 0) return true;
        fclose(f);
        f = nullptr;
        shiftfiles();
    }
    // Mode a+ creates a missing file and sends every write to the end, wherever geterror has left
    // the position. With no buffering each fwrite reaches the file at once, so currbytes follows
    // the file's size.
    f = fopen(pathname.tostr(), "a+");
    if (f == nullptr) {
        const int e = errno;
        debug::msg("servlogfile::swap cannot open %s errno=%s", pathname.tostr(), strerror(e));
        return false;
    }
    setvbuf(f, nullptr, _IONBF, 0);
    currbytes = filesize(f);
    return true;
}

std::vector<servlogfile::logf> servlogfile::getfiles() const {
    const pathparts pp = split(pathname);
    std::vector<logf> copies;
    DIR* d = opendir(pp.dir.c_str());
    if (d == nullptr) return copies;
    while (struct dirent* e = readdir(d)) {
        const char* n = e->d_name;
        // Only our own copies: "<base>." and a number of any length (a log
        // of 1000 copies has ".1000"); other names that merely start with
        // the name are left alone.
        if (strncmp(n, pp.base.c_str(), pp.base.size()) != 0 || n[pp.base.size()] != '.') continue;
        const char* ext = n + pp.base.size() + 1;
        const size_t el = strlen(ext);
        if (el < 1 || strspn(ext, "0123456789") != el) continue;
        logf c;
        c.dirname = ustring(pp.dirpart);
        c.fname = ustring(n);
        c.ext = ustring(ext);
        c.extval = strtoul(ext, nullptr, 10);
        // With maxlogfiles 3, copies .001 and .002 are shifted and .003 and higher are removed.
        // That leaves at most three copies once the current file becomes .001.
        c.doshift = c.extval < static_cast<size_t>(std::max(0, +maxlogfiles));
        copies.push_back(c);
    }
    closedir(d);
    std::sort(copies.begin(), copies.end());
    return copies;
}

void servlogfile::shiftfiles() {
    const pathparts pp = split(pathname);
    const std::vector<logf> copies = getfiles();
    // Going from the highest number down means .002 is renamed to .003 before .001 takes the name
    // .002.
    for (auto it = copies.rbegin(); it != copies.rend(); ++it) {
        const std::string from = pp.dirpart + it->fname.tostr();
        if (it->doshift) {
            char ext[32];
            snprintf(ext, sizeof ext, ".%03zu", it->extval + 1);
            rename(from.c_str(), (pp.dirpart + pp.base + ext).c_str());
        } else {
            unlink(from.c_str());
        }
    }
    const std::string path(pathname.tostr());
    chmod(path.c_str(), 0444);
    // updatehistory must run while currbytes still holds the rolled file's size, because swap
    // resets it only after reopening.
    rename(path.c_str(), (path + ".001").c_str());
    updatehistory();
}

void servlogfile::updatehistory() {
    if (!needhistory) return;
    history.insert(history.begin(), currbytes);
    currhistoff += static_cast<objoff_t>(currbytes);
}

void servlogfile::readhistory() {
    history.clear();
    currhistoff = 0;
    const pathparts pp = split(pathname);
    for (const logf& c : getfiles()) {
        const long size = filesize(pp.dirpart + c.fname.tostr());
        // getfiles sorts by ascending number with .001 first, so history comes out newest first,
        // the same order updatehistory keeps.
        history.push_back(size);
        currhistoff += static_cast<objoff_t>(size);
    }
    totalbytes = static_cast<objoff_t>(currbytes) + currhistoff;
}

void servlogfile::write(const char* fmt, va_list ap) {
    va_list cp;
    va_copy(cp, ap);
    // ap is read through copies because a long line needs a second pass. A 1500-byte text gives n
    // = 1500, which does not fit the 1024-byte buffer, so it is formatted again into 1501 pooled
    // bytes. If that allocation fails, the line is dropped.
    const int n = vsnprintf(line, sizeof line, fmt, cp);
    va_end(cp);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof line) {
        writetext(line, static_cast<size_t>(n));
        return;
    }
    const size_t size = static_cast<size_t>(n) + 1;
    char* big = static_cast<char*>(safepoolallocnoerr(size, "servlogfile_line", size, false));
    if (big == nullptr) return;
    va_copy(cp, ap);
    vsnprintf(big, size, fmt, cp);
    va_end(cp);
    writetext(big, static_cast<size_t>(n));
    safepoolfree(big, size, "servlogfile_line", false);
}

void servlogfile::writetext(const char* text, size_t len) {
    if (f == nullptr) return;
    const bool addnewline = len == 0 || text[len - 1] != '\n';
    // The limit is weighed against the text as formatted; a newline added
    // to it may take the file one byte past the limit.
    if (rollingenabled && +maxlogbytes > 0 && currbytes + static_cast<long>(len) > +maxlogbytes) {
        if (!swap()) return;
    }
    size_t written = fwrite(text, 1, len, f);
    if (addnewline && fputc('\n', f) != EOF) ++written;
    currbytes += static_cast<long>(written);
    // totalbytes only grows, also across rolls, so the global offsets of earlier lines stay the
    // same.
    totalbytes += written;
}

void servlogfile::fflush() {
    if (f != nullptr) ::fflush(f);
}

ustring servlogfile::geterrorlogname(size_t n) const {
    const size_t h = history.size();
    if (n >= h) return ustring();
    // With three copies, n = 0 gives .003 (the oldest) and n = 2 gives .001.
    return ustring::sprintf("%s.%03u", pathname.tostr(), static_cast<unsigned>(h - n));
}

void servlogfile::finderror(objoff_t startoff, objoff_t& filestartoff, ustring& fname, long& filelength) const {
    if (!history.empty() && startoff < currhistoff) {
        objoff_t begin = 0;
        const size_t h = history.size();
        // With history {100, 200} and currhistoff 300, offset 150 lies in .002 at 150. Offset 250
        // passes .002's 200 bytes and lies in .001 at 50. Offset 320 falls through to the current
        // file at 20.
        for (size_t n = 0; n < h; ++n) {
            const objoff_t size = static_cast<objoff_t>(history[h - 1 - n]);
            if (startoff < begin + size) {
                filestartoff = startoff - begin;
                fname = geterrorlogname(n);
                filelength = history[h - 1 - n];
                return;
            }
            begin += size;
        }
        debug::warn("servlogfile::finderror inconsistency between historylist and currhistoff=%lu",
                    static_cast<unsigned long>(currhistoff));
    }
    filestartoff = startoff >= currhistoff ? startoff - currhistoff : 0;
    fname = ustring();
    filelength = currbytes;
}

void servlogfile::geterror(objoff_t startoff, objoff_t& endoff, ustring& msg) {
    endoff = startoff;
    msg = ustring();
    if (f == nullptr) return;
    objoff_t filestartoff = 0;
    ustring fname;
    long filelength = 0;
    finderror(startoff, filestartoff, fname, filelength);
    const objoff_t length = static_cast<objoff_t>(filelength);
    // Only the current file reaches this point, since finderror hands out a copy only for an
    // offset inside it. At the file's exact end endoff equals startoff, which tells the reader to
    // stop.
    if (filestartoff >= length) {
        endoff = startoff + length - filestartoff;
        return;
    }
    // A copy that cannot be read (removed by rolling, yet still in the
    // history) reads as nothing: the walk goes on where the next one begins.
    const objoff_t nextfile = startoff + (length - filestartoff);
    const bool current = fname.isempty();
    FILE* in = current ? f : fopen(fname.tostr(), "r");
    if (in == nullptr) {
        endoff = nextfile;
        return;
    }
    const off_t saved = ftello(in);
    if (saved < 0) {
        const int e = errno;
        debug::msg("servlogfile::getpos errno=%d errstr=%s", e, strerror(e));
    } else if (fseeko(in, static_cast<off_t>(filestartoff), SEEK_SET) != 0) {
        const int e = errno;
        debug::msg("servlogfile::setpos off=%s errno=%d errstr=%s",
                   std::to_string(filestartoff).c_str(), e, strerror(e));
    } else {
        char buf[maxline];
        // A line longer than 4095 bytes comes back in parts: endoff stops inside the line and the
        // next call reads on from there.
        if (fgets(buf, sizeof buf, in) != nullptr) {
            const off_t after = ftello(in);
            msg = ustring(buf);
            if (after > static_cast<off_t>(filestartoff)) {
                endoff = startoff + (static_cast<objoff_t>(after) - filestartoff);
            }
        } else if (!current) {
            endoff = nextfile;
        }
        fseeko(in, saved, SEEK_SET);
    }
    if (!current) fclose(in);
}
