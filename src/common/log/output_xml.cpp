/*
 * Builds and reads the XML records of the user log, and turns printf-style log calls into them.
 * type and attr map their enum values to element and attribute names through fixed tables indexed
 * by value, and a reverse map for type names is filled on first lookup. Each output_xml
 * constructor names its element and enters a fixed set of attributes, while each arg entry takes
 * the next numbered name. output::parsefmt walks a format against a copy of its va_list, entering
 * every argument into a log record and queuing a msg record for each code it has not seen.
 * write_translation_xmls then writes the queued msg records ahead of that log record.
 */
#include "common/log/output_xml.h"

#include <cctype>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <mutex>

#include "common/app/buildinfo.h"
#include "common/time/datetime.h"
#include "common/log/debug.h"
#include "common/strings/encodings.h"
#include "common/log/output.h"
#include "common/strings/utfhelp.h"

namespace {

// Indexed by message_type value, so the order must match the enum; the static_asserts below catch
// a count mismatch but not a reordering.
const char* const type_images[] = {"none", "unknown", "msgheader", "logheader", "msg", "log", "end_of_mtype_enum"};
// Indexed by message_attr value; "arg" is only a stem, and attr::image appends the position to it.
const char* const attr_images[] = {"none",      "id",    "platform",  "process_id", "version",  "tz",
                                   "language",  "region", "txt",      "sev",        "timestamp", "level",
                                   "arg",       "encoding", "path",   "interim",    "env-locale-cs",
                                   "end_of_mattr_enum"};
// The element counts include the end marker, which is why each static_assert compares against the
// end value plus one.
constexpr int num_types = sizeof type_images / sizeof type_images[0];
constexpr int num_attrs = sizeof attr_images / sizeof attr_images[0];
static_assert(num_types == output_xml::type::end_of_mtype_enum + 1, "one image per record type");
static_assert(num_attrs == output_xml::attr::end_of_mattr_enum + 1, "one image per attribute");

// Guards the one-time fill of type::image_mapping in type::value.
std::once_flag image_mapping_once;

// A wide string (a "%ls" argument) as UTF-8; characters that are no code
// point become '?'.
ustring fromwide(const wchar_t* ws) {
    std::string out;
    // Stops at the terminating zero wide character.
    for (; *ws != 0; ++ws) {
        const uint32_t cp = static_cast<uint32_t>(*ws);
        // Values above 0x10FFFF and the surrogate range 0xD800..0xDFFF are not code points, so
        // each becomes a single '?'.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out += '?';
            continue;
        }
        char buf[8];
        int len = 0;
        // get_char sets len to the number of bytes it wrote into buf, and only those bytes are
        // appended.
        utfhelp::get_char(cp, len, buf);
        out.append(buf, static_cast<size_t>(len));
    }
    return ustring(out);
}

}  // namespace

// ------------------------------------------------------------------ types

tassoc<ustring, int>* output_xml::type::image_mapping = nullptr;
bool output_xml::type::image_mapping_initialized = false;

// Casts to int first so that an out-of-range value yields "unassigned" instead of reading past the
// table.
ustring output_xml::type::image() const {
    const int v = static_cast<int>(ty);
    return ustring(v >= 0 && v < num_types ? type_images[v] : "unassigned");
}

output_xml::type::message_type output_xml::type::value(const ustring& image) {
    // Filled once, by whichever thread asks first.
    std::call_once(image_mapping_once, [] {
        // Every image is entered, including "none" and "end_of_mtype_enum", so value("none")
        // returns none rather than unknown.
        image_mapping = new tassoc<ustring, int>(32, true);
        for (int v = 0; v < num_types; ++v) image_mapping->enter(ustring(type_images[v]), v);
        image_mapping_initialized = true;
    });
    int v = unknown;
    // A name that is not in the map gives unknown.
    if (!image_mapping->lookup(image, v)) return unknown;
    return static_cast<message_type>(v);
}

ustring output_xml::attr::image(int position) const {
    const int v = static_cast<int>(at);
    if (v < 0 || v >= num_attrs) return ustring("unassigned");
    // Only arg carries a position, so "arg" with position 3 gives "arg3". The non-arg getters pass
    // position 0, so arg read through them would be looked up as "arg0".
    if (at == arg) return ustring::sprintf("arg%d", position);
    return ustring(attr_images[v]);
}

// ------------------------------------------------------------ construction

void output_xml::checktype(type given, type::message_type wanted, const char* expr) {
    // Only reports the mismatch; the constructor goes on to build the record type its own
    // signature names.
    debug::verify(given.ty == wanted, expr, __FILE__, __LINE__);
}

output_xml::output_xml(type t, const ustring& process_id, const char* version, const ustring& timezone,
                       const ustring& platform)
    : curr_arg(1), mess(new xml_message(type(type::logheader).image())) {
    checktype(t, type::logheader, "ty == type::logheader");
    enter(attr::process_id, process_id);
    enter(attr::version, ustring(version));
    enter(attr::tz, timezone);
    const ustring cs = encodings::env_locale_cs();
    // The env-locale-cs attribute is left out entirely when the environment's code set is empty.
    if (!cs.isempty()) enter(attr::envlocalecs, cs);
    enter(attr::platform, platform);
}

output_xml::output_xml(type t, const ustring& version, const ustring& encoding, const ustring& lang,
                       const ustring& region)
    : curr_arg(1), mess(new xml_message(type(type::msgheader).image())) {
    checktype(t, type::msgheader, "ty == type::msgheader");
    enter(attr::version, version);
    enter(attr::encoding, encoding);
    enter(attr::language, lang);
    enter(attr::region, region);
}

output_xml::output_xml(type t, int msgid, const ustring& msgtxt)
    : curr_arg(1), mess(new xml_message(type(type::msg).image())) {
    checktype(t, type::msg, "ty == type::msg");
    enter(attr::id, msgid);
    enter(attr::txt, msgtxt);
}

// A framing line records only its id; its arguments are added later by parsefmt.
output_xml::output_xml(type t, int msgid) : curr_arg(1), mess(new xml_message(type(type::log).image())) {
    checktype(t, type::log, "ty == type::log");
    enter(attr::id, msgid);
}

output_xml::output_xml(type t, int msgid, int severity, bigint64 timestamp, int level)
    : curr_arg(1), mess(new xml_message(type(type::log).image())) {
    checktype(t, type::log, "ty == type::log");
    enter(attr::id, msgid);
    enter(attr::sev, severity);
    enter(attr::timestamp, timestamp);
    // Levels of zero or below are not recorded, so a reader cannot tell 0 from an absent level.
    if (level > 0) enter(attr::level, level);
}

output_xml::output_xml(type t) : curr_arg(1), mess(new xml_message(t.image())) {}

output_xml::output_xml(const ustring& text) : curr_arg(1), mess(new xml_message()) {
    // Text of two bytes or fewer is not parsed, which leaves an empty element with no command.
    if (text.bytelength() > 2) mess->parse(text);
}

// -------------------------------------------------------------- attributes

ustring output_xml::argname(int position) { return attr(attr::arg).image(position); }

ustring output_xml::nextname(const attr& a) {
    // The name is taken before the counter moves, so with curr_arg starting at 1 three arg entries
    // become "arg1", "arg2" and "arg3". Entering any other attribute leaves the count unchanged.
    const ustring name = a.image(static_cast<int>(curr_arg));
    if (a.at == attr::arg) ++curr_arg;
    return name;
}

void output_xml::enter(const attr& a, const ustring& value) { mess->enter(nextname(a), value); }
void output_xml::enter(const attr& a, short value) { enter(a, ustring::sprintf("%hd", value)); }
void output_xml::enter(const attr& a, int value) { enter(a, ustring::sprintf("%d", value)); }
void output_xml::enter(const attr& a, long value) { enter(a, ustring::sprintf("%ld", value)); }
void output_xml::enter(const attr& a, unsigned short value) { enter(a, ustring::sprintf("%hu", value)); }
void output_xml::enter(const attr& a, unsigned int value) { enter(a, ustring::sprintf("%u", value)); }
void output_xml::enter(const attr& a, unsigned long value) { enter(a, ustring::sprintf("%lu", value)); }
// "%f" always gives six fractional digits, so 2.5 is stored as "2.500000".
void output_xml::enter(const attr& a, double value) { enter(a, ustring::sprintf("%f", value)); }
void output_xml::enter(const attr& a, double value, int fracdigits) {
    // The precision is passed through "%.*f", so 3.14159 with fracdigits 2 is stored as "3.14".
    enter(a, ustring::sprintf("%.*f", fracdigits, value));
}
void output_xml::enterb(const attr& a, bool value) { enter(a, ustring(value ? "true" : "false")); }

// ----------------------------------------------------------------- getters

output_xml::type output_xml::gettype() const {
    // Without an element the type is unknown; this is also what keeps isvalid from calling through
    // a null mess.
    if (mess.isnull()) return type(type::unknown);
    return type(type::value(mess->getcommand()));
}

// gettype returns unknown when mess is null, so the && stops before mess->valid() is reached.
bool output_xml::isvalid() const { return gettype() != type(type::unknown) && mess->valid(); }

bool output_xml::check_message_type(type::message_type t) const {
    if (mess.isnull()) return false;
    return gettype().ty == t;
}

ustring output_xml::getstring(const attr& a) const { return mess->getstring(a.image(0)); }
int output_xml::getint(const attr& a) const { return mess->getint(a.image(0)); }
unsigned output_xml::getuint(const attr& a) const { return mess->getuint(a.image(0)); }
double output_xml::getdouble(const attr& a) const { return mess->getdouble(a.image(0)); }
bool output_xml::getbool(const attr& a, bool default_value) const { return mess->getbool(a.image(0), default_value); }
// 64-bit values are read from their decimal text instead of going through the element's integer
// getters.
bigint64 output_xml::getbigint(const attr& a) const { return getstring(a).toint64(10); }
bool output_xml::isdefined(const attr& a) const { return mess->defined(a.image(0)); }

ustring output_xml::getstringarg(int position) const { return mess->getstring(argname(position)); }
int output_xml::getintarg(int position) const { return mess->getint(argname(position)); }
unsigned output_xml::getuintarg(int position) const { return mess->getuint(argname(position)); }
double output_xml::getdoublearg(int position) const { return mess->getdouble(argname(position)); }
bool output_xml::getboolarg(int position, bool default_value) const {
    return mess->getbool(argname(position), default_value);
}
// Parses the stored decimal text, in the same way as getbigint.
bigint64 output_xml::getbigintarg(int position) const { return getstringarg(position).toint64(10); }
bool output_xml::isargdefined(int position) const { return mess->defined(argname(position)); }

// ========================================================= the output side
// Members of output that turn formats into records and write them. All run
// under rotate_lock, which also guards processed_msgids.

namespace {

// The length modifier of one conversion.
enum class lenmod { none, hh, h, l, ll, bigl, j, z, t };

bool isflag(char c) { return c != 0 && strchr("-+ #0'", c) != nullptr; }
bool isdigitc(char c) { return c >= '0' && c <= '9'; }

// Arguments that take 64 bits here (LP64): every modifier but none, h, hh.
bool wide_integer(lenmod m) { return m != lenmod::none && m != lenmod::h && m != lenmod::hh; }

}  // namespace

void output::parsefmt(const ustring& msg, int msgid, va_list ap, output_xml& xmllogline,
                      std::vector<output_xmlp>& msg_list) {
    // Message codes are keyed as unsigned in processed_msgids, so a negative code maps to a large
    // key.
    const unsigned id = static_cast<unsigned>(msgid);
    if (!processed_msgids.isdefined(id)) {
        msg_list.push_back(output_xmlp(new output_xml(output_xml::type::msg, msgid, msg)));
        // Code 0 is never remembered, so every call with code 0 queues a fresh msg record.
        if (msgid != 0) processed_msgids.insert(id);
    }
    // An empty format has no conversions, so no argument is read.
    if (msg.isempty()) return;

    const output_xml::attr arg(output_xml::attr::arg);
    va_list args;
    // A copy is walked, so the caller can still use ap afterwards; it is released by va_end at the
    // end of the function.
    va_copy(args, ap);
    const char* p = msg.tostr();
    // Every argument the format consumes is taken in its own type and size,
    // so that a later argument is never read from the wrong slot.
    while ((p = strchr(p, '%')) != nullptr) {
        ++p;
        // "%%" prints a percent sign and takes no argument.
        if (*p == '%') {
            ++p;
            continue;
        }
        while (isflag(*p)) ++p;
        // A '*' width consumes an int argument, which is discarded because the width is not
        // recorded.
        if (*p == '*') {
            (void)va_arg(args, int);
            ++p;
        } else {
            while (isdigitc(*p)) ++p;
        }
        bool hasprec = false;
        long prec = 0;
        if (*p == '.') {
            hasprec = true;
            ++p;
            if (*p == '*') {
                const int v = va_arg(args, int);
                ++p;
                // When the '*' precision is negative, hasprec is cleared and prec stays 0.
                if (v < 0)
                    hasprec = false;  // printf takes a negative precision as none
                else
                    prec = v;
            } else {
                // Digits after the ninth are skipped, so prec never exceeds 999999999 and the 999
                // and 888 markers are still recognised exactly.
                for (int n = 0; isdigitc(*p); ++p, ++n)
                    if (n < 9) prec = prec * 10 + (*p - '0');
            }
        }
        lenmod mod = lenmod::none;
        // Two h's make hh and two l's make ll; L and q both mean long double. On a non-modifier
        // character the loop exits without advancing p, leaving it on the conversion.
        for (bool more = true; more && *p != 0;) {
            switch (*p) {
            case 'h':
                mod = mod == lenmod::h ? lenmod::hh : lenmod::h;
                break;
            case 'l':
                mod = mod == lenmod::l ? lenmod::ll : lenmod::l;
                break;
            case 'L':
            case 'q':
                mod = lenmod::bigl;
                break;
            case 'j':
                mod = lenmod::j;
                break;
            case 'z':
                mod = lenmod::z;
                break;
            case 't':
                mod = lenmod::t;
                break;
            default:
                more = false;
                continue;
            }
            ++p;
        }
        const char conv = *p;
        // A format that ends inside a conversion stops the walk, and no argument is read for it.
        if (conv == 0) break;
        ++p;
        switch (conv) {
        case 'e':
        case 'f':
        case 'g':
        case 'E':
        case 'F':
        case 'G':
        case 'a':
        case 'A': {
            // A long double argument has to be read as long double to keep later arguments
            // aligned; it is then narrowed to double for storage.
            const double v = mod == lenmod::bigl ? static_cast<double>(va_arg(args, long double)) : va_arg(args, double);
            if (hasprec)
                xmllogline.enter(arg, v, static_cast<int>(prec));
            else
                xmllogline.enter(arg, v);
            break;
        }
        case 'd':
        case 'i':
            // Every modifier other than none, h and hh reads a full 64-bit slot, which is stored
            // as long.
            if (wide_integer(mod))
                xmllogline.enter(arg, static_cast<long>(va_arg(args, long long)));
            else
                xmllogline.enter(arg, va_arg(args, int));
            break;
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            // Recorded in signed decimal, as the reading tool expects.
            if (wide_integer(mod))
                xmllogline.enter(arg, static_cast<long>(va_arg(args, unsigned long long)));
            else
                xmllogline.enter(arg, static_cast<int>(va_arg(args, unsigned int)));
            break;
        case 'c':
            if (mod == lenmod::l)
                xmllogline.enter(arg, static_cast<int>(va_arg(args, wint_t)));
            else
                xmllogline.enter(arg, static_cast<int>(static_cast<unsigned char>(va_arg(args, int))));
            break;
        case 'p':
            // A pointer is recorded as its address in unsigned decimal.
            xmllogline.enter(arg, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(va_arg(args, void*))));
            break;
        case 'n':
            (void)va_arg(args, void*);
            break;
        case 's': {
            if (mod == lenmod::l) {
                const wchar_t* ws = va_arg(args, const wchar_t*);
                xmllogline.enter(arg, ws != nullptr ? fromwide(ws) : ustring("(null)"));
                break;
            }
            const char* s = va_arg(args, const char*);
            if (s == nullptr) {
                xmllogline.enter(arg, ustring("(null)"));
            } else if (hasprec && prec == 999) {
                // A nested message: described like a message of its own.
                const char* rest = s;
                const int code = debug::lookuperr(s, &rest, nullptr);
                const ustring text(rest);
                const unsigned c = static_cast<unsigned>(code);
                if (!processed_msgids.isdefined(c)) {
                    msg_list.push_back(output_xmlp(new output_xml(output_xml::type::msg, code, text)));
                    if (code != 0) processed_msgids.insert(c);
                }
                xmllogline.enter(arg, text);
            } else if (hasprec && prec == 888) {
                // A date-time: recorded as its tick count.
                long ticks = -1;
                try {
                    ticks = static_cast<long>(datetime(ustring(s)).tobtime());
                } catch (...) {
                    // Unreadable text keeps the invalid value.
                }
                xmllogline.enter(arg, ticks);
            } else if (hasprec) {
                // printf reads no further than the precision, and neither
                // may we: the text need not be terminated.
                xmllogline.enter(arg, ustring(s, static_cast<int>(strnlen(s, static_cast<size_t>(prec)))));
            } else {
                xmllogline.enter(arg, ustring(s));
            }
            break;
        }
        default:
            // Not a conversion that takes an argument.
            break;
        }
    }
    va_end(args);
}

void output::write_translation_xmls(output_xml& xmllogline, std::vector<output_xmlp>& msg_list) {
    // Without an open log file, the records built by parsefmt are dropped.
    if (logfile == nullptr) return;
    // The msg records go first, so that a reader has each code's wording before the log record
    // that refers to it.
    for (const output_xmlp& rec : msg_list)
        check_write_error(fputs(rec->getmessage()->simage(ustring("\n"), true).tostr(), logfile), log_output_error);
    check_write_error(fputs(xmllogline.getmessage()->simage(ustring("\n"), true).tostr(), logfile),
                      log_output_error);
}

// ------------------------------------------------------ log file record hooks

void output::write_logheader_record() {
    if (logfile == nullptr) return;
    // The build's osname fills the platform attribute.
    const buildinfo build(toolname, 2);
    // The tool name is what fills the process_id attribute of the header.
    output_xml rec(output_xml::type::logheader, toolname, buildinfo::get_version(2).tostr(),
                   datetime::timeZone::pn_tzname, build.osname);
    check_write_error(fputs(rec.getmessage()->simage(ustring("\n"), true).tostr(), logfile), log_output_error);
}

void output::write_line_records(int code, severitycode severity, ubigint64 ticks, int level, const ustring& text,
                                va_list ap) {
    // The unsigned tick count is stored through the signed 64-bit attribute.
    output_xml line(output_xml::type::log, code, static_cast<int>(severity), static_cast<bigint64>(ticks), level);
    std::vector<output_xmlp> msg_list;
    // Queues one msg record for the line's own code if it is new, plus one for each new nested
    // code, and enters the arguments into line.
    parsefmt(text, code, ap, line, msg_list);
    write_translation_xmls(line, msg_list);
}

void output::write_framing_records(int code, const ustring& text, va_list ap) {
    // A framing line carries only its id and arguments; it has no severity, time or level.
    output_xml line(output_xml::type::log, code);
    std::vector<output_xmlp> msg_list;
    parsefmt(text, code, ap, line, msg_list);
    write_translation_xmls(line, msg_list);
}
