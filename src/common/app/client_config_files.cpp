// The client id file and session ticket files kept between runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/app/client_config_flags.h"
#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/xml/securesessionticket.h"

namespace {

// A ticket is a credential: logs show its size and a hash of it only.
ustring ticketimage(const ustring& ticket) {
    // The log shows only the byte length and the value of ustring's operator~ on the ticket, cast
    // to unsigned so that %08x prints it zero-padded to at least eight hex digits.
    return ustring::sprintf("<%d bytes, hash %08x>", ticket.bytelength(), static_cast<unsigned>(~ticket));
}

// Whether text has word right after its first byte.
bool at_second_byte(const ustring& text, const char* word) {
    // Requiring more than one byte keeps tostr() + 1 inside the string. strncmp compares only
    // strlen(word) bytes, so "<session-ticket id=...>" matches "session-ticket" even though more
    // text follows the word.
    return text.bytelength() > 1 && strncmp(text.tostr() + 1, word, strlen(word)) == 0;
}

// Creates or truncates a file that only the owner may read.
FILE* createprivate(const ustring& path) {
    // O_CLOEXEC keeps the descriptor out of any program this process later runs with exec; the
    // 0600 mode given here applies only when the file is newly created.
    const int fd = open(path.tostr(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    // An existing file keeps its mode on truncation; narrow it.
    if (fchmod(fd, 0600) != 0) {
        close(fd);
        return nullptr;
    }
    // If fdopen fails, no FILE owns the descriptor yet, so it is closed here; on success the
    // caller's fclose closes both.
    FILE* f = fdopen(fd, "w");
    if (f == nullptr) close(fd);
    return f;
}

}  // namespace

bool client_config_flags::read_clientid(ustring& hfsid) {
    // hfsid is cleared first so that a one-line or two-line file leaves it empty, which the check
    // below accepts.
    hfsid = ustring();
    const ustring path = vardir / ustring("cid.bin");
    if (Out) Out->msg(output::SEV_INFO, 3, "Reading CID '%s'", path.tostr());
    FILE* f = fopen(path.tostr(), "r");
    if (f == nullptr) {
        if (Out) Out->msg(output::SEV_INFO, 3, "Unable to open CID file %s", path.tostr());
        return false;
    }
    const ustring line1 = ustring::getline(f, true);
    const ustring line2 = ustring::getline(f, true);
    const ustring line3 = ustring::getline(f, true);
    fclose(f);
    // The second line decides the layout: when it is present, the lines are address, client id and
    // server id, as write_clientid writes them; when it is absent, the first line is the client id
    // alone.
    if (!line2.isempty()) {
        // An address that is already set, by option or environment, wins over the one stored in
        // the file.
        if (hfsaddr.isempty()) hfsaddr = line1;
        clientid = line2;
        if (!line3.isempty()) hfsid = line3;
    } else {
        clientid = line1;
    }
    if (Out)
        Out->msg(output::SEV_INFO, 3, "CID = %s for \"%s\" (%s)", clientid.tostr(), hfsaddr.tostr(), hfsid.tostr());
    // The check runs on the member values. An empty address has no blank and passes. Example: a
    // file "host1\n0a1b\n" with no address set gives hfsaddr "host1", clientid "0a1b" and an empty
    // hfsid, so the result is true.
    if (clientid.ishexstring() && strchr(hfsaddr.tostr(), ' ') == nullptr && (hfsid.isempty() || hfsid.ishexstring()))
        return true;
    if (Out)
        Out->msg(output::SEV_FATAL, "Corrupted local CID: id=\"%s\", hfsaddr=\"%s\", hfsid=\"%s\" read from \"%s\"",
                 clientid.tostr(), hfsaddr.tostr(), hfsid.tostr(), path.tostr());
    return false;
}

bool client_config_flags::write_clientid(const ustring& addr, const ustring& cid, const ustring& dir,
                                         const ustring& hfsid) {
    const ustring path = dir / ustring("cid.bin");
    if (Out) Out->msg(output::SEV_INFO, 3, "Writing CID '%s'", path.tostr());
    FILE* f = fopen(path.tostr(), "w");
    if (f == nullptr) {
        if (Out) Out->msg(output::SEV_ERR, "Unable to create CID file \"%s\"", path.tostr());
        return false;
    }
    // All three lines are written, each ending in a line end; an empty hfsid becomes an empty
    // third line, which read_clientid takes as no server id.
    fprintf(f, "%s\n%s\n%s\n", addr.tostr(), cid.tostr(), hfsid.tostr());
    // Buffered writes may fail only when they are flushed, so the result comes from fclose.
    const bool ok = fclose(f) == 0;
    debug::msg("clientid (cid) = \"%s\" written to \"%s\"", cid.tostr(), path.tostr());
    return ok;
}

bool client_config_flags::read_ticket(const ustring& filename, ustring& ticket, ustring& hash, tsessionid& sessionid,
                                      bool sessionid_isexplicit) {
    // Where the ticket came from, as errors may show it.
    ustring source = filename;
    // Text that starts with '<' followed by one of the two ticket root names is the ticket itself,
    // not a path; in this case the caller's hash is left as it was.
    if (filename.first() == '<' &&
        (at_second_byte(filename, "session-ticket") || at_second_byte(filename, "secure_st_connection"))) {
        ticket = filename;
        source = ustring("(ticket argument)");
        debug::msg("session ticket from plugin interface ticket:%s hash:%s", ticketimage(ticket).tostr(),
                   hash.tostr());
    } else if (filename.first() == '@') {
        // Every leading '@' is skipped, so "@@abc=" and "@abc=" decode alike.
        const char* p = filename.tostr();
        while (*p == '@') ++p;
        ustring encoded(p);
        if (!encoded.isbase64()) {
            if (Out) Out->msg(output::SEV_ERR, "Session ticket is not in a valed base64 format.");
            return false;
        }
        ticket = encoded.base64_decode();
        source = ustring("(ticket argument)");
    } else {
        if (Out) Out->msg(output::SEV_INFO, 3, "Reading session ticket '%s'", filename.tostr());
        FILE* f = fopen(filename.tostr(), "r");
        if (f == nullptr) {
            if (Out) Out->msg(output::SEV_ERR, "Cannot read ticket from disk file '%s'", filename.tostr());
            return false;
        }
        // A ticket file holds the ticket on its first line and the hash on its second, as
        // write_ticket writes them.
        ticket = ustring::getline(f, true);
        hash = ustring::getline(f, true);
        fclose(f);
        debug::msg("session ticket read from '%s' ticket:%s hash:%s", filename.tostr(), ticketimage(ticket).tostr(),
                   hash.tostr());
    }

    if (at_second_byte(ticket, "secure_st_connection")) {
        const securesessionticket signed_ticket(ticket);
        // The session id is taken before validity is checked, so it is set even when false is
        // returned next.
        if (!sessionid_isexplicit) sessionid = signed_ticket.getsessionid();
        if (!signed_ticket.isxmlvalid()) return false;
    } else {
        const xml_message plain(ticket, true, true, true, false);
        if (sessionid_isexplicit) {
            debug::msg("client_config_flags::read_ticket id overwritten by flags");
        } else {
            // A plain ticket without an "id" attribute gives session id 0.
            sessionid = plain.defined(ustring("id")) ? convert::toull(plain.getrawstring(ustring("id"))) : 0;
        }
        if (!plain.valid()) {
            if (Out)
                Out->msg(output::SEV_ERR, "Malformed session ticket file '%s' received from TEZ ticket='%s'",
                         source.tostr(), ticketimage(ticket).tostr());
            return false;
        }
    }

    // An empty hash is accepted as the signed format; any other hash must be exactly 40 bytes
    // long.
    if (hash.isempty()) {
        debug::msg("client_config_flags::read_ticket new secure ST format");
        return true;
    }
    if (hash.bytelength() != 40) {
        if (Out) Out->msg(output::SEV_ERR, "Wrong hash size=%d", hash.bytelength());
        return false;
    }
    debug::msg("client_config_flags::read_ticket sessionidxxx:%lu", static_cast<unsigned long>(sessionid));
    return true;
}

bool client_config_flags::write_ticket(const ustring& filename, const ustring& ticket, const ustring& hash) {
    if (Out) Out->msg(output::SEV_INFO, 3, "Writing session ticket '%s'", filename.tostr());
    FILE* f = createprivate(filename);
    if (f == nullptr) {
        if (Out) Out->msg(output::SEV_ERR, "Cannot write ticket to disk file '%s'", filename.tostr());
        return false;
    }
    // The hash is written without a line end after it.
    fprintf(f, "%s\n%s", ticket.tostr(), hash.tostr());
    // A failing fclose means the buffered data may not have reached the file, so it is reported in
    // the same way as a failed open.
    if (fclose(f) != 0) {
        if (Out) Out->msg(output::SEV_ERR, "Cannot write ticket to disk file '%s'", filename.tostr());
        return false;
    }
    if (Out)
        Out->msg(output::SEV_INFO, "session ticket written to '%s' ticket:%s hash:%s", filename.tostr(),
                 ticketimage(ticket).tostr(), hash.tostr());
    return true;
}
