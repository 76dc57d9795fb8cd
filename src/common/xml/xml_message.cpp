// XML messages: construction, attributes, children, copies and the
// character coding shared by every reader and writer of messages.
#include "common/xml/xml_message.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "common/time/datetime.h"
#include "common/log/debug.h"
#include "common/strings/utfhelp.h"
#include "common/strings/uwstring.h"

namespace {

// Element text and attribute values are escaped in slices of this size.
constexpr int slicesize = 1024;

// Writes one code point as UTF-8 in one to four bytes, chosen by its size. For example, 0xE9 gives
// 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
void append_utf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Writes a hexadecimal character reference in lower case. twodigits pads to at least two digits,
// so 0x0A gives "&#x0a;". The 24-byte buffer holds the longest unsigned long in hex plus the five
// markup bytes.
void append_hexentity(std::string& out, unsigned long ch, bool twodigits) {
    char b[24];
    int n = snprintf(b, sizeof b, twodigits ? "&#x%02lx;" : "&#x%lx;", ch);
    out.append(b, static_cast<size_t>(n));
}

// The escaped form of one code point, appended (see convert_toentity).
void append_entity(std::string& out, unsigned long ch, bool entify_slashes) {
    // The tests run in order and the first match decides. Code points from 0xFDD0 to 0xFDDF and
    // any code point above 0xFFFF become references. Other code points above 0xFF go out as UTF-8.
    if (ch > 0xFF && ch >= 0xFDD0 && ch <= 0xFDDF) return append_hexentity(out, ch, false);
    if (ch > 0xFFFF) return append_hexentity(out, ch, false);
    if (ch > 0xFF) return append_utf8(out, ch);
    // C0 controls, DEL and C1 controls always become two-digit references, so a newline is written
    // as "&#x0a;".
    if (ch <= 0x1F || (ch >= 0x7F && ch <= 0x9F)) return append_hexentity(out, ch, true);
    // When the debug flag bit tested here is set, the bytes 0xA0 to 0xFF also become references
    // rather than UTF-8.
    if (ch >= 0x7F && (debug::xflag[10] & 0x400) != 0) return append_hexentity(out, ch, true);
    if (entify_slashes && (ch == '/' || ch == '\\')) return append_hexentity(out, ch, true);
    switch (ch) {
    case '"': out += "&quot;"; return;
    case '&': out += "&amp;"; return;
    case '\'': out += "&apos;"; return;
    case '<': out += "&lt;"; return;
    case '>': out += "&gt;"; return;
    default: break;
    }
    append_utf8(out, ch);
}

// Whether a 7-bit byte stands for itself in escaped text.
inline bool plainbyte(unsigned char c, bool entify_slashes) {
    // Only printable ASCII other than the five XML specials passes. The slashes pass only when
    // entify_slashes is false. validvalue uses this to find the prefix it can copy unchanged.
    if (c < 0x20 || c >= 0x7F) return false;
    switch (c) {
    case '"':
    case '&':
    case '\'':
    case '<':
    case '>': return false;
    case '/':
    case '\\': return !entify_slashes;
    default: return true;
    }
}

// Escapes len bytes of valid UTF-8 per code point.
void escape_utf8(std::string& out, const unsigned char* s, size_t len, bool entify_slashes) {
    // Decodes each multi-byte sequence to its code point so append_entity can choose its form. The
    // lead byte gives the length: below 0xE0 two bytes, below 0xF0 three, else four. For example,
    // 0xC3 0xA9 gives (0x03<<6)|0x29 = 0xE9, which comes back out as the same two bytes unless the
    // debug flag is set.
    size_t i = 0;
    while (i < len) {
        unsigned char c = s[i];
        if (c < 0x80) {
            if (plainbyte(c, entify_slashes))
                out += static_cast<char>(c);
            else
                append_entity(out, c, entify_slashes);
            ++i;
            continue;
        }
        unsigned long cp;
        size_t n;
        if (c < 0xE0) {
            cp = c & 0x1F;
            n = 2;
        } else if (c < 0xF0) {
            cp = c & 0x0F;
            n = 3;
        } else {
            cp = c & 0x07;
            n = 4;
        }
        if (i + n > len) n = len - i;  // cannot happen for valid text
        for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
        append_entity(out, cp, entify_slashes);
        i += n;
    }
}

// Escapes len bytes that are not valid UTF-8 byte by byte: only the five
// specials (and the slashes) change.
void escape_bytes(std::string& out, const unsigned char* s, size_t len, bool entify_slashes) {
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = s[i];
        switch (c) {
        case '"': out += "&quot;"; break;
        case '&': out += "&amp;"; break;
        case '\'': out += "&apos;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '/': out += entify_slashes ? "&#x2f;" : "/"; break;
        case '\\': out += entify_slashes ? "&#x5c;" : "\\"; break;
        default: out += static_cast<char>(c);
        }
    }
}

// Used per slice by the fileref validvalue. Each slice is classed as UTF-8 or bytes on its own,
// which is why the slices are cut on character boundaries.
void escape(std::string& out, const char* s, size_t len, bool entify_slashes) {
    const unsigned char* u = reinterpret_cast<const unsigned char*>(s);
    if (utfhelp::is_valid_utf8(s, len))
        escape_utf8(out, u, len, entify_slashes);
    else
        escape_bytes(out, u, len, entify_slashes);
}

// A code point a character reference may stand for. Control characters are
// taken: escaping writes them as references. A NUL never is, as it would cut
// every C string made from the value.
bool xmlchar(long long v) {
    // Zero and negative values fail, and so do surrogates and the two noncharacters 0xFFFE and
    // 0xFFFF. The range above 0x10FFFF is rejected by the caller before this is reached.
    if (v <= 0) return false;
    if (v >= 0xD800 && v <= 0xDFFF) return false;
    return v != 0xFFFE && v != 0xFFFF;
}

// getbool compares against only one of these lists, the one whose words contradict the default.
const char* const truewords[] = {"yes", "true", "1"};
const char* const falsewords[] = {"no", "false", "0"};

// Exactly the bytes of s, zero bytes included.
ustring fromstd(const std::string& s) {
    // Copies through alloc and memcpy rather than a C-string constructor, so embedded zero bytes
    // survive. An empty input gives a default ustring.
    if (s.empty()) return ustring();
    ustring r;
    char* p = r.alloc(static_cast<int>(s.size()));
    if (p != nullptr) memcpy(p, s.data(), s.size());
    return r;
}

}  // namespace

// ---- bytesizeiter -----------------------------------------------------------

void xml_message::bytesizeiter::callback(const ustring& name, const ustring& val) {
    // The 4 extra bytes cover a space, '=' and two quotes written around each attribute.
    mess->bytesize += name.bytelength() + val.bytelength() + 4;
}

// ---- construction -------------------------------------------------------------

xml_message::xml_message()
    : children(1),
      dedup_parse(true),
      use_old_parser(false),
      bytesize(0),
      isvalid(false),
      parse_ticket(true) {}

// The name is kept even when validname rejects it; the rejection is only reported. bytesize starts
// from the name's length plus 6.
xml_message::xml_message(const ustring& name)
    : children(1),
      dedup_parse(true),
      use_old_parser(false),
      command(name),
      bytesize(name.bytelength() + 6),
      isvalid(true),
      parse_ticket(true) {
    validname(name);
}

// parseme is ignored and the text is always parsed. validname then checks the name the parse
// found, which is empty after a failed parse.
xml_message::xml_message(const ustring& message, bool parseme, bool dedup, bool _parse_ticket, bool _use_old_parser)
    : children(1),
      dedup_parse(dedup),
      use_old_parser(_use_old_parser),
      bytesize(0),
      isvalid(false),
      parse_ticket(_parse_ticket) {
    (void)parseme;
    parse(message);
    validname(command);
}

// Same as the text constructor, but over a buffer. construct_full_message is passed on to decide
// whether the children are converted as well.
xml_message::xml_message(const fileref& message, bool parseme, bool dedup, bool _parse_ticket,
                         bool construct_full_message)
    : children(1),
      dedup_parse(dedup),
      use_old_parser(false),
      bytesize(0),
      isvalid(false),
      parse_ticket(_parse_ticket) {
    (void)parseme;
    parse(message, construct_full_message);
    validname(command);
}

xml_message::~xml_message() = default;

// ---- attributes -----------------------------------------------------------------

void xml_message::account(const ustring& name, const ustring& escapedvalue) {
    // account must run before assoc::enter so the old value can still be looked up. For an
    // existing name it adds the new length and subtracts the length of the old stored value after
    // convert_xmlstring. A new name adds name, value and 4.
    ustring old;
    if (assoc::lookup(name, old))
        bytesize += escapedvalue.bytelength() - convert_xmlstring(old).bytelength();
    else
        bytesize += name.bytelength() + escapedvalue.bytelength() + 4;
}

void xml_message::enterparsed(const ustring& name, ustring escapedvalue) {
    // findowned returns the bucket even on a miss, and insertowned reuses it, so the parser does
    // one hash lookup per attribute. The value is moved in, not copied.
    int32_t len = escapedvalue.bytelength();
    uint32_t bucket;
    if (assocelem* e = findowned(name, bucket)) {
        bytesize += len - e->val.bytelength();
        e->val = std::move(escapedvalue);
    } else {
        insertowned(bucket, name, std::move(escapedvalue));
        bytesize += name.bytelength() + len + 4;
    }
}

void xml_message::enter(const ustring& name, const ustring& value) {
    // An invalid name stores nothing and leaves bytesize alone. The value is escaped with slashes
    // kept as they are.
    if (!validname(name)) return;
    ustring escaped = validvalue(value, false);
    account(name, escaped);
    assoc::enter(name, escaped);
}

void xml_message::enter(const ustring& name, int value) { enter(name, ustring::sprintf("%d", value)); }
void xml_message::enter(const ustring& name, short value) { enter(name, ustring::sprintf("%d", value)); }
void xml_message::enter(const ustring& name, long value) { enter(name, ustring::sprintf("%ld", value)); }
void xml_message::enter(const ustring& name, unsigned short value) { enter(name, ustring::sprintf("%u", value)); }
void xml_message::enter(const ustring& name, unsigned value) { enter(name, ustring::sprintf("%u", value)); }
void xml_message::enter(const ustring& name, unsigned long value) { enter(name, ustring::sprintf("%lu", value)); }

// Builds the format from fracdigits, so 3 gives "%.3f" and the value 1.5 is stored as "1.500".
// Output longer than the 512-byte buffer is cut off by snprintf.
void xml_message::enter(const ustring& name, double value, int fracdigits) {
    ustring fmt = ustring::sprintf("%%.%df", fracdigits);
    char b[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    snprintf(b, sizeof b, fmt.tostr(), value);
#pragma GCC diagnostic pop
    enter(name, ustring(b));
}

void xml_message::enter(const ustring& name, double value, bool exact) {
    // "%.17g" writes enough significant digits to read back the same double; "%g" keeps six.
    enter(name, exact ? ustring::sprintf("%.17g", value) : ustring::sprintf("%g", value));
}

void xml_message::enterb(const ustring& name, bool value) { enter(name, ustring(value ? "true" : "false")); }

void xml_message::enterdatetime(const ustring& name, const datetime& value) {
    // The tick count is cast to unsigned long before "%lu", so it is written as a plain decimal;
    // getdatetime reads that form back.
    enter(name, ustring::sprintf("%lu", static_cast<unsigned long>(value.tobtime())));
}

void xml_message::enterduration(const ustring& name, const pnduration& value) {
    enter(name, ustring::sprintf("%lu", static_cast<unsigned long>(value.toticks())));
}

void xml_message::enterraw(const ustring& name, const ustring& escapedvalue) {
    account(name, escapedvalue);
    assoc::enter(name, escapedvalue);
}

bool xml_message::defined(const ustring& key) const { return assoc::defined(key); }

ortle::vector<ustring> xml_message::keys() const { return assoc::keys(); }

// Values are stored escaped, so this decodes them. A missing key gives an empty string, which
// cannot be told apart from an empty value.
ustring xml_message::getstring(const ustring& key) const {
    ustring v;
    if (!assoc::lookup(key, v)) return ustring();
    return convert_xmlstring(v);
}

ustring xml_message::getrawstring(const ustring& key) const { return assoc::lookup(key); }

int xml_message::getint(const ustring& key) const { return assoc::ilookup(key); }

unsigned xml_message::getuint(const ustring& key) const { return assoc::ulookup(key); }

double xml_message::getdouble(const ustring& key) const { return assoc::dlookup(key); }

// The stored value is decoded before comparing. For example, with default true, "false" gives
// false and "maybe" gives true.
bool xml_message::getbool(const ustring& key, bool default_value) const {
    ustring v;
    if (!assoc::lookup(key, v)) return default_value;
    v = convert_xmlstring(v);
    if (v.isempty()) return default_value;
    const char* const* words = default_value ? falsewords : truewords;
    for (int i = 0; i < 3; ++i) {
        if (v == ustring(words[i])) return !default_value;
    }
    return default_value;
}

// strtoull reads leading digits only, so an empty or non-numeric value gives 0 ticks. If the
// datetime constructor throws, the result is the 0-tick time.
datetime xml_message::getdatetime(const ustring& key) const {
    ustring v = getstring(key);
    try {
        return datetime(static_cast<ubigint64>(strtoull(v.tostr(), nullptr, 10)), false);
    } catch (...) {
        // Ticks that form no date: the unset time.
        return datetime(static_cast<ubigint64>(0), false);
    }
}

pnduration xml_message::getduration(const ustring& key) const {
    ustring v = getstring(key);
    return pnduration(static_cast<ubigint64>(strtoull(v.tostr(), nullptr, 10)));
}

// The escaped text is copied into a new memory buffer, and that buffer replaces the text buffer;
// the old one is only released by the handle.
void xml_message::entervalue(const ustring& text) {
    ustring escaped = validvalue(text, false);
    fileref f;
    f.initmem(escaped.tostr(), static_cast<size_t>(escaped.bytelength()));
    value = f;
}

// ---- children --------------------------------------------------------------------

xml_messagep xml_message::getchild(const ustring& name) const {
    // Null handles in children are skipped, and the first match wins.
    for (const xml_messagep& c : children) {
        if (c.isdefined() && c->command == name) return c;
    }
    return xml_messagep();
}

xml_messagev xml_message::getchildlist(const ustring& name, bool invert) const {
    xml_messagev res(1);
    for (const xml_messagep& c : children) {
        if (c.isnull()) continue;
        // The comparison is XORed with invert: with invert false only the matching children are
        // kept, and with invert true only the others.
        if ((c->command == name) != invert) res.push_back(c);
    }
    return res;
}

xml_messagep xml_message::getbranch(const ustring& path) {
    // Wraps this in a counted handle, which is why the element must already be held by one. For
    // example, the path "a/b" is getchild("a"), then getchild("b") on that result.
    xml_messagep at(this);
    if (path.isempty()) return at;
    stringlist pieces = path.rawsplit("\\/", false);
    for (int i = 0; i < pieces.size(); ++i) {
        at = at->getchild(pieces[static_cast<size_t>(i)]);
        if (at.isnull()) break;
    }
    return at;
}

// ---- copies and tables ------------------------------------------------------------

xml_messagep xml_message::clone(bool copychildren) { return clone(xml_messagep(), copychildren); }

xml_messagep xml_message::clone(xml_messagep retxmlp, bool copychildren) {
    // Attributes are copied without overwriting, so a retxmlp passed in keeps its own values for
    // names both elements share.
    if (retxmlp.isnull()) retxmlp = new xml_message(command);
    copy_attrs(retxmlp.getimpl(), this, false);
    if (copychildren) {
        fileref t;
        // With copychildren the text is copied into a new memory buffer, and a null text stays
        // null. Each child clone is appended after any children retxmlp already has.
        if (!value.isnull()) t.initmem(value);
        retxmlp->value = t;
        for (const xml_messagep& c : children) {
            if (c.isdefined()) retxmlp->children.push_back(c->clone(true));
        }
    } else {
        // Without copychildren, both elements share one text buffer.
        retxmlp->value = value;
    }
    return retxmlp;
}

void xml_message::copy_attrs_raw(const xml_messagep& dstp, const xml_messagep& srcp, bool overwrite_existing) {
    if (dstp.isnull() || srcp.isnull()) return;
    copy_attrs(dstp.getimpl(), srcp.getimpl(), overwrite_existing);
}

// Goes through enterraw, so values stay escaped, names are not checked, and bytesize is kept up to
// date.
void xml_message::copy_attrs(xml_message* dst, const xml_message* src, bool overwrite_existing) {
    ortle::vector<ustring> names = src->keys();
    for (const ustring& n : names) {
        if (!overwrite_existing && dst->defined(n)) continue;
        dst->enterraw(n, src->assoc::lookup(n));
    }
}

// Pre-order recursion. A later element with the same name replaces the earlier entry, so the
// deepest and last one wins. Null children stop at the null check.
void xml_message::flatten_elements(const xml_messagep& xmlp, strxmlpassoc& table, bool debuglogonmultipleoccurance) {
    if (xmlp.isnull()) return;
    if (debuglogonmultipleoccurance && table.defined(xmlp->command))
        debug::msg("xml_message::flatten_elements() Element %s multiply defined", xmlp->command.tostr());
    table.enter(xmlp->command, xmlp);
    for (const xml_messagep& c : xmlp->children) flatten_elements(c, table, debuglogonmultipleoccurance);
}

// Values are printed in their stored, escaped form. Attributes named like credentials are masked
// with "*****".
void xml_message::dump(const ustring& notes) const {
    debug::msg("-------- %s ------------", notes.tostr());
    ortle::vector<ustring> names = keys();
    for (const ustring& n : names)
        debug::msg("  %s =>%s\n", n.tostr(), is_credential_name(n) ? "*****" : assoc::lookup(n).tostr());
}

// Matches substrings of the lower-cased name, so "apikey" is masked as well as "key".
bool xml_message::is_credential_name(const ustring& name) {
    static const char* const words[] = {"password", "passwd", "ticket", "sessionid", "key", "cred"};
    ustring low = name.lower();
    for (const char* w : words)
        if (low.hasString(ustring(w))) return true;
    return false;
}

// ---- character coding ----------------------------------------------------------------

bool xml_message::isxmlname(const ustring& name) {
    // ASCII only. For example, "a:b" and "_x" pass, while "1abc", "-x", "a b" and the empty name
    // fail.
    const char* s = name.tostr();
    const int n = name.bytelength();
    if (n <= 0 || (s[0] >= '0' && s[0] <= '9') || s[0] == '-' || s[0] == '.') return false;
    for (int i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '_' && c != '-' && c != '.' && c != ':') return false;
    }
    return true;
}

bool xml_message::validname(const ustring& name) const {
    // A name is written between '<' or a space and '=': '<', '>', '/' or
    // '&' in it would put markup into the text.
    const bool ok = isxmlname(name);
    if (!ok) debug::error("xml_message::validname('%s') invalid xml name", name.tostr());
    return ok;
}

// Fast path: when every byte is plain, the same ustring comes back and its text is shared.
// Otherwise the plain prefix is copied and the rest escaped. For example, "a<b" gives "a", then
// "&lt;", then "b".
ustring xml_message::validvalue(const ustring& value, bool entify_slashes) {
    const char* s = value.tostr();
    int n = value.bytelength();
    int i = 0;
    while (i < n && plainbyte(static_cast<unsigned char>(s[i]), entify_slashes)) ++i;
    if (i == n) return value;  // nothing to escape: share the text
    std::string out;
    out.reserve(static_cast<size_t>(n) + 16);
    out.append(s, static_cast<size_t>(i));
    // Validity is a property of the whole value, so classify it as a whole.
    if (value.is_valid_utf8())
        escape_utf8(out, reinterpret_cast<const unsigned char*>(s) + i, static_cast<size_t>(n - i), entify_slashes);
    else
        escape_bytes(out, reinterpret_cast<const unsigned char*>(s) + i, static_cast<size_t>(n - i), entify_slashes);
    return fromstd(out);
}

// The slices bound the size of the escaping scratch string. A buffer that is not contiguous is
// first copied into one block so the slices can be read through one pointer.
fileref xml_message::validvalue(const fileref& value, bool /*entify_slashes*/) {
    fileref res;
    int total = value.size();
    if (total == 0) return res;
    res.initlist(total + total / 8 + 64, true);
    fileref flat = value;
    if (!flat.contiguous()) flat.initmem(value);
    const char* s = flat.start();
    std::string out;
    int at = 0;
    while (at < total) {
        int len = total - at < slicesize ? total - at : slicesize;
        // Cut before a character that would straddle the slice end: back up
        // over continuation bytes to their lead byte (at most three).
        if (at + len < total) {
            int back = 0;
            while (back < 3 && back < len - 1 && (static_cast<unsigned char>(s[at + len - back]) & 0xC0) == 0x80) ++back;
            if ((static_cast<unsigned char>(s[at + len - back]) & 0xC0) != 0x80) len -= back;
        }
        out.clear();
        escape(out, s + at, static_cast<size_t>(len), false);
        res.append(out.data(), static_cast<int>(out.size()));
        at += len;
    }
    return res;
}

// Applies append_entity's rules to a single code point, so the result may be a reference, a named
// entity or the character's own UTF-8.
ustring xml_message::convert_toentity(unsigned long ch, bool entify_slashes) {
    std::string out;
    append_entity(out, ch, entify_slashes);
    return fromstd(out);
}

ustring xml_message::convert_fromentity(const ustring& entity) {
    const char* e = entity.tostr();
    int n = entity.bytelength();
    // Anything not shaped like "&...;" with at least one byte between the two ends is reported and
    // gives "?".
    if (n <= 2 || e[0] != '&' || e[n - 1] != ';') {
        debug::error("xml_message::convert_fromentity('%s') invalid xml entity", e);
        return ustring("?");
    }
    if (e[1] == '#') {
        // Only a lower-case 'x' marks hexadecimal. strtoll stops at the ';', so "&#x41;" reads 65
        // and gives "A".
        bool hex = e[2] == 'x';
        const char* digits = e + (hex ? 3 : 2);
        char* end = nullptr;
        errno = 0;
        long long v = strtoll(digits, &end, hex ? 16 : 10);
        if (end == digits) {
            debug::error("xml_message::convert_fromentity('%s') invalid numeric entity", e);
            return ustring("?");
        }
        // Values that overflow or lie above the Unicode range trip PN_VERIFY and give "?". Values
        // that xmlchar refuses, such as "&#0;", give "?" with an error line.
        if (errno == ERANGE || v > 0x10FFFF) {
            PN_VERIFY(false);
            return ustring("?");
        }
        if (!xmlchar(v)) {
            debug::error("xml_message::convert_fromentity('%s') invalid numeric entity", e);
            return ustring("?");
        }
        std::string out;
        append_utf8(out, static_cast<unsigned long>(v));
        return fromstd(out);
    }
    const char* r = nullptr;
    // The second byte picks the candidate entity name, and the whole entity must then match it
    // exactly.
    switch (e[1]) {
    case 'a':
        if (entity == ustring("&amp;"))
            r = "&";
        else if (entity == ustring("&apos;"))
            r = "'";
        break;
    case 'g':
        if (entity == ustring("&gt;")) r = ">";
        break;
    case 'l':
        if (entity == ustring("&lt;")) r = "<";
        break;
    case 'q':
        if (entity == ustring("&quot;")) r = "\"";
        break;
    default: break;
    }
    if (r == nullptr) {
        debug::error("xml_message::convert_fromentity('%s') invalid predefined entity", e);
        return ustring("?");
    }
    return ustring(r);
}

// When there is no '&', the same ustring comes back and its text is shared. Otherwise each span
// from '&' to the next ';' is decoded as one entity, so "a&lt;b" gives "a<b". An '&' with no later
// ';' is copied and scanning continues after it.
ustring xml_message::convert_xmlstring(const ustring& xmlvalue) {
    const char* s = xmlvalue.tostr();
    size_t n = static_cast<size_t>(xmlvalue.bytelength());
    const char* amp = static_cast<const char*>(memchr(s, '&', n));
    if (amp == nullptr) return xmlvalue;
    std::string out;
    out.reserve(n);
    size_t i = 0;
    while (i < n) {
        const char* a = static_cast<const char*>(memchr(s + i, '&', n - i));
        if (a == nullptr) {
            out.append(s + i, n - i);
            break;
        }
        size_t ai = static_cast<size_t>(a - s);
        out.append(s + i, ai - i);
        const char* semi = static_cast<const char*>(memchr(a, ';', n - ai));
        if (semi == nullptr) {
            out += '&';
            i = ai + 1;
            continue;
        }
        size_t si = static_cast<size_t>(semi - s);
        ustring dec = convert_fromentity(ustring(a, static_cast<int>(si - ai + 1)));
        out.append(dec.tostr(), static_cast<size_t>(dec.bytelength()));
        i = si + 1;
    }
    return fromstd(out);
}

// Checks characters after converting to wide characters. Tab, LF, CR and 0x85 are allowed; other
// C0 and C1 controls, DEL, surrogates, the noncharacters 0xFDD0 to 0xFDEF, 0xFFFE and 0xFFFF are
// not.
bool xml_message::has_invalid_xml_chars(const ustring& path, bool check_utf8) {
    if (check_utf8 && !path.is_valid_utf8()) {
        debug::msg("xml_message::has_invalid_xml_chars: path contains invalid utf8 chars.");
        return true;
    }
    uwstring w = path.to_uwstring();
    const wchar_t* p = w.tostr();
    for (size_t i = 0; i < w.length(); ++i) {
        unsigned long c = static_cast<unsigned long>(p[i]);
        if (c <= 0x08 || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F)) return true;
        if ((c >= 0x7F && c <= 0x84) || (c >= 0x86 && c <= 0x9F)) return true;
        if (c >= 0xD800 && c <= 0xDFFF) return true;
        if (c >= 0xFDD0 && c <= 0xFDEF) return true;
        if (c == 0xFFFE || c == 0xFFFF) return true;
    }
    return false;
}

ustring xml_message::toathexat(const ustring& src, char qch) {
    if (src.isempty()) return ustring();
    return toathexat(src.tostr(), static_cast<size_t>(src.bytelength()), qch);
}

// The output is 2*len+2 bytes: the quote character, two hex digits per byte, and the quote again.
// For example, "AB" with '@' gives "@4142@".
ustring xml_message::toathexat(const char* src, size_t len, char qch) {
    static const char hexdigits[] = "0123456789abcdef";
    if (src == nullptr || len == 0) return ustring();
    ustring res;
    char* out = res.alloc(static_cast<int>(len * 2 + 2));
    out[0] = qch;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(src[i]);
        out[1 + 2 * i] = hexdigits[c >> 4];
        out[2 + 2 * i] = hexdigits[c & 0x0F];
    }
    out[len * 2 + 1] = qch;
    return res;
}

namespace {
// Accepts either letter case and gives -1 for a byte that is not a hex digit, which makes
// fromathexat return its input.
int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

ustring xml_message::fromathexat(const ustring& atsrc, char qch) {
    int n = atsrc.bytelength();
    // The length must be even (two quotes plus two digits per byte) and above 2, and both ends
    // must be qch; otherwise the input comes back as it is. For example, "@4142@" has n=6, decodes
    // 2 bytes and gives "AB".
    if (n <= 2 || (n % 2) != 0 || atsrc.first() != qch || atsrc.last() != qch) return atsrc;
    const char* s = atsrc.tostr() + 1;
    int bytes = (n - 2) / 2;
    std::string out(static_cast<size_t>(bytes), '\0');
    for (int i = 0; i < bytes; ++i) {
        int hi = hexval(s[2 * i]);
        int lo = hexval(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return atsrc;
        out[static_cast<size_t>(i)] = static_cast<char>(hi * 16 + lo);
    }
    return fromstd(out);
}

int xml_message::strlennoendws(const char* cp, int n) {
    if (cp == nullptr || n < 1) return 0;
    while (n > 1 && isspace(static_cast<unsigned char>(cp[n - 1])) != 0) --n;
    return n;
}

bool xml_message::isxml(const ustring& input, const ustring& xmlcommand) {
    int cl = xmlcommand.bytelength();
    // Compares only the cl bytes after '<', so the command is matched as a prefix and "<abc"
    // matches "ab". The length test keeps the compared span inside the input.
    if (input.first() != '<' || input.bytelength() <= cl) return false;
    return ustring(input.tostr() + 1, cl) == xmlcommand;
}
