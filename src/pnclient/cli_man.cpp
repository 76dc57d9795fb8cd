/*
 * Runs one command-line operation from start to finish. run picks the operation from the
 * "operation" option and sets operation_flag_mask and is_trigger. run_operation then builds the
 * work order into wop (create_workorder), adds the explicitly set supported options (set_flags)
 * and the options for other tools (forward_ignored_cli_flags), and sends it (send_ctl_message).
 * set_flags filters on operation_flag_mask and the later steps write into wop, so this order is
 * required. Sending asks the server through adhoc_man, posts the merged work order to the
 * supervisor and waits. A browse answer goes through browse_response_text, which builds columns,
 * then rows, then XML or a padded text table.
 */
#include "pnclient/cli_man.h"

#include <map>

#include "common/log/exitcodes.h"
#include "common/log/output.h"
#include "pnclient/adhoc_man.h"
#include "pnclient/ctl_queue.h"

namespace {

using T = ctl_message::type;

// Gates only the per-option trace lines in set_flags and forward_ignored_cli_flags, which show
// every name and value added to the work order.
bool flag_tracing() { return (debug::xflag[27] & 0x4000) != 0; }

// Shown instead of a password's value in the trace and failure messages of set_flags and
// forward_ignored_cli_flags.
const char masked_value[] = "****";

// Options that describe this run itself, not the job.
bool left_out(const ustring& name) {
    // Exact name match against the four options; set_flags skips these even when they were given
    // explicitly.
    for (const char* own : {"ctlcallport", "ctlinterface", "flagfile", "logfile"})
        if (name == ustring(own)) return true;
    return false;
}

// Builds n copies of c; n of zero or less gives an empty string. The table's dash line uses it.
ustring repeat(char c, int n) {
    ustring out;
    for (int i = 0; i < n; ++i) out += ustring(&c, 1);
    return out;
}

}  // namespace

// ---- construction ----

void cli_man::construct(const ustring& netbind) {
    debug::msg("cli_man::cli_man() flags.ctlinterface=\"%s\"", flags->ctlinterface.tostr());
    // An empty netbind means localhost. The port stays 0 here and is set from ctlcallport only in
    // send_ctl_message.
    agent_ipaddr = netbind.isempty() ? IPADDR::localhost : IPADDR(netbind, 0);
    // With help asked for, pid, the wid override and the key stay unset; run prints help and never
    // reaches code that uses them.
    if (help_asked()) return;
    pid = pidtype(os_id, plugin_id);
    // When send_adhoc_req is set, the wid passed to the constructor is kept; otherwise a new one
    // replaces it.
    if (!flags->send_adhoc_req) wid = widtype::createTqNahWid();
    // The key is derived from the final pid and wid, so it must come after both are set.
    connection_key = ctl_message::getkey(pid, wid, false, cidtype::none);
}

cli_man::~cli_man() {
    // Reverse order of the members; the table goes last and ends the
    // supervisor and the listener.
    wop.free();
    supp.free();
    statep_pntar.free();
}

// ---- operations ----

int cli_man::run() {
    // Help takes precedence over any operation and returns EXIT_OK after printing.
    if (help_asked()) {
        flags->exit_on_help = false;
        flags->print_help(true);
        return EXIT_OK;
    }
    const ustring& op = flags->operation_type;
    // Browse does not require the account options that every entry of the table below needs.
    if (op == ustring("browse")) {
        operation_flag_mask = browse_mask;
        return browse();
    }
    // Each name maps to the option mask that set_flags filters on, whether it is a trigger, and
    // whether restore() or backup() runs. For example, "trigger restore" gives restore_mask,
    // is_trigger true and restore(); "replicate" runs backup() with replicate_mask.
    const struct {
        const char* name;
        int mask;
        bool trigger;
        bool is_restore;
    } known[] = {
        {"backup", backup_mask, false, false},         {"restore", restore_mask, false, true},
        {"replicate", replicate_mask, false, false},   {"trigger backup", backup_mask, true, false},
        {"trigger restore", restore_mask, true, true},
    };
    for (const auto& k : known) {
        if (!(op == ustring(k.name))) continue;
        // Checked only after a name matches, so an unknown operation reports the invalid-operation
        // message instead.
        if (!flags->verify_required_acnt_flags()) {
            Out->msg(output::SEV_ERR,
                     "Missing required authentication parameter(s): 'id', 'password' and 'account' flags must be "
                     "specified");
            return EXIT_BAD_FLAGS;
        }
        // Both must be set before backup()/restore(), because set_flags reads the mask and
        // send_ctl_message reads is_trigger.
        is_trigger = k.trigger;
        operation_flag_mask = k.mask;
        return k.is_restore ? restore() : backup();
    }
    // Reached for an empty operation or one that matches no entry.
    Out->msg(output::SEV_ERR, "<12550>Invalid or missing operation type.");
    Out->msg(output::SEV_INFO, "<12551>Re-run program with the --help flag specified for a list of available options.");
    return EXIT_BAD_FLAGS;
}

// Stops at the first step that fails. Only browse with response handling passes a non-null
// responsep.
int cli_man::run_operation(ctl_message::type::message_type kind, ctl_messagep* responsep) {
    if (!create_workorder(kind)) return EXIT_MISC;
    int result = set_flags();
    if (result != 0) return result;
    result = forward_ignored_cli_flags();
    if (result != 0) return result;
    return send_ctl_message(responsep);
}

// Replicate and "trigger backup" also come through here, as a snapup work order.
int cli_man::backup() { return run_operation(T::snapup, nullptr); }

int cli_man::restore() { return run_operation(T::restore, nullptr); }

int cli_man::browse() {
    // Without response handling, no answer is collected and sending waits on the supervisor
    // instead.
    if (!m_handle_browse_response) return run_operation(T::browse_contents, nullptr);
    ctl_messagep answer;
    const int result = run_operation(T::browse_contents, &answer);
    // The answer is unpacked even when result is non-zero, so the error message can name the path
    // the answer carries; a null answer returns at once.
    if (answer.isnull()) return result;
    pidtype apid;
    ustring path;
    int limit = 0;
    ortle::vector<xml_messagep> items;
    xml_messagep header;
    answer->get_res_browse_contents(apid, path, limit, items, header);
    if (result != 0) {
        Out->msg(output::SEV_ERR, "Specified path '%s' does not exist or is not accessible", path.tostr());
        return result;
    }
    // "xml" as the format prints XML; any other value prints the table.
    print_browse_response(path, header, items, flags->format == ustring("xml"));
    return result;
}

// ---- the work order from the command line ----

bool cli_man::create_workorder(ctl_message::type::message_type kind) {
    // The message carries the connection key, pid, wid and cid that the later steps and the
    // supervisor rely on.
    ctl_messagep m(new ctl_message(T(kind)));
    m->setkey(connection_key);
    m->enterpid(pid);
    m->enterwid(wid);
    // For client id "0", read_clientid runs before flags->clientid is read on the next line.
    if (flags->clientid == ustring("0")) {
        ustring hfsid;
        flags->read_clientid(hfsid);
    }
    m->entercid(cidtype(flags->clientid));
    const stringlist& args = flags->args;
    if (kind == T::browse_contents) {
        if (args.size() > 1)
            Out->msg(output::SEV_WARN,
                     "<12553>Only one browse target can be specified at a time. Additional targets will be ignored.");
        // Only args[0] is browsed; with no arguments the path is empty.
        m->set_arg_browse_contents(pid, args.size() > 0 ? args[0] : ustring(""), 5);
        wop = workorderp(new workorder(m));
        return true;
    }
    // Every kind other than browse_contents and snapup gets the restore argument.
    if (kind == T::snapup)
        m->set_arg_snapup_msgver(5);
    else
        m->set_arg_restore_msgver(5);
    wop = workorderp(new workorder(m));
    ortle::vector<ustring> targets;
    // Every bare argument becomes a target, in order. With no arguments no target list is set.
    for (int i = 0; i < args.size(); ++i) targets.push_back(args[static_cast<size_t>(i)]);
    if (!targets.empty()) wop->set_list(workorder::targetlist, targets);
    // Both paths return true.
    return true;
}

// Keeps looping after a failed option, so every bad option is reported before EXIT_BAD_FLAGS is
// returned.
int cli_man::set_flags() {
    int result = 0;
    for (baseflag* f : cli_supported_flags) {
        // Null entries and options left at their defaults are skipped.
        if (f == nullptr || !f->setexplicitly) continue;
        // The option must share at least one group with the current operation's mask; under
        // backup_mask, for example, an option whose mask has none of those bits is dropped.
        if ((flags->get_flag_operation_mask(f) & operation_flag_mask) == 0) continue;
        if (left_out(f->name)) continue;
        const ustring type_text = f->typeimage();
        // Secrecy is decided by the type image "password". If the cast fails, image() is used
        // instead.
        const bool secret = type_text == ustring("password");
        const hiddenstringflag* hidden = secret ? dynamic_cast<const hiddenstringflag*>(f) : nullptr;
        // A secret reaches the work order in clear: the job needs it.
        const ustring value = hidden != nullptr ? hidden->image_force_cleartxt() : f->image();
        // Options in the account group go to directives; all others go to freeform.
        const bool account = (flags->get_flag_operation_mask(f) & flaginfo::account) != 0;
        const workorder::flags_section& section = account ? workorder::directives : workorder::freeform;
        if (flag_tracing())
            debug::msg("cli_man::set_flags() adding --%s=%s to workorder %s", f->name.tostr(),
                       secret ? masked_value : value.tostr(), workorder::section_type_image(section).tostr());
        // Options supported by every tool get pidnum 0; others get os_id + plugin_id.
        const int pidnum = flags->does_flag_support_tool(f, uapp::tool_all) ? 0 : os_id + plugin_id;
        if (!wop->addflag(section, f->name, value, pidnum, type_text)) {
            Out->msg(output::SEV_ERR,
                     "The \"%s\" options is not a valid %s option. Use the --help command or check manual for valid "
                     "options.",
                     f->name.tostr(), toolname.tostr());
            debug::msg("Failed to set workorder flag %s to value %s", f->name.tostr(),
                       secret ? masked_value : value.tostr());
            result = EXIT_BAD_FLAGS;
            continue;
        }
        // For restore, labelnum is added to directives as well as to its own section. A failure
        // there is only traced.
        if (operation_flag_mask == restore_mask && f->name == ustring("labelnum") &&
            !wop->addflag(workorder::directives, f->name, value, 0, ustring("")))
            debug::msg("The labelnum is not added into directives section.");
    }
    // Runs even after failed options, before the result is returned.
    set_default_vsr_flags(wop);
    return result;
}

// Cases: vsr-index present and positive without vsr adds vsr=true; vsr-index present otherwise
// changes nothing; vsr alone changes nothing; neither adds vsr=false and vsr-index=0. Example:
// only --vsr-index=2 given adds vsr=true.
void cli_man::set_default_vsr_flags(const workorderp& w) {
    const ustring vsr("vsr");
    const ustring vsr_index("vsr-index");
    const bool has_vsr = w->has_flag(workorder::freeform, vsr);
    if (w->has_flag(workorder::freeform, vsr_index)) {
        const ustring v = w->getflag(vsr_index, 0, workorder::none, uapp::tool_all);
        // atoi gives 0 for non-numeric text, so such a value adds nothing.
        if (atoi(v.tostr()) > 0 && !has_vsr) {
            debug::msg(
                "cli_man::set_default_vsr_flags there is vsr-index flag bu no vsr flag in freeform section, so add "
                "--vsr=true");
            if (!w->addflag(workorder::freeform, vsr, ustring("true"), 0, ustring("checkbox")))
                debug::msg("The vsr is not added into freeform section.");
        }
        return;
    }
    if (has_vsr) return;
    debug::msg("cli_man::set_default_vsr_flags there is no vsr and vsr-index flags in freeform section");
    if (!w->addflag(workorder::freeform, vsr, ustring("false"), 0, ustring("checkbox")))
        debug::msg("The vsr is not added into freeform section.");
    if (!w->addflag(workorder::freeform, vsr_index, ustring("0"), 0, ustring("integer")))
        debug::msg("The vsr-index is not added into freeform section.");
}

int cli_man::forward_ignored_cli_flags() {
    // Each word is split at its first "=": "opt=a=b" gives name "opt" and value "a=b"; "opt" alone
    // gives an empty value.
    const stringlist ignored = flags->get_ignored_flags(ustring("tool_none"));
    for (int i = 0; i < ignored.size(); ++i) {
        const ustring word = ignored[static_cast<size_t>(i)];
        const int eq = word.find(0, '=');
        // A negative position means no "="; otherwise the first eq bytes form the name.
        const ustring name = eq < 0 ? word : ustring(word.tostr(), eq);
        const ustring value = eq < 0 ? ustring("") : ustring(word.tostr() + eq + 1);
        const bool secret = hiddenstringflag::is_password(name);
        if (flag_tracing())
            debug::msg("cli_man::forward_ignored_cli_flags() adding --%s=%s to workorder directives", name.tostr(),
                       secret ? masked_value : value.tostr());
        // Unlike set_flags, the first refused option ends the loop with EXIT_BAD_FLAGS.
        if (!wop->addflag(name, value, 0, secret ? ustring("password") : ustring(""))) {
            Out->msg(output::SEV_ERR, "The option \"%s\" is not supported by %s.", name.tostr(), toolname.tostr());
            debug::msg("Failed to forward ignored flag to workorder %s with value %s", name.tostr(),
                       secret ? masked_value : value.tostr());
            return EXIT_BAD_FLAGS;
        }
    }
    return 0;
}

// ---- sending ----

int cli_man::send_ctl_message(ctl_messagep* responsep) {
    // The call-home shares the supervisor's queues: what the supervisor
    // sends goes to the agent, what the agent sends reaches the supervisor.
    agent_ipaddr.setPort(static_cast<unsigned short>(flags->ctlcallport));
    // The state shares the supervisor's send and receive queues, and the call-home moves messages
    // through them.
    const ctl_statep state(new ctl_state(cidtype(flags->clientid), pid, wid, ustring(""), 0, table.get_sup_sendq(),
                                         table.get_sup_recvq()));
    // The call-home starts its thread on construction and, with retry false, makes one connection
    // attempt. It is local, so it is destroyed when this method returns.
    const ctl_callhomep callhome(new ctl_callhome(table, state, agent_ipaddr, connection_key, false));

    ctl_messagep request;
    // Browse, and the qsrpncomm plug-in, skip the server and send the command line's own work
    // order.
    if (operation_flag_mask == browse_mask || plugin_id == pidtype::qsrpncomm) {
        request = wop->create_workorder(ctl_messagep(), false, workorder::mergetype::USE_MINE);
    } else {
        adhoc_man adhoc(flags);
        // What the server sees carries no secret and no user id.
        const workorderp copy(new workorder(wop->create_workorder(ctl_messagep(), false, workorder::mergetype::USE_MINE)));
        ortle::vector<xml_messagep> removed;
        copy->remove_passwords(removed, nullptr);
        copy->removeflag(ustring("id"));
        // A trigger returns the server's result at once; nothing is posted to the supervisor.
        if (is_trigger) return adhoc.trigger_workorder(copy, *callhome, policy_group);

        ctl_messagep answer = adhoc.request_workorder(copy, *callhome);
        if (answer.isnull()) {
            Out->msg(output::SEV_ERR, "<12554>No valid workorder for this operation");
            return EXIT_MISC;
        }
        // With keep_resp_children, the server's answer is sent as it is, without the command
        // line's sections merged in.
        if (keep_resp_children) {
            request = answer;
        } else {
            // The server's attributes with the command line's own sections,
            // passwords included.
            ctl_message::scrub_adhoc_workorder(answer, false);
            request = wop->create_workorder(answer->clone(false), false, workorder::mergetype::USE_MINE);
        }
    }

    // A private queue that receives the supervisor's reply to this request.
    const ctl_queuep reply(new ctl_queue(ustring("CLI_retq"), 1, 0));
    debug::msg("Request:\n%s\n", request->simage(ustring("\n"), true, false).tostr());
    // A missing supervisor or a post the queue did not take gives EXIT_MISC.
    if (supp.isnull() || supp->post_to_sup(request, reply) != ctl_queue::enqueued_ret) return EXIT_MISC;
    if (responsep != nullptr) {
        debug::msg("Waiting for browse response");
        ctl_queuep unused;
        // Only browse waits on the reply queue; every other operation joins the supervisor thread.
        reply->dequeue(*responsep, unused, 0);
    } else {
        debug::msg("Waiting on sup object");
        supp->wait();
    }
    // In both cases the exit code comes from the supervisor.
    return supp->get_osprocess_exitcode();
}

// ---- browse answers ----

ustring cli_man::decode_entities(const ustring& text) {
    // Copies plain text in runs and decodes each "&...;" span as one entity. For example,
    // "a&amp;b" becomes "a", then the decoded "&amp;", then "b". For "x&y", no ";" follows, so the
    // loop stops and "&y" is copied unchanged.
    const char* s = text.tostr();
    const int n = text.bytelength();
    ustring out;
    int done = 0;
    for (int i = 0; i < n; ++i) {
        if (s[i] != '&') continue;
        int end = i + 1;
        while (end < n && s[end] != ';') ++end;
        if (end >= n) break;  // no ";" after it: the rest stays as it is
        if (i > done) out += ustring(s + done, i - done);
        out += xml_message::convert_fromentity(ustring(s + i, end + 1 - i));
        done = end + 1;
        // The loop's ++i then resumes just past the ";".
        i = end;
    }
    if (done < n) out += ustring(s + done, n - done);
    return out;
}

// printf pads by bytes, so multi-byte characters would make a column too narrow. Example: "é" is 2
// bytes and 1 char, and with padding 5 the format becomes "  %6s  ", so it still fills 5
// characters.
ustring cli_man::fix_padding_for_unicode_strings(const ustring& format, const ustring& value, int original_padding) {
    const int bytes = value.bytelength();
    const int chars = value.length_in_chars();
    // Single-byte text keeps the given format.
    if (chars >= bytes) return format;
    return ustring::sprintf("  %%%ds  ", original_padding + bytes - chars);
}

ustring cli_man::browse_response_text(const ustring& path, const xml_messagep& browse_header,
                                      const ortle::vector<xml_messagep>& browse_items, bool print_xml) {
    // The XML tree is built in table mode too; only the final step chooses between it and the
    // text.
    xml_messagep browse(new xml_message(ustring("browse")));
    browse->enter(ustring("path"), path);
    size_t first = 0;
    while (first < browse_items.size() && browse_items[first].isnull()) ++first;
    if (first == browse_items.size()) return ustring("");

    // ---- columns ----
    std::vector<ustring> tags, labels;
    std::vector<int> widths;
    if (!browse_header.isnull()) {
        // Keys are the "order" strings. Only orders "1" to count are read, so a missing order
        // gives an empty tag and label, and for a duplicate order the later column wins.
        std::map<std::string, ustring> order_tag;
        std::map<std::string, ustring> tag_label;
        int count = 0;
        for (const xml_messagep& column : browse_header->children) {
            if (column.isnull() || !(column->getcommand() == ustring("column"))) continue;
            ++count;
            const ustring tag = decode_entities(column->getrawstring(ustring("xmltag")));
            const ustring label = decode_entities(column->getrawstring(ustring("name")));
            order_tag[column->getrawstring(ustring("order")).tostr()] = tag;
            tag_label[tag.tostr()] = label;
        }
        for (int i = 1; i <= count; ++i) {
            // Example: with two columns, orders "1" and "2" are looked up in that order.
            const ustring tag = order_tag[ustring::sprintf("%d", i).tostr()];
            // The tag names an attribute of the printed rows: one that is no
            // XML name would put the engine's markup into them.
            if (!tag.isempty() && !xml_message::isxmlname(tag)) {
                debug::msg("cli_man::browse_response_text column %d skipped: '%s' is no XML name", i, tag.tostr());
                continue;
            }
            const ustring label = tag_label[tag.tostr()];
            tags.push_back(tag);
            labels.push_back(label);
            // Each column starts as wide as its label, in characters.
            widths.push_back(label.length_in_chars());
        }
    } else {
        // Without a header, the first non-null item's attribute names serve as both tags and
        // labels.
        for (const ustring& name : browse_items[first]->keys()) {
            tags.push_back(name);
            labels.push_back(name);
            widths.push_back(name.length_in_chars());
        }
    }

    // ---- rows ----
    std::vector<std::vector<ustring>> cells;
    for (const xml_messagep& item : browse_items) {
        if (item.isnull()) continue;
        xml_messagep row(new xml_message(item->getcommand()));
        std::vector<ustring> line;
        for (size_t c = 0; c < tags.size(); ++c) {
            const ustring value = decode_entities(item->getrawstring(tags[c]));
            // The XML row gets only non-empty, valid attribute names, but the table always keeps
            // the value.
            if (!tags[c].isempty() && row->validname(tags[c])) row->enter(tags[c], value);
            const int chars = value.length_in_chars();
            // The column widens to its longest value.
            if (chars > widths[c]) widths[c] = chars;
            line.push_back(value);
        }
        browse->children.push_back(row);
        cells.push_back(line);
    }
    // XML output ignores the widths.
    if (print_xml) return browse->simage(ustring("\n"), true);

    // ---- table ----
    std::vector<ustring> formats;
    // Builds a right-aligned "  %Ns  " per column; a width of 4 gives "  %4s  ".
    for (int w : widths) formats.push_back(ustring::sprintf("  %%%ss  ", ustring::sprintf("%d", w).tostr()));
    ustring text;
    for (size_t c = 0; c < labels.size(); ++c)
        text += ustring::sprintf(fix_padding_for_unicode_strings(formats[c], labels[c], widths[c]).tostr(),
                                 labels[c].tostr());
    text += ustring("\n");
    // Each dash segment is w + 4 characters, matching the w + 4 a padded cell takes.
    for (int w : widths) text += ustring(" -") + repeat('-', w) + ustring("- ");
    text += ustring("\n");
    for (const std::vector<ustring>& line : cells) {
        for (size_t c = 0; c < line.size(); ++c) {
            // Values were decoded once when the row was built and are decoded again here, so text
            // that still held an entity after the first pass is decoded once more.
            const ustring shown = decode_entities(line[c]);
            text += ustring::sprintf(fix_padding_for_unicode_strings(formats[c], shown, widths[c]).tostr(),
                                     shown.tostr());
        }
        text += ustring("\n");
    }
    return text;
}

void cli_man::print_browse_response(const ustring& path, const xml_messagep& browse_header,
                                    const ortle::vector<xml_messagep>& browse_items, bool print_xml) {
    // Prints the text, XML or table, at info severity.
    Out->msg(output::SEV_INFO, "<12552>Browse response:\n%s\n",
             browse_response_text(path, browse_header, browse_items, print_xml).tostr());
}
