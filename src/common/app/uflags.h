// The option registry and command-line parser: the base class of every
// option set of the system. It owns the table of option objects
// (baseflag.h) by name and alias, parses command words into them, reports
// option errors in one fixed form, keeps the bare arguments and an echo of
// what was parsed, and registers the built-in options (help, usage, flag
// files, memory debugging, parser tracing).
//
// Option words:
//   --name / --name=value     long form; a unique prefix of a name will do
//   --name:3=value            applies only in option set 3 (see setindex)
//   --[tool,!tool]name=value  applies only in the listed tools; others keep
//                             the word in ignored_flags
//   -abc / -x value           one-letter aliases; a letter that takes a
//                             value takes the next bare word
//   #...                      comment
//   anything else             a bare argument ("@hex@" stands for its bytes)
//
// Parsing only adds: flags, arguments, ignored words and the echo
// accumulate over every parse of the object's life. Bad words go through
// error(), which by default prints one line and ends the process with exit
// status 152.
//
// Option sets are globals built during static initialisation; the
// registry relies on no other file's namespace-scope objects.
//
// Threads: not thread-safe and takes no lock; one thread parses at a time,
// other threads only read the bound variables.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "common/app/baseflag.h"
#include "common/containers/sortassoc.h"
#include "common/memory/ortle.h"
#include "common/memory/safepool.h"
#include "common/strings/stringlist.h"
#include "common/strings/ustring.h"

class fileref;
class xml_messagep;

typedef ortle::vector<xml_messagep> xml_messagev;

class uflags {
public:
    // ---- construction ----
    // Registers the built-in options, then reads the parser trace level
    // from UFLAGS_DEBUG.
    uflags();
    // Releases the table's references, which frees the options.
    virtual ~uflags();
    uflags(const uflags&) = delete;
    uflags& operator=(const uflags&) = delete;

    // ---- registration ----
    // Enters the option under its name, taking one reference, then applies
    // the environment variable envname (when not empty). A name entered
    // before is reported on stderr and replaced.
    virtual void enter(baseflag* option, const ustring& envname);
    // Enters the option under an alias too and extends its alias text.
    void enter_alias(baseflag* option, const ustring& alias);
    // Removes the entry of exactly that name; true when there was one.
    bool remove(const ustring& name);
    // Whether the name resolves to exactly one option and that option was
    // set from text.
    bool isexplicit(const ustring& name) const;
    void setindex(int i) { index = i; }

    // ---- parsing ----
    // The command line: argv[0] is the program name; every later word is
    // parsed. Then the help options are acted on. lookfor: empty for normal
    // parsing, or the one option to pick out (everything else is skipped
    // silently).
    virtual bool parse(int argc, const char* const* argv, const ustring& lookfor);
    // One word. push_unknown_on_args: bare words become arguments.
    bool parse(const ustring& iflag, const ustring& lookfor, bool push_unknown_on_args);
    // Sets the option that name (possibly a prefix, possibly with ":N")
    // resolves to.
    bool set(const ustring& name, const ustring& value, const ustring& lookfor);
    // Sets the option of a one-letter name. With a value-taking option the
    // result is true (the caller then awaits its value).
    bool set_char(char name_abbrev, const ustring& value, const ustring& lookfor);
    // Stores value into option (quotes removed), marks it set from text,
    // records it in flags and, with updateflags, in the echo. charabbrev:
    // the letter it was given by, or 0.
    bool setval(baseflag* option, const ustring& value, bool updateflags, char charabbrev);
    // Reads a tool list "[a,!b]" at cursor and moves past it: true when the
    // list selects toolname (the running tool's name when empty) or when
    // there is no list.
    bool check_tool(const char*& cursor, const ustring& toolname);
    // The option words meant for other programs: all of them for
    // "tool_none", else those whose tool list selects toolname.
    stringlist get_ignored_flags(const ustring& toolname);
    // Reads a flag file: one option word per line, "#" comments; files
    // nest through the option "flagfile", at most 10 deep. False when the
    // file cannot be opened or is nested too deeply.
    virtual bool parsefile(const ustring& name);
    // The text held in data, one word per line as it stands (no trimming or
    // comment stripping). False when the handle holds no container.
    virtual bool parsefileref(const fileref& data);
    // The text split at separator outside quotes, one word per piece. False
    // for an empty text.
    virtual bool parsestring(const ustring& text, char separator);
    // One word with the given lookfor; the parser's result.
    virtual bool parsesinglestring(const ustring& word, const ustring& lookfor, bool push_unknown_on_args);
    // Elements <flag name="..." value="..."/>: each becomes the word
    // "--name=value" (a one-byte name stays a bare word, an argument), with
    // XML character references decoded. An element without a name is only
    // printed. Always true.
    virtual bool parsexml(const xml_messagev& elements);
    // Every "&...;" replaced by the character it stands for; an "&" without
    // a later ";" stays as it is.
    static ustring decodeentities(const ustring& text);
    // An XML file whose root holds such elements. False when the file
    // cannot be read or is not valid XML.
    virtual bool parsexmlfile(const ustring& name);

    // ---- reporting ----
    // Writes text and a line end on stdout.
    virtual void output(const ustring& text);
    // Reports an option error (a warning when trace word 10 has bit 0x200):
    // on stdout, then through the message output; an error is counted and,
    // with exit_on_error, ends the process with status 152.
    virtual void error(const ustring& text);
    // Printed around the option lines of help; nothing here.
    virtual void helpheader() {}
    virtual void helpfooter() {}
    // The help text, or with xml the XML description; ends the process
    // with 152 when exit_on_help is set.
    virtual void printhelp(bool xml);
    // The usage summary; ends the process with 0 when exit_on_help is set.
    virtual void printusage();
    // "--name=UNITS" and the alias text.
    ustring argusage(const baseflag* option) const;
    // The XML description of every option, under the root "directives".
    xml_messagep xmlhelp();
    xml_messagep printflags_xml(const ustring& rootname, bool dftlimg);
    // The options' values as work-order option elements (name, image()
    // with secrets masked, pidnum); with onlyexplicit only those set from
    // text.
    xml_messagep printflags_plugin_xml(const ustring& rootname, int pidnum, bool onlyexplicit);
    // Appends "--name=image\n" for every option holding a non-empty,
    // non-zero or true value; a null handle becomes a growing list first.
    void printflags(fileref& data) const;
    // progname and the echo, joined by a blank.
    ustring commandline() const;

    // ---- environment ----
    // The variable's decimal value; 0 when unset or not a number.
    static void readenv_x(int& target, const ustring& envname);
    // The variable's value when set and not empty; else target stays.
    static void readenv_x(ustring& target, const ustring& envname);

    // ---- fields ----
    bool help = false;
    bool helpextended = false;
    bool helpxml = false;
    bool usage = false;
    ustring memman;
    ustring memmantrigger;
    stringlist flags;           // primary name of every option set from text
    stringlist args;            // bare arguments in order
    ustring arg;                // the first bare argument
    ustring parsed_flags;       // echo of the options and arguments parsed
    bool mask_echo = false;     // while set, values enter the echo as "*****"
    ustring progname;
    ustring help_usage;         // replaces the first "Usage:" line of help
    int8_t show_helplevel = 9;  // highest help level listed; 0: all
    bool exit_on_error = true;
    bool exit_on_help = true;
    bool plenoronly = true;
    bool collapse_multi_dirseps = true;
    bool raw_arguments = false;
    bool argsispath = false;
    int errorcount = 0;         // errors reported (warnings excluded)
    int index = 0;              // option-set number a ":N" word must carry
    stringlist cmd_flag_name;   // option names as typed
    sortassoc<baseflagp> table{true};
    std::deque<char> singleflags;  // letters waiting for their value word
    ustring flagfile;
    stringlist parse_stack;     // "[file] " per flag file being read
    stringlist ignored_flags;   // words meant for other programs
    int showdebug = 0;          // parser trace lines on stdout when not 0

private:
    // Looks a name up as the parser does: exact, else a unique prefix.
    baseflag* lookup(const ustring& name, int& matchcount) const;
    // The listed options in table order.
    void listed(std::vector<baseflagp>& res, bool all) const;
    // A parser trace line on stdout when showdebug is on.
    void trace(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

    PN_POOLED_ALLOC(uflags)
};
