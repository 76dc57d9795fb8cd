/*
 * Finds and keeps the code-set names the program uses. The path and names code sets come from an
 * encodings option, given as inline XML or a file, or on restore from a backup's stored
 * description; set_encodings falls back to UTF-8. The environment code set comes from the locale
 * tool's LC_CTYPE charmap, or else from LANG. The XML is parsed with rapidxml, attribute values
 * are decoded from their entities here, and state_xml writes both names back as an encodings
 * element. All state is static and shared by every encodings object.
 */
#include "encodings.h"

#include <fcntl.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "debug.h"
#include "direlem.h"
#include "fileref.h"
#include "rapidxml.hpp"
#include "upath.h"

extern char** environ;

ustring encodings::fspaths_encoding;
ustring encodings::names_encoding;
ustring encodings::env_locale_setting;
ustring encodings::dump_msg;
const char* encodings::locale_tool = "/usr/bin/locale";

namespace {

const char* const utf8name = "UTF-8";

// ---- XML character coding -------------------------------------------------

void append_utf8(std::string& out, unsigned long cp) {
    // Two bytes below U+0800, three above: U+00E9 gives C3 A9 and U+20AC gives E2 82 AC. The
    // caller passes only values from 128 to 0xFFFF.
    if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    }
    out += static_cast<char>(0x80 | (cp & 0x3F));
}

// The character(s) one entity ("&...;") stands for; "?" when it stands for
// none. Numeric entities are decoded up to U+FFFF.
std::string convert_fromentity(const std::string& ent) {
    // Needs at least one character between '&' and ';', so "&;" is refused.
    if (ent.size() <= 2 || ent.front() != '&' || ent.back() != ';') {
        debug::error("xml_message::convert_fromentity('%s') invalid xml entity", ent.c_str());
        return "?";
    }
    if (ent[1] == '#') {
        long v = 0;
        int got;
        // Hex after "&#x", decimal after "&#": "&#x41;" and "&#65;" both give "A"; sscanf stops at
        // the ';'.
        if (ent[2] == 'x') {
            unsigned int x = 0;
            got = sscanf(ent.c_str() + 3, "%x", &x);
            v = static_cast<long>(x);
        } else {
            int d = 0;
            got = sscanf(ent.c_str() + 2, "%d", &d);
            v = d;
        }
        if (got != 1) {
            debug::error("xml_message::convert_fromentity('%s') invalid numeric entity", ent.c_str());
            return "?";
        }
        // Values below 128 stay one byte as they are; values up to 0xFFFF become UTF-8.
        if (v < 128) return std::string(1, static_cast<char>(v & 0xFF));
        if (v > 0xFFFF) {
            debug::verify(false, "false", __FILE__, __LINE__);
            return "?";
        }
        std::string r;
        append_utf8(r, static_cast<unsigned long>(v));
        return r;
    }
    const char* e = ent.c_str();
    // The first letter must be lowercase to reach a comparison; the whole entity is then compared
    // ignoring case.
    switch (ent[1]) {
    case 'a':
        if (strcasecmp(e, "&amp;") == 0) return "&";
        if (strcasecmp(e, "&apos;") == 0) return "'";
        break;
    case 'g':
        if (strcasecmp(e, "&gt;") == 0) return ">";
        break;
    case 'l':
        if (strcasecmp(e, "&lt;") == 0) return "<";
        break;
    case 'q':
        if (strcasecmp(e, "&quot;") == 0) return "\"";
        break;
    default: break;
    }
    debug::error("xml_message::convert_fromentity('%s') invalid predefined entity", e);
    return "?";
}

// An attribute value as stored in XML text, decoded. A '&' without a later
// ';' stays as it is.
ustring decode_value(const char* v, size_t n) {
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        if (v[i] != '&') {
            out += v[i];
            continue;
        }
        // rapidxml's parse_fastest leaves values unterminated and entities untranslated, so the
        // search for ';' stays within the n bytes of the value.
        const void* semi = memchr(v + i, ';', n - i);
        if (semi == nullptr) {
            out += '&';
            continue;
        }
        size_t end = static_cast<size_t>(static_cast<const char*>(semi) - v);
        out += convert_fromentity(std::string(v + i, end - i + 1));
        // Resumes after the ';', so "a&lt;b" yields "a<b".
        i = end;
    }
    return ustring(out);
}

// A code-set name as an XML attribute value.
std::string escape_value(const ustring& s) {
    std::string out;
    // The five XML specials and control bytes become entities, e.g. a tab becomes "&#x09;"; bytes
    // of 0x80 and up pass through unchanged.
    for (const char* p = s.tostr(); *p != 0; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        switch (c) {
        case '"': out += "&quot;"; break;
        case '&': out += "&amp;"; break;
        case '\'': out += "&apos;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char b[8];
                snprintf(b, sizeof b, "&#x%02x;", c);
                out += b;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

// ---- reading a description --------------------------------------------------

// The root element of an XML text. Attribute values stay in their escaped
// form; the text must outlive the document.
class xmlroot {
public:
    // Copies the text and appends a zero, since rapidxml parses a writable, zero-terminated buffer
    // in place and points into it. root stays null on a parse error, which makes every lookup
    // fail.
    explicit xmlroot(const std::string& text) : buf(text.begin(), text.end()) {
        buf.push_back(0);
        try {
            doc.parse<rapidxml::parse_fastest>(&buf[0]);
            root = doc.first_node();
        } catch (const rapidxml::parse_error& e) {
            debug::msg("encodings: unreadable description (%s)", e.what());
            root = nullptr;
        }
    }
    xmlroot(const xmlroot&) = delete;
    xmlroot& operator=(const xmlroot&) = delete;

    // The stored (escaped) text of the attribute, if the element has it.
    bool lookup(const char* name, const char** value, size_t* size) const {
        if (root == nullptr) return false;
        // Only the root element's own attributes are searched.
        rapidxml::xml_attribute<>* a = root->first_attribute(name, strlen(name));
        if (a == nullptr) return false;
        *value = a->value();
        *size = a->value_size();
        return true;
    }

    bool find(const char* name, ustring& out) const {
        const char* v;
        size_t n;
        if (!lookup(name, &v, &n)) return false;
        out = decode_value(v, n);
        return true;
    }

private:
    std::string buf;
    rapidxml::xml_document<> doc;
    rapidxml::xml_node<>* root = nullptr;
};

// All bytes of a file; false when it cannot be read.
bool readfile(const ustring& path, std::string& out) {
    int fd = open(path.tostr(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char chunk[8192];
    bool ok = true;
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            // An interrupted read is retried. Any other error ends the loop with false, though out
            // keeps the bytes already appended.
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        out.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return ok;
}

// Looks up attrname in the description the option gives: inline XML or the
// path of a file holding it.
bool find_encodings(const ustring& option, const char* attrname, ustring& out) {
    if (option.isempty()) return false;
    std::string text(option.tostr(), static_cast<size_t>(option.bytelength()));
    // Trims spaces only, not tabs or newlines; an option made only of spaces counts as absent.
    size_t b = text.find_first_not_of(' ');
    if (b == std::string::npos) return false;
    text = text.substr(b, text.find_last_not_of(' ') - b + 1);

    // Text counts as inline XML only when it starts with '<' and contains "encodings". Anything
    // else is taken as a path, and a missing or unreadable file makes the lookup fail.
    if (text[0] != '<' || text.find("encodings") == std::string::npos) {
        ustring path(text);
        if (!DIRELEM::queryfileexists(upath(path, upath::kind_unix))) return false;
        std::string content;
        if (!readfile(path, content)) return false;
        text.swap(content);
    }
    xmlroot x(text);
    return x.find(attrname, out);
}

// Takes attrname from a backup's description into target.
void restore_encoding(const fileref& encodings_xml, const char* attrname, ustring& target) {
    // A backup without a description is taken as UTF-8.
    if (encodings_xml.isnull() || encodings_xml.size() == 0) {
        target = utf8name;
        return;
    }
    ustring all;
    encodings_xml.getdata(all);
    xmlroot x(std::string(all.tostr(), static_cast<size_t>(all.bytelength())));
    if (x.find(attrname, target)) return;
    const char* v;
    size_t n;
    // Falls back to the codepage-ansi attribute, kept in its escaped form. When neither attribute
    // exists, target keeps its earlier value.
    if (x.lookup("codepage-ansi", &v, &n)) target = ustring(std::string(v, n));
}

// ---- the environment code set -------------------------------------------------

// Runs the locale tool and returns the code set of its first "charmap=" line;
// note receives how it was found. Empty when the tool gives nothing.
ustring charmap_from_locale_tool(ustring& note) {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of other children; the spawn's dup2 still gives the tool
    // the write end as its standard output.
    if (pipe2(fds, O_CLOEXEC) != 0) return ustring();

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char arg0[] = "locale";
    char arg1[] = "-k";
    char arg2[] = "LC_CTYPE";
    char* argv[] = {arg0, arg1, arg2, nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, encodings::locale_tool, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes its write end, so reading below sees end of file once the tool exits.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return ustring();
    }

    ustring found;
    FILE* f = fdopen(fds[0], "r");
    if (f == nullptr) {
        close(fds[0]);
    } else {
        // fgets reads at most 78 bytes at a time, so a longer line arrives in pieces and each
        // piece is searched separately.
        char line[79];
        while (fgets(line, sizeof line, f) != nullptr) {
            const char* p = strstr(line, "charmap=\"");
            if (p == nullptr) continue;
            note = ustring(std::string("encodings::set_env_locale_cs: found charmap '") + line + "'");
            // Skips the 9 characters of charmap=" and cuts at the last quote, so a line ending
            // charmap="UTF-8" plus a newline gives UTF-8.
            std::string name(p + 9);
            size_t q = name.rfind('"');
            if (q != std::string::npos) name.resize(q);
            found = ustring(name);
            break;
        }
        // Closing before the tool is done makes its further writes fail,
        // so it ends and can be reaped.
        fclose(f);
    }
    int status;
    // Reaps the child, retrying when a signal interrupts the wait.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return found;
}

}  // namespace

// ---- encodings ----------------------------------------------------------------

ustring encodings::value() const {
    // Switches on the raw value because fspaths (-1) is not a named enumerator. ansi and utf8 give
    // "UTF-8", as does a code set that is unset or empty.
    switch (static_cast<int>(entype)) {
    case -1:
        if (!fspaths_encoding.isempty()) return fspaths_encoding;
        break;
    case filesystem:
        if (!names_encoding.isempty()) return names_encoding;
        break;
    default: break;
    }
    return ustring(utf8name);
}

void encodings::set_encodings(const ustring& encodings_option) {
    // Each name missing from the option becomes UTF-8 on its own.
    if (!find_encodings(encodings_option, "fs-paths", fspaths_encoding)) fspaths_encoding = utf8name;
    if (!find_encodings(encodings_option, "names", names_encoding)) names_encoding = utf8name;
}

void encodings::restore_encodings(const ustring& encodings_option, const ustring& /*osname*/,
                                  const fileref& encodings_xml) {
    // The option overrides the backup's description, one name at a time.
    if (!find_encodings(encodings_option, "fs-paths", fspaths_encoding))
        restore_encoding(encodings_xml, "fs-paths", fspaths_encoding);
    if (!find_encodings(encodings_option, "names", names_encoding))
        restore_encoding(encodings_xml, "names", names_encoding);
}

fileref encodings::state_xml() const {
    // The attribute order is the one the XML message writer gives for them.
    ustring fs = encodings(fspaths).value();
    ustring nm = encodings(filesystem).value();
    // Builds the element by hand with both names escaped, e.g. <encodings fs-paths="UTF-8"
    // names="UTF-8" />.
    std::string text = "<encodings fs-paths=\"" + escape_value(fs) + "\" names=\"" + escape_value(nm) + "\" />\n";
    fileref r;
    r.initmem(text.data(), text.size());
    return r;
}

ustring encodings::env_locale_cs() {
    // Null means not yet known, so detection runs on first use and again after a detection that
    // found nothing.
    if (env_locale_setting.isnull()) set_env_locale_cs(ustring());
    return env_locale_setting;
}

bool encodings::set_env_locale_cs(ustring els) {
    // Once a setting is known, later calls change nothing and return false.
    if (!env_locale_setting.isnull()) return false;
    // A given name is stored as it is and returns false; true comes only from a detection that
    // found a name.
    if (!els.isempty()) {
        dump_msg = ustring(std::string("encodings::set_env_locale_cs('") + els.tostr() + "')");
        env_locale_setting = els;
        return false;
    }
    env_locale_setting = charmap_from_locale_tool(dump_msg);
    if (env_locale_setting.isempty()) {
        // LANG is used whole, e.g. "en_US.UTF-8", not cut down to its code set.
        const char* lang = getenv("LANG");
        std::string l = lang != nullptr ? lang : "";
        dump_msg = ustring("encodings::set_env_locale_cs: using LANG='" + l + "'");
        env_locale_setting = ustring(l);
    }
    // An empty name stays unknown, so the next call detects again.
    if (env_locale_setting.isempty()) env_locale_setting = ustring();
    return !env_locale_setting.isempty();
}

void encodings::debug_dump() {
    // Writes the note of how the code set was found once, then clears it.
    if (!dump_msg.isempty()) debug::msg("%s", dump_msg.tostr());
    dump_msg = ustring();
}
