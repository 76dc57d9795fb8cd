// Argument lists: the command line of a child process, in order, optionally
// led by the executable's name, with one mask position per argument that
// says which part of it never appears when the line is printed (passwords
// and other hidden option values).
//
// Options are written as two dashes and the name, optionally "=" and the
// value in double quotes (`--name="value"`). The quotes are literal bytes
// of the argument and nothing inside them is escaped: the receiving option
// parser strips one enclosing pair.
//
// Masking only changes how the line is printed. A hidden value is still
// passed to the child among its arguments, where any local user can read
// it (ps, /proc/<pid>/cmdline): no secret may reach a child this way; hand
// it over through a pipe, a private file or the control channel instead.
//
// A value type: copied, never shared. REQUIRES: used by one thread at a
// time.
#pragma once

#include <cstdint>
#include <vector>

#include "common/strings/stringlist.h"
#include "common/strings/ustring.h"
#include "common/xml/xml_message.h"

class arglist : public stringlist {
public:
    // ---- construction ----
    // Empty; no executable name, no masking.
    arglist();
    // Each string of `list` becomes an argument shown whole.
    explicit arglist(const stringlist& list);
    arglist(const arglist& other) = default;
    arglist& operator=(const arglist& other) = default;
    ~arglist() = default;

    // ---- building ----
    // Removes every argument; no executable name, no masking.
    void clear();
    // Puts `name` in front as argument 0. Without an executable name yet:
    // true. The same name again (ignoring case): nothing changes, true. A
    // different one: traced, still put in front (the former name becomes
    // argument 1), false.
    bool exename(const ustring& name);
    // "--name". Always true.
    bool flag(const ustring& name);
    // `--name="value"` with the decimal value. Always true.
    bool flag(const ustring& name, int value);
    // `--name="value"`; with `hidden` everything from the opening quote on
    // is masked. An empty value adds "--name" alone (never masked) when
    // `emptyok`, else nothing and false.
    bool flag(const ustring& name, const ustring& value, bool emptyok, bool hidden);
    // A bare argument, in double quotes with `usequotes`. A `mask_index`
    // from 0 to below the length of the given text hides the argument from
    // that byte of the value on; any other index shows it whole. An empty
    // `arg` adds nothing and gives false.
    bool param(const ustring& arg, bool usequotes, int mask_index);
    // `arg` as it stands, shown whole; an empty one adds nothing, false.
    bool preformated(const ustring& arg);
    // Inserts `other_args` in its own order behind this list's executable
    // name (or behind argument 0 when `skip_exename`), before the rest.
    void prepend_list(const arglist& other_args, bool skip_exename);
    // Appends `other_args` with its masks; its executable name becomes an
    // ordinary argument.
    void append_list(const arglist& other_args);

    // Appends to `directives` a child element "flag" with "name" = `flag`
    // and "value" = `value`: a work order's flag. An empty `value` adds
    // nothing and gives false.
    static bool add_xmlarg(xml_messagep& directives, const ustring& flag, const ustring& value);

    // ---- reading ----
    // The argument as stored. Out of range: traced, a failed verification
    // and an empty text (stringlist's rule).
    const ustring& operator[](int index) const;
    unsigned int size() const { return static_cast<unsigned int>(stringlist::size()); }
    // One argument, plain or masked: a hidden part shows as 16 asterisks,
    // in double quotes behind an option's "=", so the length of a secret
    // never shows. Out of range: the empty text.
    const ustring get(int index, bool masked) const;
    // The arguments joined by `sep`, masked with `mask_hidden`.
    ustring image(char sep, bool mask_hidden) const;
    bool has_exe_name() const { return has_exename; }
    bool is_masking() const { return masking; }

private:
    void add(const ustring& arg, int32_t mask);
    void insert_at(unsigned int index, const ustring& arg, int32_t mask);

    bool has_exename;
    // Some argument has a hidden part; only then does a masked image differ.
    bool masking;
    // One per argument: -1 shown whole, p >= 0 hidden from byte p on.
    std::vector<int32_t> maskxs;
};
