/*
 * Keeps two facts per option, an operation mask and a list of accepting tools, in a name-keyed
 * table beside the uflags option table, and answers tool and operation questions and prints
 * grouped help from them. The table is created lazily by maketable on the first registration with
 * facts. Facts are found through findflag (exact name, else a unique prefix) and then by the
 * option's primary name. print_help fills tool_supported_flags when it is empty, picks a usage
 * line from the "operation" option, then calls print twice for each section: first for options
 * accepting every tool, then for the rest.
 */
#include "common/app/uflags_ext.h"

#include <strings.h>

#include <cstdlib>

#include "common/app/uapp.h"
#include "common/log/debug.h"
#include "common/log/exitcodes.h"

// ---- flaginfo ----------------------------------------------------------------
flaginfo::flaginfo(int operation_mask, int toolname) : flag_operation_mask(operation_mask) {
    flag_supported_tools.push_back(toolname);
}

// A tool_all entry anywhere in the list accepts every tool, so it is checked in a pass of its own
// before the exact match.
bool flaginfo::is_tool_supported(int tool) const {
    for (int t : flag_supported_tools) {
        if (t == uapp::tool_all) return true;
    }
    for (int t : flag_supported_tools) {
        if (t == tool) return true;
    }
    return false;
}

// ---- uflags_ext ----------------------------------------------------------------
uflags_ext::~uflags_ext() { delete flag_info_table; }

void uflags_ext::maketable() {
    // 32 buckets, and the second argument gives the table its own mutex; later calls keep the
    // existing table.
    if (flag_info_table == nullptr) flag_info_table = new tassoc<ustring, flaginfop>(32, true);
}

baseflag* uflags_ext::findflag(const ustring& name) const {
    // An empty name is not looked up at all, so it never acts as a prefix that matches options.
    if (name.isempty()) return nullptr;
    int count = 0;
    baseflag* f = table.lookup(name, count).getimpl();
    // An ambiguous prefix names no option.
    return count == 1 ? f : nullptr;
}

flaginfop uflags_ext::facts(const baseflag* flag) const {
    if (flag == nullptr || flag_info_table == nullptr) return flaginfop();
    // Facts are keyed by the option's primary name, which is also the key enter(name, ...) stores
    // under after resolving the name.
    return flag_info_table->lookup(flag->name);
}

void uflags_ext::enter(baseflag* flag, const ustring& envname) { uflags::enter(flag, envname); }

void uflags_ext::enter(baseflag* flag, const ustring& envname, int operation_mask, int toolname) {
    maketable();
    // The facts go in before the option is entered, and replace any facts already held under that
    // name. The call then goes through this class's two-argument override to uflags::enter.
    flag_info_table->enter(flag->name, flaginfop(new flaginfo(operation_mask, toolname)));
    enter(flag, envname);
}

void uflags_ext::enter(const ustring& name, int operation_mask, int toolname) {
    maketable();
    const baseflag* f = findflag(name);
    // Storing under f->name means a prefix such as "oper" still files the facts under the full
    // name. An unknown name leaves the table created but unchanged.
    if (f != nullptr) flag_info_table->enter(f->name, flaginfop(new flaginfo(operation_mask, toolname)));
}

bool uflags_ext::add_tool_to_flag(scalar<baseflag*> flag, int tool) {
    flaginfop info = facts(flag);
    if (info.isnull()) return false;
    // info shares the flaginfo held in the table, so the appended tool is seen by every later
    // lookup.
    info->add_supported_tool(tool);
    return true;
}

bool uflags_ext::remove(const ustring& name) {
    // The facts go by the exact name given, as uflags::remove does, so a prefix removes neither.
    if (flag_info_table != nullptr) flag_info_table->remove(name);
    return uflags::remove(name);
}

bool uflags_ext::make_flag_explicit(const ustring& name) const {
    baseflag* f = findflag(name);
    if (f == nullptr) return false;
    // Only the explicit mark is set; the option's value and the flags list stay as they were.
    f->setexplicitly = true;
    return true;
}

bool uflags_ext::does_flag_support_tool(scalar<baseflag*> flag, int tool) const {
    const flaginfop info = facts(flag);
    return !info.isnull() && info->is_tool_supported(tool);
}

int uflags_ext::get_flag_operation_mask(scalar<baseflag*> flag) const {
    const flaginfop info = facts(flag);
    return info.isnull() ? 0 : info->get_operation_mask();
}

void uflags_ext::create_supported_flags_list(int toolname) {
    std::vector<baseflagp> every;
    // The options come in table order, so the help lists them in that order.
    table.getvalues(every, false);
    for (const baseflagp& f : every) {
        const flaginfop info = facts(f.getimpl());
        if (!info.isnull() && info->is_tool_supported(toolname)) tool_supported_flags.push_back(f.getimpl());
    }
}

const std::vector<baseflag*>& uflags_ext::get_supported_flags(int toolname) {
    create_supported_flags_list(toolname);
    return tool_supported_flags;
}

// candidate is true when gather_up matches generic. With gather_up true, only options whose facts
// accept tool_all print. With it false, only the others print. Options without facts count as not
// generic, and their mask of 0 drops them at the mask test.
bool uflags_ext::print(flaginfo::operation_types op, bool gather_up) {
    bool printed = false;
    for (size_t i = 0; i < tool_supported_flags.size(); ++i) {
        baseflag* f = tool_supported_flags[i];
        const flaginfop info = facts(f);
        // Generic: the facts accept every tool.
        const bool generic = !info.isnull() && info->is_tool_supported(uapp::tool_all);
        const bool candidate = gather_up == generic;
        debug::msg("uflags_ext::print() tool_supported_flags[%u] = %s, is_up = %s", static_cast<unsigned>(i),
                   f->name.tostr(), candidate ? "true" : "false");
        if (!candidate) continue;
        if ((get_flag_operation_mask(f) & op) == 0) continue;
        // Help levels: with show_helplevel 9, an option of level 10 is hidden; with show_helplevel
        // 0, nothing is hidden.
        if (show_helplevel != 0 && f->helplevel > show_helplevel) continue;
        // The usage column is padded to 25 characters and the description to 40, then the default
        // value's image follows.
        output(ustring::sprintf("   \t%-25s %-40s %s", argusage(f).tostr(), f->desc.tostr(), f->dfltimage().tostr()));
        printed = true;
    }
    return printed;
}

void uflags_ext::print_help(bool check_op_type) {
    // The program name comes from the running app's build data; it stays empty when there is no
    // app.
    const ustring progname = uapp::app != nullptr ? uapp::app->builddata.app : ustring();
    // The list is built only when empty, so a list already made by get_supported_flags is reused
    // as it stands.
    if (tool_supported_flags.empty()) create_supported_flags_list(uapp::tool_value(progname));
    debug::msg("uflags_ext::print_help() tool_supported_flags.size()=%u",
               static_cast<unsigned>(tool_supported_flags.size()));

    ustring operation;
    if (check_op_type) {
        // The operation's current value as text; it is left empty unless check_op_type is set.
        const baseflag* op = findflag(ustring("operation"));
        if (op != nullptr) operation = op->image();
    }
    const char* p = progname.tostr();
    const char* opword = operation.tostr();
    if (!operation.isempty()) {
        if (strcasecmp(opword, "browse") == 0) {
            output(ustring::sprintf("\nUsage: %s --operation=browse [Options] [Browse path]", p));
        } else if (strcasecmp(opword, "backup") == 0) {
            output(ustring::sprintf("\nUsage: %s --operation=backup --id=<username> --password=<password> "
                                    "--server=<address> --acnt=<machine> [Options] [Backup targets]",
                                    p));
        } else if (strcasecmp(opword, "restore") == 0) {
            output(ustring::sprintf("\nUsage: %s --operation=restore --id=<username> --password=<password> "
                                    "--server=<address> --acnt=<machine> --labelnum=<Backup label number> "
                                    "[Options] [Restore targets]",
                                    p));
        } else {
            output(ustring("\nUnknown operation type."));
            // For an unknown operation word, the full help is printed without the operation
            // filter. The return keeps the sections from printing a second time after that call.
            print_help(false);
            return;
        }
    } else {
        output(ustring::sprintf("\nUsage: %s --operation=<browse|backup|restore> [Options]", p));
        output(ustring("\nOperation Types:\n"));
        output(ustring("\tbrowse   \tShow content for backup"));
        output(ustring("\tbackup   \tCreate a new backup"));
        output(ustring("\trestore  \tExtract files from a backup"));
    }

    struct section {
        const char* heading;
        flaginfo::operation_types op;
        const char* operation;  // shown only for this operation, or always when null
    };
    const section sections[] = {
        {"\nCommon options:", flaginfo::common, nullptr},
        {"\nAccount options:", flaginfo::account, nullptr},
        {"\nLogging options:", flaginfo::logging, nullptr},
        {"\nBrowse options [for --operation=browse]:", flaginfo::browse, "browse"},
        {"\nBackup options [for --operation=backup]:", flaginfo::backup, "backup"},
        {"\nRestore options [for --operation=restore]:", flaginfo::restore, "restore"},
    };
    for (const section& s : sections) {
        // Once an operation is named, the sections of the other operations are skipped. Sections
        // with a null operation (common, account, logging) always show.
        if (s.operation != nullptr && !operation.isempty() && strcasecmp(opword, s.operation) != 0) continue;
        output(ustring(s.heading));
        const bool generic = print(s.op, true);
        // A blank line separates the options for every tool from the tool's own options.
        if (generic) output(ustring());
        const bool own = print(s.op, false);
        // "None" is printed only when neither pass printed a line for the section.
        if (!generic && !own) output(ustring("None"));
    }
    output(ustring("\nUse --help --operation=<browse|backup|restore> for operation specific help.\n"));
    if (exit_on_help) {
        fflush(stdout);
        exit(EXIT_BAD_FLAGS);
    }
}
