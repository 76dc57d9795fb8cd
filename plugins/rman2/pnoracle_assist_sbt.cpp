// The job's side of the SBT channels: the listener every channel accepts
// on, the poll of one channel that answers the connection-level commands,
// and the handling of "startpntar" and "endpntar" that the jobs' poll loops
// run: one registered engine run per backup piece, retired when its piece
// is done.
#include "common/log/debug.h"
#include "common/log/output.h"
#include "pnclient/ctl_table.h"
#include "rman2/pnoracle_assist.h"

namespace {

bool tracing() { return (debug::xflag[14] & 0x8000) != 0; }

// Our answers carry the id "server".
pnmessagep answer(int cmd, const ustring& param = ustring()) {
    return pnmessagep(new pnmessage(cmd, ustring("server"), param));
}

}  // namespace

// ---- the listener ----

bool pnoracle_assist::create_socket(int port) {
    servsock = pnconnect::open_listener(port, port_number);
    return !servsock.isnull();
}

pnconnectp pnoracle_assist::open_channel(pnconnectp* slots, int i, uid_t runas) {
    const pnconnectp conn(new pnconnect(servsock, 0, runas));
    if (conn.isnull()) return conn;
    {
        condscope hold(slots_mut, true);
        slots[i] = conn;
    }
    conn->start();
    return conn;
}

void pnoracle_assist::close_socket() {
    // Only the assist thread calls this: there is no blocking call of its
    // own to kick. Closing ends the accepts of channels still waiting.
    if (!servsock.isnull() && !servsock->isclosed()) servsock->close();
}

// ---- one channel's poll ----

int pnoracle_assist::get_msg(pnconnectp pncon) {
    int result = -1;
    if (!pncon.isnull() && pncon->dequeue_recv_msg(pnmsg) == 0 && !pnmsg.isnull()) {
        result = pnmsg->getcmd();
        switch (result) {
            case SBTSOCK_HELLO: {
                const int retval = pncon->enqueue_send_msg(answer(SBTSOCK_HELLO));
                if (tracing())
                    debug::msg("pnoracle_assist::get_msg SBTSOCK_HELLO - pncon->enqueue_send_msg() retval: %d", retval);
                break;
            }
            case SBTSOCK_GOODBYE: {
                const int retval = pncon->enqueue_send_msg(answer(SBTSOCK_GOODBYE));
                if (tracing())
                    debug::msg("pnoracle_assist::get_msg SBTSOCK_GOODBYE - pncon->enqueue_send_msg() retval: %d",
                               retval);
                // The answer queued above still goes out before the channel stops.
                pncon->close();
                break;
            }
            case SBTSOCK_INFO:
                Out->msg(output::SEV_INFO, "pnoracle_assist::get_msg SBTSOCK_INFO %s", pnmsg->getparm().tostr());
                break;
            case SBTSOCK_ERROR:
                Out->msg(output::SEV_ERR, "pnoracle_assist::get_msg SBTSOCK_ERROR %s", pnmsg->getparm().tostr());
                break;
            default:
                // "startpntar" and "endpntar" are the job's; the rest is ignored.
                break;
        }
    }
    if (tracing()) debug::msg("get_msg = %d", result);
    return result;
}

// ---- the jobs' handling of the piece commands ----

bool pnoracle_assist::sbt_startpntar(const pnconnectp& pncon, const ctl_messagep& base, const pnoracle_info& info,
                                     const ustring& answer_suffix, ustring& key) {
    const ctl_messagep piece = create_new_workorder(base, man_sequence, info);
    ctl_manp manager;
    ustring errdesc;
    if (!hire_new_manager(piece, manager, errdesc, false)) {
        errstring = errdesc;
        // The library would otherwise wait for an answer that never comes.
        if (!pncon.isnull()) pncon->enqueue_send_msg(answer(SBTSOCK_CANCEL));
        return false;
    }
    ++man_sequence;
    key = sanify_string(piece->getkey());
    handed_keys.push_back(handed_key{pncon, key});
    if (!pncon.isnull()) pncon->enqueue_send_msg(answer(SBTSOCK_STARTPNTAR, key + answer_suffix));
    return true;
}

bool pnoracle_assist::sbt_endpntar(const pnconnectp& pncon, const ustring& key) {
    if (!pncon.isnull()) pncon->enqueue_send_msg(answer(SBTSOCK_ENDPNTAR));
    // A channel ends only the runs it started: another channel's key, or one
    // never handed out, is answered and nothing more.
    if (!take_handed_key(pncon, key)) {
        if (tracing()) debug::msg("pnoracle_assist::sbt_endpntar - key %s not handed out on this channel", key.tostr());
        return false;
    }
    const ctl_manp manager = table.lookup_manager(key);
    if (manager.isnull()) return false;
    const bool done = check_manager(manager);
    if (!done) force_terminate(manager);
    retire_manager(key, manager, done, true);
    return true;
}

bool pnoracle_assist::take_handed_key(const pnconnectp& pncon, const ustring& key) {
    for (auto it = handed_keys.begin(); it != handed_keys.end(); ++it) {
        // Keys ignore letter case, as the control table does.
        if (it->channel == pncon && it->key == key) {
            handed_keys.erase(it);
            return true;
        }
    }
    return false;
}

// ---- the managers of the runs ----

bool check_manager(ctl_manp man) {
    const ctl_statep state = man.isnull() ? ctl_statep() : man->get_statep();
    const bool done = state.isnull() || state->wrapup_sent();
    if (tracing())
        Out->msg(output::SEV_DEBUG, "pnoracle_assist::check_manager - wrapup_sent is %d", done ? 1 : 0);
    return done;
}

void force_terminate(ctl_manp old_guy) {
    const ctl_statep state = old_guy.isnull() ? ctl_statep() : old_guy->get_statep();
    if (state.isnull()) return;
    ctl_messagep stop(new ctl_message(ctl_message::type(ctl_message::type::shutdown_connection)));
    stop->ctl_shutdown_connection_message();
    stop->set_response(false);
    state->enq_recv(stop, ctl_queuep());
}
