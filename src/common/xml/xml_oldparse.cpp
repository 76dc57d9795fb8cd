// The line-oriented XML parser of xml_message: cuts the text into items (one
// tag, or one run of text, per item) and builds the element tree from them.
// It reads what the XML writer produces and texts of the same shape: one
// element per tag, attribute values in double quotes, an element holding
// either text or child elements, no CDATA, no tags inside text. The signed
// session ticket is always read with it.
#include <cstring>
#include <strings.h>

#include "common/log/debug.h"
#include "common/strings/regexpr.h"
#include "common/xml/xml_message.h"

namespace {

const char* const ticketroot = "secure_st_connection";
const char* const plainticket = "session-ticket";

bool tracing() { return (debug::xflag[1] & 0x2000) != 0; }

// Each nesting level is one recursion of parse(): input from a peer that
// nests deeper than this is refused before it can exhaust the stack, as the
// other parser does.
constexpr int maxdepth = 512;

// Elements being read on this thread, and whether the input went too deep;
// once it did, every level gives up without reading further.
thread_local int nesting = 0;
thread_local bool toodeep = false;

class nestscope {
public:
    nestscope() {
        if (nesting++ == 0)
            toodeep = false;
    }
    ~nestscope() { --nesting; }
    nestscope(const nestscope&) = delete;
    nestscope& operator=(const nestscope&) = delete;
};

// Declarations and comments that carry nothing for the tree.
bool isdroppedtag(const char* p, size_t n) {
    static const char* const dropped[] = {"<!DOCTYPE", "<?xml", "<!--"};
    for (const char* d : dropped) {
        size_t dl = strlen(d);
        if (n >= dl && strncasecmp(p, d, dl) == 0)
            return true;
    }
    return false;
}

bool startswith(const ustring& s, const char* prefix) {
    size_t n = strlen(prefix);
    return static_cast<size_t>(s.bytelength()) >= n && memcmp(s.tostr(), prefix, n) == 0;
}

ustring stripall(const ustring& s) {
    return s.strip(ustring::STRIP_BOTH, ' ')
        .strip(ustring::STRIP_BOTH, '\r')
        .strip(ustring::STRIP_BOTH, '\n')
        .strip(ustring::STRIP_BOTH, ' ');
}

}  // namespace

bool xml_message::oldparse(const fileref& f) {
    ustring s;
    f.getdata(s);
    return parse(s);
}

bool xml_message::oldparse(const ustring& s) {
    if (s.isempty())
        return true;
    if (s.bytelength() < 3) {
        expand(s, '\n');
        return false;
    }
    if (parse_ticket)
        ticket = extract_ticket(s);

    stringlist items;
    if (debug::xflag[27] & 0x40) {
        items = break_into_list(s);
    } else {
        try {
            items = fast_break_into_list(s);
        } catch (...) {
            items = break_into_list(s);
        }
    }

    // A text without a single tag holds no element: as with the other
    // parser, that is no error, but the message stays as built and is not
    // marked valid (a nameless element would be written as "< />").
    if (items.size() == 0)
        return true;
    int index = 0;
    isvalid = parse(items, index);
    if (index != items.size())
        debug::msg("xml_message::parse - %d != %d", index, items.size());
    if (!isvalid)
        debug::msg("xml_message::parse not valid");
    return isvalid;
}

void xml_message::push_back_line(stringlist& list, const char* cp, int len) {
    if (cp == nullptr || len < 1 || cp[0] == 0)
        return;
    len = strlennoendws(cp, len);
    if (len > 0)
        list.push_back(ustring(cp, len));
}

stringlist xml_message::fast_break_into_list(const ustring& s) const {
    stringlist list;
    const char* p = s.tostr();
    const char* end = p + s.bytelength();
    while (p < end) {
        while (p < end && isspace(static_cast<unsigned char>(*p)))
            ++p;
        if (p >= end)
            break;
        if (*p == '<') {
            const char* gt = static_cast<const char*>(memchr(p, '>', end - p));
            if (gt == nullptr)
                break;
            size_t n = static_cast<size_t>(gt - p) + 1;
            bool drop = n > 1 && (p[1] == '!' || p[1] == '?') && isdroppedtag(p, n);
            if (!drop)
                push_back_line(list, p, static_cast<int>(n));
            p = gt + 1;
        } else {
            const char* q = p;
            while (q + 1 < end && !(q[0] == '<' && q[1] == '/'))
                ++q;
            if (q + 1 >= end) {
                push_back_line(list, p, static_cast<int>(end - p));
                break;
            }
            push_back_line(list, p, static_cast<int>(q - p));
            p = q;
        }
    }
    return list;
}

stringlist xml_message::break_into_list(const ustring& s) const {
    stringlist list;
    ustring rest = s;
    for (;;) {
        rest = stripall(rest);
        if (rest.isempty())
            break;
        ustring item;
        if (rest.first() == '<') {
            stringlist pieces = rest.cut('>', true);
            ustring piece = pieces[0];
            rest = pieces[1];
            if (piece.bytelength() >= 2 && (piece.tostr()[1] == '?' || piece.tostr()[1] == '!')) {
                debug::msg("xml_message::parse possible header found------\n   %s\n\n***\n", piece.tostr());
                if (isdroppedtag(piece.tostr(), static_cast<size_t>(piece.bytelength())))
                    continue;
            }
            item = piece;
        } else {
            while (!rest.isempty() && (rest.bytelength() <= 4 || !startswith(rest, "</"))) {
                stringlist pieces = rest.cut('<', false);
                item += pieces[0];
                rest = pieces[1];
            }
        }
        list.push_back(item);
    }
    return list;
}

void xml_message::fix_last_arg(stringlist& args) const {
    if (args.size() == 0)
        return;
    ustring last = args.back();
    int n = last.bytelength();
    if (n <= 2 || !last.hasChar('=') || last.last() != '>')
        return;
    const char* s = last.tostr();
    int q = n - 1;
    while (q > 0 && s[q] != '"')
        --q;
    if (q == 0)
        return;
    args[args.size() - 1] = last.substr(0, q + 1);
    args.push_back(last.substr(q + 1));
}

bool xml_message::parse(stringlist& lines, int& index) {
    if (tracing())
        debug::msg("xml_message::parse stringlist len:%d index:%d", lines.size(), index);
    if (lines.size() == 0)
        return true;
    nestscope scope;
    if (toodeep || index < 0 || index >= lines.size())
        return false;
    ustring item = lines[index];
    if (item.isempty() || item.first() != '<')
        return false;

    stringlist args = item.substr(1).split_obey_quotes(' ', true, false);
    fix_last_arg(args);
    if (args.size() == 0 || args[0].isempty() || args[0].first() == '/') {
        debug::msg("unexpected xml syntax: %s", item.tostr());
        return false;
    }

    bool result = true;
    command = args[0].strip(ustring::STRIP_TRAILING, '>');
    bytesize += command.bytelength() + 6;
    if (tracing())
        debug::msg("xml_message::parse Starting command \"%s\"", command.tostr());

    int nargs = args.size();
    for (int i = 1; i < nargs - 1; ++i) {
        ustring arg = args[i];
        if (!arg.hasChar('=')) {
            enterraw(arg, ustring("1"));
            continue;
        }
        stringlist parts = arg.split_obey_quotes('=', false, false);
        if (parts.size() != 2) {
            debug::error("bad argument in expand [%d]=%s (size=%d)", i, arg.tostr(), nargs);
            result = false;
            continue;
        }
        ustring val = parts[1];
        if (val.bytelength() > 1) {
            if (val.first() == '"')
                val = val.strip(ustring::STRIP_LEADING, '"');
            if (!val.isempty() && val.last() == '"')
                val = val.strip(ustring::STRIP_TRAILING, '"');
        }
        // A '"' left inside the value (x='" y="z') would end it when the
        // writer quotes it again and start a new attribute: store it escaped.
        if (val.hasChar('"'))
            val = val.replace('"', ustring("&quot;"));
        enterraw(parts[0], val);
    }

    ++index;
    ustring endmarker = ustring("/") + command;
    if (nargs > 1) {
        const ustring& last = args[nargs - 1];
        if (last.equal(ustring("/>")) || last.substr(0, endmarker.bytelength()).equal(endmarker)) {
            if (tracing())
                debug::msg("xml_message::parse Done with \"%s\"", command.tostr());
            return result;
        }
    }

    if (tracing())
        debug::msg("xml_message::parse command \"%s\" has children", command.tostr());
    for (;;) {
        if (index >= lines.size())
            return false;
        bool hadtext = false;
        while (index < lines.size() && lines[index].first() != '<') {
            const ustring& text = lines[index];
            if (value.isnull())
                value.initlist(text.bytelength(), true);
            value.append(text);
            hadtext = true;
            ++index;
        }
        if (index >= lines.size())
            return false;
        if (hadtext && tracing())
            debug::msg("xml_message::parse command \"%s\" has value", command.tostr());

        const ustring& next = lines[index];
        if (next.substr(1, endmarker.bytelength()) == endmarker) {
            ++index;
            break;
        }
        if (tracing())
            debug::msg("Parsing children - %s != %s", endmarker.tostr(), next.tostr());
        if (nesting >= maxdepth) {
            debug::msg("xml_message::parse elements nested too deeply at %s", next.tostr());
            toodeep = true;
            result = false;
            break;
        }
        xml_message* child = new xml_message();
        int before = index;
        child->isvalid = child->parse(lines, index);
        children.push_back(xml_messagep(child));
        if (index == before) {
            result = false;
            break;
        }
    }
    return result;
}

ustring xml_message::extract_ticket(const ustring& ogstr) {
    if (ogstr.isempty())
        return ustring();
    if (!(debug::xflag[31] & 0x80)) {
        // The writer puts every element on a line of its own, so '.' must
        // also match line ends.
        RegExpr re(ustring("(<") + ticketroot + ".*</" + ticketroot + ">)", QZT_REG_DOTALL);
        if (re.is_valid() && re.is_match(ogstr, 0)) {
            ustring found = re[0];
            if (tracing())
                debug::msg("xml_message::extract_ticket found ticket='%s'", found.tostr());
            return found;
        }
    }
    stringlist pieces = ogstr.split('<', false, false);
    size_t keylen = strlen(plainticket);
    for (int i = 0; i < pieces.size(); ++i) {
        const ustring& piece = pieces[i];
        if (tracing())
            debug::msg("xml_message::extract_ticket findit[%d]:%s", i, piece.tostr());
        if (static_cast<size_t>(piece.bytelength()) > keylen && piece.substr(0, keylen) == ustring(plainticket)) {
            if (tracing())
                debug::msg("xml_message::extract_ticket found ticket [%d]:%s", i, piece.tostr());
            return ustring("<") + piece;
        }
    }
    return ustring();
}
