/*
 * Turns command-line words, flag files, text, strings and XML elements into settings on a table of
 * option objects, then prints help, usage and option dumps from that table. Every word goes
 * through parse(), which sorts it into a long option "--name[=value]", a cluster of one-letter
 * options "-abc", a value owed to a pending letter, or a plain argument. set() and set_char() then
 * find the option, and setval() stores the value, echoes it into parsed_flags and, for "flagfile",
 * reads the named file back through parse(). Calls share args, parsed_flags, singleflags (letters
 * waiting for a value), parse_stack (the file nesting, used as an error prefix) and errorcount;
 * the constructor must run first, entering the built-in options.
 */
#include "common/app/uflags.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <set>
#include <strings.h>

#include "common/files/fileref.h"
#include "common/log/debug.h"
#include "common/log/exitcodes.h"
#include "common/log/output.h"
#include "common/xml/xml_message.h"

namespace {

// parsefile pushes before it checks, so an eleventh nested file is refused; the error text there
// spells out the same limit and must change with it.
constexpr int max_flagfile_depth = 10;
// printusage starts a new line before an option that would carry the current line past this many
// characters.
constexpr size_t usage_width = 75;

// Used by error() when exit_on_error is set and by printhelp/printusage when exit_on_help is set.
void endprocess(int status) {
    fflush(stdout);
    fflush(stderr);
    exit(status);
}

// The name of a "--name" word with its option-set suffix ":N" cut off.
ustring cutsetnumber(const ustring& name, int& setnumber) {
    setnumber = 0;
    const int n = name.bytelength();
    const char* s = name.tostr();
    // Only one digit after the colon is cut: "depth:2" gives "depth" with set 2, while "depth:12"
    // and ":2" stay whole with set 0.
    if (n > 2 && s[n - 2] == ':' && s[n - 1] >= '0' && s[n - 1] <= '9') {
        setnumber = s[n - 1] - '0';
        return name.substr(0, static_cast<size_t>(n - 2));
    }
    return name;
}

// A value as given, with its surrounding quotes taken off.
ustring unquote(const ustring& value) {
    // A value starting with two double quotes gives an empty string; otherwise the quote character
    // of the first byte is stripped from both ends, as in "\"abc\"" to abc.
    if (value.first() == '"') {
        if (value.tostr()[1] == '"') return ustring();
        return value.strip(ustring::STRIP_BOTH, '"');
    }
    if (value.first() == '\'') return value.strip(ustring::STRIP_BOTH, '\'');
    return value;
}

}  // namespace

// ---- construction ----------------------------------------------------------
uflags::uflags() {
    // enter_alias also appends each alias to the option's alias text, which argusage shows in
    // help.
    baseflag* h = new boolflag(help, "help", "Print this message.", 0, false);
    enter(h, ustring());
    enter_alias(h, ustring("he"));
    enter_alias(h, ustring("hel"));
    enter(new boolflag(helpxml, "helpxml", "Print this message in XML.", 13, false), ustring());
    enter(new boolflag(helpextended, "helpx", "Print help including extended flags.", 13, false), ustring());
    enter(new boolflag(usage, "usage", "Print a list of available flags. Flag descriptions are not included.", 0,
                       false),
          ustring());
    enter(new stringflag(memman, "memman", "Memory debugging mode.", 13, ustring()), ustring());
    enter(new levelflag(showdebug, "uflagsdebug", "Debug flag parsing.", 20, 0), ustring());
    // The "FILE" units make help show "--flagfile=FILE"; setting this option makes setval read the
    // file.
    baseflag* ff = new pathflag(flagfile, "flagfile", "Specify a file that contains a list of options.", 2, ustring());
    ff->units = ustring("FILE");
    enter(ff, ustring());
    enter(new stringflag(memmantrigger, "memmantrigger", "Extra memory debugging mode.", 13, ustring()), ustring());
    // Read after the options are entered; a nonzero value turns trace() output on.
    readenv_x(showdebug, ustring("UFLAGS_DEBUG"));
}

uflags::~uflags() = default;

// ---- registration ----------------------------------------------------------
void uflags::enter(baseflag* option, const ustring& envname) {
    baseflagp existing;
    // A duplicate name is only reported on stderr; the new option is still entered.
    if (table.find(option->name, existing)) fprintf(stderr, "ERROR: Found duplicate flag '%s'\n", option->name.tostr());
    table.enter(option->name, baseflagp(option), false);
    // Every call in the constructor passes an empty environment name.
    option->readenv(envname, *this);
}

void uflags::enter_alias(baseflag* option, const ustring& alias) {
    table.enter(alias, baseflagp(option), true);
    // A one-letter alias is shown as ", -x", a longer one as ", --name", added after whatever
    // alias text the option already has.
    option->alias = ustring::sprintf("%s, %s%s", option->alias.tostr(), alias.bytelength() == 1 ? "-" : "--",
                                     alias.tostr());
}

bool uflags::remove(const ustring& name) { return table.remove(name) > 0; }

baseflag* uflags::lookup(const ustring& name, int& matchcount) const {
    matchcount = 0;
    // An empty name never reaches the table, so it reports no match rather than a match on every
    // option.
    if (name.isempty()) return nullptr;
    return table.lookup(name, matchcount).getimpl();
}

bool uflags::isexplicit(const ustring& name) const {
    int count = 0;
    const baseflag* f = lookup(name, count);
    // True only when the name resolves to exactly one option and setval has marked it.
    return count == 1 && f != nullptr && f->setexplicitly;
}

// ---- parsing ---------------------------------------------------------------
bool uflags::parse(int argc, const char* const* argv, const ustring& lookfor) {
    // Every later word is parsed with push_unknown set, so plain words land in args; the result is
    // always true and failures show only in errorcount.
    if (argc > 0 && argv != nullptr && argv[0] != nullptr) progname = ustring(argv[0]);
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr) parse(ustring(argv[i]), lookfor, true);
    }
    // Field-engineering options are listed only with the extended help.
    if (helpextended) {
        show_helplevel = 19;
        if (plenoronly) show_helplevel = 29;
    }
    // Usage, then help or XML help, then extended help are printed in that order; with
    // exit_on_help the first one printed ends the process. Each flag is true again afterwards, so
    // callers still see that it was given.
    if (usage) {
        usage = false;
        printusage();
        usage = true;
    }
    if (help || helpxml) {
        help = false;
        printhelp(helpxml);
        help = true;
    }
    if (helpextended) {
        helpextended = false;
        printhelp(false);
        helpextended = true;
    }
    // arg mirrors the first plain argument gathered so far.
    if (args.size() > 0) arg = args[0];
    return true;
}

bool uflags::parse(const ustring& iflag, const ustring& lookfor, bool push_unknown_on_args) {
    const char* w = iflag.tostr();
    // A word starting with '#' is a comment and counts as handled.
    if (w[0] == '#') return true;

    if (w[0] == '-' && w[1] == '-') {
        const char* cursor = w + 2;
        // A "--[tool,...]name" word applies only to the tools its bracket selects; a skipped word
        // is kept in ignored_flags in the main pass only. When selected, check_tool has moved
        // cursor past ']' and the rest parses as usual.
        if (*cursor == '[' && !check_tool(cursor, ustring())) {
            if (lookfor.isempty()) ignored_flags.push_back(ustring(w + 2));
            return false;
        }
        const ustring text(cursor);
        const int eq = text.find(0, '=');
        // Without '=' the option gets an empty value, as for a switch; cmd_flag_name keeps each
        // typed name for the dump in parsefile.
        if (eq < 0) {
            cmd_flag_name.push_back(text);
            return set(text, ustring(), lookfor);
        }
        const ustring name = text.substr(0, static_cast<size_t>(eq));
        ustring value(text.tostr() + eq + 1);
        cmd_flag_name.push_back(name);
        // Only the "label" value is passed through fromathexat with '@'.
        if (name == ustring("label")) value = xml_message::fromathexat(value, '@');
        return set(name, value, lookfor);
    }

    if (w[0] == '-') {
        // Letters are set in turn. A letter followed by a space takes the rest of the word as its
        // value ("-o out" as one word, as a flag-file line gives). A letter that needs an argument
        // is queued in singleflags, the letters after it are ignored, and the next plain word
        // becomes its value. False means no letter is waiting for a value.
        for (const char* p = w + 1; *p != 0; ++p) {
            cmd_flag_name.push_back(ustring(p, 1));
            if (p[1] == ' ') return set_char(*p, ustring(p + 2), lookfor);
            if (set_char(*p, ustring(), lookfor)) {
                singleflags.push_back(*p);
                return true;
            }
        }
        return false;
    }

    ustring word = iflag;
    // Plain words go through fromathexat unless bit 0x800 of debug::xflag[15] is set.
    if ((debug::xflag[15] & 0x800) == 0) word = xml_message::fromathexat(word, '@');
    // Waiting letters take plain words first in, first out.
    if (!singleflags.empty()) {
        const char letter = singleflags.front();
        singleflags.pop_front();
        return set_char(letter, word, lookfor);
    }
    // Only the main pass adds plain words to args; each is appended quoted to parsed_flags.
    if (push_unknown_on_args && lookfor.isempty()) {
        args.push_back(word);
        if (!parsed_flags.isempty()) parsed_flags += ustring(" ");
        parsed_flags += word.quote();
        return true;
    }
    return false;
}

bool uflags::set(const ustring& rawname, const ustring& value, const ustring& lookfor) {
    int setnumber = 0;
    const ustring name = cutsetnumber(rawname, setnumber);
    int count = 0;
    baseflag* f = lookup(name, count);
    if (f == nullptr) {
        // With lookfor given, errors stay silent and every other option is skipped as handled,
        // without echo.
        if (lookfor.isempty()) error(ustring::sprintf("Invalid flag: \"--%s\"", name.tostr()));
        return false;
    }
    if (count > 1) {
        if (lookfor.isempty()) error(ustring::sprintf("Flag is ambiguous: \"--%s\"", name.tostr()));
        return false;
    }
    if (!lookfor.isempty() && !(lookfor == f->name)) return true;
    // Only words whose ":N" suffix equals index apply; an unsuffixed name has set 0, so with index
    // 2 "--x:2=5" applies and "--x=5" is skipped.
    if (setnumber != index) return true;
    return setval(f, value, lookfor.isempty(), 0);
}

bool uflags::set_char(char name_abbrev, const ustring& value, const ustring& lookfor) {
    // The table is case-sensitive, so a letter names at most one option.
    baseflagp f;
    if (!table.find(ustring(&name_abbrev, 1), f)) {
        if (lookfor.isempty()) error(ustring::sprintf("Invalid flag: '-%c'", name_abbrev));
        return false;
    }
    // For other letters in a lookfor pass the needs_arg result still tells parse whether the next
    // word belongs to this letter.
    if (!lookfor.isempty() && !(lookfor == f->name)) return f->needs_arg();
    return setval(f.getimpl(), value, lookfor.isempty(), name_abbrev);
}

bool uflags::setval(baseflag* option, const ustring& given, bool updateflags, char charabbrev) {
    // Hold the option: its own setting (a flag file) may replace it in the table.
    const baseflagp keep(option);
    const ustring value = unquote(given);
    // setexplicitly is raised before set, and flags records names in the order they were set,
    // repeats included.
    option->setexplicitly = true;
    option->set(value.tostr(), *this);
    flags.push_back(option->name);

    // The echo is "-x value" for a letter or "--name=value" for a long option, quoted, with the
    // option's own image instead when forceimage asks for it; "--depth=3" adds ` --depth=` and the
    // quoted 3 after earlier text.
    if (updateflags) {
        std::string echo;
        if (!parsed_flags.isempty()) echo += " ";
        if (charabbrev != 0) {
            echo += '-';
            echo += charabbrev;
        } else {
            echo += "--";
            echo += option->name.tostr();
        }
        if (!value.isempty()) {
            echo += charabbrev != 0 ? " " : "=";
            // The echo reaches the debug file: a secret given as text stays out of it.
            if (mask_echo)
                echo += "*****";
            else
                echo += (option->forceimage() ? option->image() : value).quote().tostr();
        }
        parsed_flags += ustring(echo);
    }

    if (option->name == ustring("flagfile")) {
        // The file read is the option's image after its own set, while the error names the value
        // as given; nested files deepen parse_stack.
        const ustring file = option->image();
        trace("flags:          setval parsing \"%s\"\n", file.tostr());
        // error() counts the failure; it is one error, counted once.
        if (!parsefile(file)) error(ustring::sprintf("Error occurred reading flagfile \"%s\".", value.tostr()));
        trace("flags: DONE    parsing \"%s\"\n", file.tostr());
    }
    // For a letter the result tells parse whether the next word is its value.
    return charabbrev != 0 ? option->needs_arg() : true;
}

bool uflags::check_tool(const char*& cursor, const ustring& toolname) {
    // A cursor not at '[' selects without moving. Entries are comma-separated and "!name" selects
    // when the tool differs; any selecting entry wins. For tool b, "[a,!b]" selects nothing and
    // "[a,!c]" selects; "[]" never selects. The cursor is left after ']'.
    if (*cursor != '[') return true;
    ++cursor;
    ustring tool = toolname;
    // An empty tool name falls back to the name Out reports.
    if (tool.isempty() && Out != nullptr) tool = Out->get_toolname();
    trace("flags:    found toolname:%s.\n", tool.tostr());
    bool selected = false;
    while (*cursor != 0 && *cursor != ']') {
        const char* start = cursor;
        while (*cursor != 0 && *cursor != ',' && *cursor != ']') ++cursor;
        ustring name(start, static_cast<int>(cursor - start));
        const bool reverse = name.first() == '!';
        if (reverse) name = ustring(start + 1, static_cast<int>(cursor - start - 1));
        trace("flags:    name:%s reverse:%d\n", name.tostr(), reverse ? 1 : 0);
        const bool same = name == tool;
        if (reverse ? !same : same) selected = true;
        if (*cursor == ',') ++cursor;
    }
    if (*cursor == ']') ++cursor;
    trace("flags:    useflag:%d\n", selected ? 1 : 0);
    return selected;
}

stringlist uflags::get_ignored_flags(const ustring& toolname) {
    // "tool_none" returns every ignored word; any other name keeps only the words its bracket
    // selects.
    if (toolname == ustring("tool_none")) return ignored_flags;
    stringlist res;
    for (int i = 0; i < ignored_flags.size(); ++i) {
        const ustring word = ignored_flags[static_cast<size_t>(i)];
        const char* cursor = word.tostr();
        if (check_tool(cursor, toolname)) res.push_back(word);
    }
    return res;
}

bool uflags::parsefile(const ustring& name) {
    debug::msg("Looking for flag file \"%s\"", name.tostr());
    FILE* f = fopen(name.tostr(), "r");
    if (f == nullptr) {
        trace("flags: parsing file '%s' -- OPEN FAILED\n", name.tostr());
        return false;
    }
    if (Out != nullptr) Out->msg(::output::SEV_INFO, 2, "Reading %s", name.tostr());
    trace("flags: parsing file '%s'\n", name.tostr());
    parse_stack.push_back(ustring::sprintf("[%s] ", name.tostr()));
    // On overflow the entry just pushed is popped and the file closed, so parse_stack stays
    // balanced.
    if (parse_stack.size() > max_flagfile_depth) {
        error(ustring("Flag files nested more than 10 deep"));
        parse_stack.pop_back();
        fclose(f);
        return false;
    }
    std::string dump;
    int lineno = 0;
    for (;;) {
        ustring line = ustring::getline(f, true);
        // Reading stops at the first line getline returns empty.
        if (line.isempty()) break;
        ++lineno;
        // A UTF-8 byte order mark at the start of the first line is dropped.
        if (lineno == 1 && strncmp(line.tostr(), "\xef\xbb\xbf", 3) == 0) line = ustring(line.tostr() + 3);
        // Cleared per line, so the dump lists each line's options with their resulting images and
        // line number; ambiguous or unknown names are left out.
        cmd_flag_name.clear();
        parse(line, ustring(), true);
        for (int i = 0; i < cmd_flag_name.size(); ++i) {
            const ustring typed = cmd_flag_name[static_cast<size_t>(i)];
            int count = 0;
            const baseflag* opt = lookup(typed, count);
            if (opt == nullptr || count != 1) continue;
            dump += ustring::sprintf(".cmd flag [%d]: %s%s=%s\n", lineno, typed.bytelength() < 2 ? "-" : "--",
                                     typed.tostr(), opt->image().tostr())
                        .tostr();
        }
    }
    debug::msg("uflags::parsefile  Printing flags from %s:\n%s", name.tostr(), dump.c_str());
    if (args.size() > 0) arg = args[0];
    fclose(f);
    parse_stack.pop_back();
    return true;
}

// The whole content is split on newlines and each line parsed as a word; a null file gives false.
bool uflags::parsefileref(const fileref& data) {
    trace("flags: parsing fileref\n");
    if (data.isnull()) return false;
    ustring text;
    data.getslice(0, data.size(), text);
    const stringlist words = text.split('\n', false, false);
    for (int i = 0; i < words.size(); ++i) parse(words[static_cast<size_t>(i)], ustring(), true);
    if (args.size() > 0) arg = args[0];
    return true;
}

// Quotes are obeyed, so a quoted value containing the separator stays one word; empty text gives
// false.
bool uflags::parsestring(const ustring& text, char separator) {
    trace("flags: parsing string '%s'\n", text.tostr());
    if (text.isempty()) return false;
    const stringlist words = text.split_obey_quotes(separator, false, false);
    for (int i = 0; i < words.size(); ++i) parse(words[static_cast<size_t>(i)], ustring(), true);
    if (args.size() > 0) arg = args[0];
    return true;
}

bool uflags::parsesinglestring(const ustring& word, const ustring& lookfor, bool push_unknown_on_args) {
    return parse(word, lookfor, push_unknown_on_args);
}

// Every "&...;" replaced by the character it stands for; an "&" without a
// later ";" stays as it is.
ustring uflags::decodeentities(const ustring& text) {
    const char* s = text.tostr();
    if (strchr(s, '&') == nullptr) return text;
    std::string res;
    while (*s != 0) {
        // "a&amp;b" becomes "a", then convert_fromentity of "&amp;", then "b".
        const char* semi = *s == '&' ? strchr(s, ';') : nullptr;
        if (semi == nullptr) {
            res += *s++;
            continue;
        }
        res += xml_message::convert_fromentity(ustring(s, static_cast<int>(semi - s + 1))).tostr();
        s = semi + 1;
    }
    return ustring(res);
}

namespace {

// The one place where option files are read as XML.
xml_messagep readxmloptions(const ustring& name) { return xml_message::read_xmlfile(name, ustring()); }

}  // namespace

bool uflags::parsexml(const xml_messagev& elements) {
    trace("flags: parsing xml string '\n");
    for (size_t i = 0; i < elements.size(); ++i) {
        const xml_messagep& e = elements[i];
        if (e.isnull()) continue;
        // Each element must be a "flag" command, in any case; one without "name" is printed and
        // skipped.
        debug::verify(strcasecmp(e->getcommand().tostr(), "flag") == 0, "flags[i]->getcommand() == \"flag\"",
                      __FILE__, __LINE__);
        if (!e->defined(ustring("name"))) {
            printf("Error in flags %s\n", e->simage(ustring("\n"), false).tostr());
            continue;
        }
        ustring word = decodeentities(e->getrawstring(ustring("name")));
        // A name longer than one character without a leading '-' gets "--", so name "depth" with
        // value "3" is parsed as "--depth=3".
        if (word.bytelength() > 1 && word.first() != '-') word = ustring("--") + word;
        if (e->defined(ustring("value")))
            word = ustring::sprintf("%s=%s", word.tostr(), decodeentities(e->getrawstring(ustring("value"))).tostr());
        parse(word, ustring(), true);
    }
    trace("parsexml done");
    return true;
}

bool uflags::parsexmlfile(const ustring& name) {
    trace("flags: parsing xml file %s\n", name.tostr());
    const xml_messagep doc = readxmloptions(name);
    // A missing file and an invalid document both give false before any option is touched.
    if (doc.isnull()) {
        trace("flags:  file not file %s\n", name.tostr());
        return false;
    }
    if (!doc->valid()) {
        trace("flags:  mess not valid %s\n", name.tostr());
        return false;
    }
    return parsexml(doc->children);
}

// ---- reporting ---------------------------------------------------------------
void uflags::output(const ustring& text) {
    fputs(text.tostr(), stdout);
    fputc('\n', stdout);
}

void uflags::error(const ustring& text) {
    // The prefix joins the file nesting, as "[a.flags] [b.flags] ", so errors show which flag file
    // they came from.
    const ustring prefix = parse_stack.size() > 0 ? parse_stack.image(' ', static_cast<size_t>(parse_stack.size()))
                                                   : ustring();
    // Bit 0x200 of debug::xflag[10] turns errors into warnings, which are neither counted nor able
    // to end the process.
    const bool warning = (debug::xflag[10] & 0x200) != 0;
    printf("%s: %s%s\n", warning ? "Warning" : "Error", prefix.tostr(), text.tostr());
    fflush(stdout);
    if (Out != nullptr) {
        Out->msg(warning ? ::output::SEV_WARN : ::output::SEV_ERR, "<5062>%s%s", prefix.tostr(), text.tostr());
    } else {
        fprintf(stderr, "%s%s\n", prefix.tostr(), text.tostr());
    }
    if (warning) return;
    ++errorcount;
    if (exit_on_error) endprocess(EXIT_BAD_FLAGS);
}

void uflags::listed(std::vector<baseflagp>& res, bool all) const {
    std::vector<baseflagp> every;
    table.getvalues(every, false);
    for (const baseflagp& f : every) {
        // With all set every option is taken; otherwise a show_helplevel of 0 takes all, and any
        // other value drops options above it.
        if (all || show_helplevel == 0 || f->helplevel <= show_helplevel) res.push_back(f);
    }
}

ustring uflags::argusage(const baseflag* option) const {
    // For example "--flagfile=FILE" followed by the option's alias text.
    ustring u = ustring::sprintf("--%s", option->name.tostr());
    if (!option->units.isempty()) u += ustring::sprintf("=%s", option->units.tostr());
    u += option->alias;
    return u;
}

void uflags::printhelp(bool xml) {
    if (xml) {
        // The XML help is the xmlhelp() tree; plain help is the usage line, header, one row per
        // listed option in 25 and 40 wide columns with its default image, and footer.
        output(xmlhelp()->simage(ustring("\n"), true));
    } else {
        output(!help_usage.isempty() ? help_usage : ustring::sprintf("Usage: %s [OPTION...]", progname.tostr()));
        output(ustring());
        helpheader();
        output(ustring());
        std::vector<baseflagp> opts;
        listed(opts, false);
        for (const baseflagp& f : opts) {
            output(ustring::sprintf("%-25s %-40s %s", argusage(f.getimpl()).tostr(), f->desc.tostr(),
                                    f->dfltimage().tostr()));
        }
        output(ustring());
        helpfooter();
    }
    // Help ends the process with EXIT_BAD_FLAGS, while printusage ends it with EXIT_OK.
    if (exit_on_help) endprocess(EXIT_BAD_FLAGS);
}

void uflags::printusage() {
    std::string line = ustring::sprintf("Usage: %s", progname.tostr()).tostr();
    std::vector<baseflagp> opts;
    listed(opts, false);
    std::set<const baseflag*> seen;
    for (const baseflagp& f : opts) {
        // Only the first entry for each option object is printed.
        if (!seen.insert(f.getimpl()).second) continue;
        const ustring u = argusage(f.getimpl());
        // The added blank and brackets do not count, so a line may reach 78.
        if (line.size() + static_cast<size_t>(u.bytelength()) > usage_width) {
            output(ustring(line));
            line = "  ";
        }
        line += " [";
        line += u.tostr();
        line += "]";
    }
    output(ustring(line));
    if (exit_on_help) endprocess(EXIT_OK);
}

xml_messagep uflags::xmlhelp() { return printflags_xml(ustring("directives"), true); }

// dftlimg picks the default image or the current one for "value"; an empty default image leaves
// "value" out, and order counts from 1.
xml_messagep uflags::printflags_xml(const ustring& rootname, bool dftlimg) {
    xml_messagep root(new xml_message(rootname));
    std::vector<baseflagp> opts;
    listed(opts, true);
    int order = 0;
    for (const baseflagp& f : opts) {
        xml_messagep e(new xml_message(ustring("flag")));
        e->enter(ustring("name"), f->name);
        e->enter(ustring("id"), f->name);
        e->enter(ustring("type"), f->typeimage());
        const ustring dflt = f->dfltimage();
        if (!dflt.isempty()) e->enter(ustring("value"), dftlimg ? dflt : f->image());
        e->enter(ustring("desc"), f->desc);
        e->enter(ustring("order"), ustring::sprintf("%d", ++order));
        root->children.push_back(e);
    }
    return root;
}

xml_messagep uflags::printflags_plugin_xml(const ustring& rootname, int pidnum, bool onlyexplicit) {
    xml_messagep root(new xml_message(rootname));
    std::vector<baseflagp> opts;
    listed(opts, true);
    for (const baseflagp& f : opts) {
        // onlyexplicit keeps just the options setval has marked.
        if (onlyexplicit && !f->setexplicitly) continue;
        xml_messagep e(new xml_message(ustring("flag")));
        e->enter(ustring("name"), f->name);
        e->enter(ustring("value"), f->image());
        e->enter(ustring("pidnum"), ustring::sprintf("%d", pidnum));
        root->children.push_back(e);
    }
    return root;
}

void uflags::printflags(fileref& data) const {
    // A null fileref is made a list first; options with an empty default image are not written.
    if (data.isnull()) data.initlist(0, false);
    std::vector<baseflagp> opts;
    listed(opts, true);
    for (const baseflagp& f : opts) {
        if (f->dfltimage().isempty()) continue;
        data.append(ustring::sprintf("--%s=%s\n", f->name.tostr(), f->image().tostr()));
    }
}

ustring uflags::commandline() const {
    return ustring::sprintf("%s %s", progname.tostr(), parsed_flags.tostr());
}

// ---- environment ---------------------------------------------------------------
void uflags::readenv_x(int& target, const ustring& envname) {
    const char* v = getenv(envname.tostr());
    // An unset variable sets 0, as does text atoi cannot read.
    target = v != nullptr ? atoi(v) : 0;
}

void uflags::readenv_x(ustring& target, const ustring& envname) {
    const char* v = getenv(envname.tostr());
    // Unlike the int form, an unset or empty variable leaves target as it was.
    if (v != nullptr && *v != 0) target = ustring(v);
}

void uflags::trace(const char* fmt, ...) const {
    // Prints to stdout only while showdebug is nonzero.
    if (showdebug == 0) return;
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}
