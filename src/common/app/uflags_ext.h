// The option registry with two facts per option: the operation groups it
// belongs to (common, account, browse, backup, restore, logging, replicate,
// migrate) and the tools that accept it. The client option sets register
// most options through it; the plug-in's command-line mode asks it which
// options apply to its tool, and its help lists the options grouped by
// operation, optionally for one operation only.
//
// Threads: as uflags; the facts table has its own lock.
#pragma once

#include <vector>

#include "common/app/uflags.h"
#include "common/containers/tassoc.h"
#include "common/memory/countptr.h"
#include "common/memory/refcounter.h"
#include "common/memory/scalar.h"

// ---- flaginfo: the facts of one option ----------------------------------
class flaginfo : public countptr {
public:
    // Bits of the operation mask.
    enum operation_types {
        undefined = 0,
        common = 1,
        account = 2,
        browse = 4,
        backup = 8,
        restore = 16,
        logging = 32,
        replicate = 64,
        migrate = 128,
    };

    // The mask and a tool list holding toolname.
    flaginfo(int operation_mask, int toolname);

    // Appends tool (duplicates stay).
    void add_supported_tool(int tool) { flag_supported_tools.push_back(tool); }
    int get_operation_mask() const { return flag_operation_mask; }
    // False for an empty list; true when it holds tool_all or tool.
    bool is_tool_supported(int tool) const;

    int flag_operation_mask;
    std::vector<int> flag_supported_tools;

    PN_POOLED_ALLOC_TAG(flaginfo, "flaginfo")
};

class flaginfop : public refcounter<flaginfo> {
public:
    flaginfop() = default;
    flaginfop(flaginfo* f) : refcounter<flaginfo>(f) {}
};

// ---- uflags_ext ------------------------------------------------------------
class uflags_ext : public uflags {
public:
    // ---- construction ----
    uflags_ext() = default;
    // Deletes the facts table (and the facts no other handle holds).
    ~uflags_ext() override;

    // ---- registration ----
    // Registers the option without facts.
    void enter(baseflag* flag, const ustring& envname) override;
    // Records the facts under the option's name (replacing earlier ones),
    // then registers the option.
    void enter(baseflag* flag, const ustring& envname, int operation_mask, int toolname);
    // Records facts for an option already registered under that name
    // (exact, else a unique prefix); nothing when there is none.
    void enter(const ustring& name, int operation_mask, int toolname);
    // Appends tool to the option's tool list; false when it has no facts.
    bool add_tool_to_flag(scalar<baseflag*> flag, int tool);
    // Removes the option's facts, then the option.
    bool remove(const ustring& name);
    // Marks the option of that name as set from text; false when there is
    // none.
    bool make_flag_explicit(const ustring& name) const;

    // ---- questions ----
    // False when the option has no facts.
    bool does_flag_support_tool(scalar<baseflag*> flag, int tool) const;
    // 0 when the option has no facts.
    int get_flag_operation_mask(scalar<baseflag*> flag) const;
    // Appends (never clears) the registered options, in table order, whose
    // facts accept toolname.
    void create_supported_flags_list(int toolname);
    // create_supported_flags_list, then the list.
    const std::vector<baseflag*>& get_supported_flags(int toolname);
    const std::vector<baseflag*>& get_tool_supported_flags() const { return tool_supported_flags; }

    // ---- help ----
    // The help lines of one group: with gather_up the options for every
    // tool, else the tool's own; filtered by show_helplevel. Whether a line
    // was printed.
    bool print(flaginfo::operation_types op, bool gather_up);
    // The help grouped by operation; with check_op_type only the sections
    // of the operation that the option "operation" names. Ends the process
    // with 152 when exit_on_help is set.
    virtual void print_help(bool check_op_type);

    std::vector<baseflag*> tool_supported_flags;
    // Option name to its facts; made by the first registration with facts.
    tassoc<ustring, flaginfop>* flag_info_table = nullptr;

private:
    // The option the name resolves to: exact, else a unique prefix.
    baseflag* findflag(const ustring& name) const;
    flaginfop facts(const baseflag* flag) const;
    void maketable();

    PN_POOLED_ALLOC(uflags_ext)
};
