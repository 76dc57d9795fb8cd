// Command-line mode: one operation that a user asks for on the command line
// instead of receiving it from the agent (browse, backup, restore,
// replicate, or a trigger of a backup or restore on the management console
// server). cli_man builds a work order from the command line (the tool's
// supported options given explicitly, the options meant for other
// programs, the bare arguments as targets), asks the server through the
// agent for the real work order (adhoc_man), merges the answer with its
// own and hands the result to the program's own supervisor as if it had
// come from the agent; then it waits for the supervisor and gives its exit
// code. A browse waits for the supervisor's answer and prints it as a table
// or as XML.
//
// The program supplies its supervisor through cli_supervisor<F>, F being
// its option class: the constructor starts that supervisor and its control
// listener in the cli_man's own control table, whose destruction ends
// them.
//
// Threads: runs on the main thread. The supervisor, the listener, the
// call-home and the job run beside it; cli_man meets them only through the
// supervisor's queues, a reply queue and the join of the supervisor thread.
#pragma once

#include <vector>

#include "common/app/baseflag.h"
#include "common/app/flags_account.h"
#include "common/app/uapp.h"
#include "common/log/debug.h"
#include "common/net/ipaddr.h"
#include "common/strings/ustring.h"
#include "common/xml/ctlids.h"
#include "common/xml/xml_message.h"
#include "pnclient/ctl_callhome.h"
#include "pnclient/ctl_message.h"
#include "pnclient/ctl_state.h"
#include "pnclient/ctl_sup.h"
#include "pnclient/ctl_table.h"
#include "pnclient/workorder.h"

// Each program that runs command-line operations specialises this for its
// option class with
//   static ctl_supp create_and_start_sup(const pidtype&, const widtype&, const F&, ctl_table&);
// which registers its running supervisor and listener in the table.
template <class F>
struct cli_supervisor;

class cli_man {
public:
    // ---- construction ----
    // Unless help was asked for: the plug-in id from os and kind, the work
    // order id (wid_ when send-adhoc-request is on, else a new "NAH-" id),
    // its control key, and the program's supervisor with its listener,
    // running from here on. runflags is borrowed and must outlive this.
    template <class F>
    cli_man(F* runflags, uapp::toolnames tool_name, pidtype::pid_kind _plugin_id, pidtype::pid_os _os_id,
            const widtype& wid_, bool _handle_browse_response, bool _keep_resp_children);
    // Releases the members in reverse order; the table's destruction ends
    // the supervisor and the listener.
    virtual ~cli_man();

    // ---- operations ----
    // The operation the option "operation" names, compared without regard
    // to case; the process exit code: 0 after help; 152 for an unknown
    // operation, missing account options or an option that cannot go into
    // the work order; 157 when no valid work order came or the supervisor
    // did not take it; 0, 157 or 158 for triggers; else the supervisor's.
    int run();
    int backup();
    int restore();
    int browse();

    // ---- browse answers ----
    // The text printed after "<12552>Browse response:\n": the items as XML
    // under a "browse" element, or as a table with a header line, a line of
    // dashes and one line per item. Columns come from the header's
    // "column" children (by "order", labelled by "name", valued by
    // "xmltag"), else from the first item's attributes. Empty without
    // items.
    static ustring browse_response_text(const ustring& path, const xml_messagep& browse_header,
                                        const ortle::vector<xml_messagep>& browse_items, bool print_xml);
    // format "  %Ns  " widened so that value, when it holds characters of
    // several bytes, still fills original_padding characters; else format.
    static ustring fix_padding_for_unicode_strings(const ustring& format, const ustring& value, int original_padding);
    // Every run from "&" to the next ";" decoded as one entity; an "&"
    // without a later ";" stays.
    static ustring decode_entities(const ustring& text);

    // The operation groups of each operation.
    static const int browse_mask = flaginfo::common | flaginfo::account | flaginfo::browse | flaginfo::logging;
    static const int backup_mask = flaginfo::common | flaginfo::account | flaginfo::backup | flaginfo::logging;
    static const int restore_mask = flaginfo::common | flaginfo::account | flaginfo::restore | flaginfo::logging;
    static const int replicate_mask = flaginfo::common | flaginfo::account | flaginfo::logging | flaginfo::replicate;

private:
    cli_man(const cli_man&) = delete;
    cli_man& operator=(const cli_man&) = delete;

    // The constructor's steps that do not depend on the option class.
    void construct(const ustring& netbind);
    bool help_asked() const { return flags->help || flags->helpextended; }

    // A new work order of the kind from the command line into wop; false
    // when there is none to make.
    bool create_workorder(ctl_message::type::message_type kind);
    // The supported options given explicitly; 0 or 152.
    int set_flags();
    // The options meant for other programs, into agent_directives; 0 or
    // 152.
    int forward_ignored_cli_flags();
    // Asks the server, hands the work order to the supervisor and waits
    // (for the browse answer into *responsep when given); the exit code.
    int send_ctl_message(ctl_messagep* responsep);
    // Runs one operation: its work order and the options, then sending.
    int run_operation(ctl_message::type::message_type kind, ctl_messagep* responsep);
    void print_browse_response(const ustring& path, const xml_messagep& browse_header,
                               const ortle::vector<xml_messagep>& browse_items, bool print_xml);
    void set_default_vsr_flags(const workorderp& wop);

    pidtype::pid_kind plugin_id;
    pidtype::pid_os os_id;
    ustring toolname;
    std::vector<baseflag*> cli_supported_flags;
    flags_account* flags;
    ctl_table table;
    pidtype pid;
    widtype wid;
    ctl_callhome* callhome_pntar = nullptr;  // the engine's own ad-hoc mode only
    ctl_statep statep_pntar;
    ctl_supp supp;
    workorderp wop;
    ustring connection_key;
    int operation_flag_mask = 0;
    bool m_handle_browse_response;
    bool keep_resp_children;
    const bool pntar_adhoc = false;
    IPADDR agent_ipaddr;
    ustring policy_group;
    bool is_trigger = false;
};

template <class F>
cli_man::cli_man(F* runflags, uapp::toolnames tool_name, pidtype::pid_kind _plugin_id, pidtype::pid_os _os_id,
                 const widtype& wid_, bool _handle_browse_response, bool _keep_resp_children)
    : plugin_id(_plugin_id),
      os_id(_os_id),
      toolname(uapp::image(tool_name)),
      flags(runflags),
      wid(wid_),
      m_handle_browse_response(_handle_browse_response),
      keep_resp_children(_keep_resp_children) {
    cli_supported_flags = runflags->get_supported_flags(uapp::tool_value(toolname));
    // The program's own netbind, which may hide the client options' one.
    construct(runflags->netbind);
    if (help_asked()) return;
    supp = cli_supervisor<F>::create_and_start_sup(pid, widtype(runflags->ctlinterface), *runflags, table);
}
