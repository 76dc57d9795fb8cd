/*
 * Gets the work order an ad-hoc operation should run, or asks the server to issue one, over the
 * call-home link. Both operations send an adhoc_request that carries a copy of the local work
 * order, then wait on a reply queue named after the request's key for at most the configured
 * number of seconds; the queue must exist before the send, since send is given it. A request that
 * is not answered falls back to the local work order under a fresh wid, while a trigger only
 * reports its outcome as an exit code.
 */
#include "pnclient/adhoc_man.h"

#include "common/app/client_config_flags.h"
#include "common/log/debug.h"
#include "common/log/exitcodes.h"
#include "common/log/output.h"
#include "pnclient/ctl_callhome.h"
#include "pnclient/ctl_queue.h"

namespace {

using T = ctl_message::type;

// Traces show messages with their secrets masked: the answer of a server
// may carry passwords too.
ustring masked(const ctl_messagep& m) {
    // A null message gives empty text, so the failure traces that call this never dereference a
    // null pointer.
    return m.isnull() ? ustring("") : m->simage(ustring("\n"), true, false);
}

// Written as information, not as an error, because an unreachable server lets the operation go on
// with the local work order.
const char unable_to_contact[] = "<12593>Unable to contact the TEZ, proceeding with operation";

}  // namespace

// Null flags are only traced here; timeoutsecs and request_workorder test for null on every use,
// so the object stays usable and simply never asks the server.
adhoc_man::adhoc_man(client_config_flags* flags_) : flags(flags_) {
    if (flags == nullptr) debug::msg("adhoc_man ctor received null flags");
}

// Passed to dequeue as its wait in seconds, so null flags mean a wait of zero.
int adhoc_man::timeoutsecs() const { return flags == nullptr ? 0 : flags->adhoc_timeoutsecs; }

ctl_queuep adhoc_man::reply_queue(ctl_messagep& request) {
    // The name is only the request's key behind a fixed prefix: a key "k1" gives "adhoc_man queue
    // k1".
    return ctl_queuep(new ctl_queue(ustring::sprintf("adhoc_man queue %s", request->getkey().tostr()), 1, 0));
}

ctl_messagep adhoc_man::local_message(const workorderp& wop) {
    // Called once for each message that needs the local work order, so the request's argument, the
    // fallback answer and the trigger's local copy each come from their own call.
    return wop->create_workorder(ctl_messagep(), false, workorder::mergetype::USE_MINE);
}

void adhoc_man::reset_wid(const ctl_messagep& local, const char* who) {
    // The old wid is read before enterwid replaces it, so the trace can show both the old and the
    // new one.
    const widtype old = local->getwid();
    const widtype fresh = widtype::createTqNahWid();
    local->enterwid(fresh);
    debug::msg("adhoc_man::%s reset wid from '%s' to '%s'", who, old.image(true).tostr(), fresh.image(true).tostr());
}

ctl_messagep adhoc_man::request_workorder(workorderp wop, ctl_callhome& callhome) {
    if (wop.isnull()) {
        Out->msg(output::SEV_ERR, "<12590>adhoc_man::request_workorder received null base workorder");
        return ctl_messagep();
    }
    // Asking switched off, or no flags at all, returns the local work order with its own wid; only
    // the unreachable cases below give it a new one.
    if (flags == nullptr || !flags->send_adhoc_req) {
        Out->msg(output::SEV_INFO, "<12591>Not requesting a workorder from the TEZ");
        return local_message(wop);
    }

    ctl_messagep request(new ctl_message(T(T::adhoc_request)));
    request->set_arg_adhoc_request(local_message(wop));
    const ctl_queuep reply = reply_queue(request);
    // The answer is read into the variable that holds the local work order.
    ctl_messagep answer = local_message(wop);
    // Taken from the local copy before dequeue can overwrite answer, so it stays the id the
    // server's answer is checked against.
    const widtype localwid = answer->getwid();

    Out->msg(output::SEV_INFO, "<12592>Sending adhoc request to the TEZ");
    const ctl_queue::rettype sent = callhome.send(request, reply);
    bool answered = false;
    // Any result but enqueued_ret counts as an unreachable server; answered stays false and the
    // local copy in answer is used.
    if (sent != ctl_queue::enqueued_ret) {
        Out->msg(output::SEV_INFO, unable_to_contact);
        debug::msg("adhoc_man::request_workorder ctl_callhome request failed with '%s'",
                   ctl_queue::rettype_image(sent));
    } else {
        ctl_queuep unused;
        const ctl_queue::rettype got = reply->dequeue(answer, unused, timeoutsecs());
        // Only dequeued_ret with a non-null message counts as an answer; a timeout or any other
        // result falls through to the local work order.
        if (got == ctl_queue::dequeued_ret && !answer.isnull()) {
            answered = true;
        } else {
            if (got == ctl_queue::timeout_ret)
                debug::msg("adhoc_man::request_workorder adhoc request timeout");
            else
                debug::msg("adhoc_man::request_workorder dequeue failed with '%s'", ctl_queue::rettype_image(got));
            Out->msg(output::SEV_INFO, unable_to_contact);
            // A failed dequeue leaves the local work order in place, but an
            // empty answer must not stand for it.
            if (answer.isnull()) answer = local_message(wop);
        }
    }
    // Both failure paths end here: the local work order still held in answer gets a fresh wid so
    // it cannot pass for the server's order, and goes back to the caller.
    if (!answered) {
        reset_wid(answer, "request_workorder");
        return answer;
    }

    // Only a snapup or restore is a work order to run; an adhoc_request coming back is an error
    // report or a bare acknowledgement, and any other kind is invalid, so every case but the first
    // returns null.
    switch (answer->gettype().ty) {
        case T::snapup:
        case T::restore: {
            // Accepted when either id matches: a server that issues its own wid but sets
            // requestwid to the local wid still passes.
            if (answer->getwid() == localwid || answer->getrequestwid() == localwid) return answer;
            Out->msg(output::SEV_ERR, "Workorder received is not the response to the original request");
            debug::msg("adhoc_man::request_workorder got workorder with wid '%s' but was expecting '%s'",
                       answer->getwid().image(true).tostr(), localwid.image(true).tostr());
            return ctl_messagep();
        }
        case T::adhoc_request: {
            int haderr = 0;
            ustring type_text, status, errdesc;
            // An unreadable response, a server error number and an error-free acknowledgement all
            // end in null, each with its own message.
            if (!answer->get_res_adhoc_request(haderr, type_text, status, errdesc)) {
                Out->msg(output::SEV_ERR, "Failed to process CTL workorder request response");
            } else if (haderr != 0) {
                Out->msg(output::SEV_ERR, "Workorder request failed (Error %d): %s", haderr, errdesc.tostr());
            } else {
                debug::msg("adhoc_man::request_workorder received adhoc_request back without error, must be ack:\n%s",
                           masked(answer).tostr());
                Out->msg(output::SEV_ERR,
                         "Internal message routing error: expected workorder, but received request acknowledgement "
                         "instead");
            }
            return ctl_messagep();
        }
        default:
            debug::msg("adhoc_man::request_workorder received invalid ctl_message type(%s) from adhoc response:\n%s",
                       answer->gettype().image().tostr(), masked(answer).tostr());
            Out->msg(output::SEV_ERR, "Workorder request failed, invalid response");
            return ctl_messagep();
    }
}

int adhoc_man::trigger_workorder(workorderp wop, ctl_callhome& callhome, const ustring& policy_group) {
    if (wop.isnull()) {
        Out->msg(output::SEV_ERR, "<12590>adhoc_man::request_workorder received null base workorder");
        return EXIT_MISC;
    }
    // Unlike request_workorder, this always asks the server; the send-adhoc-request flag is not
    // read.
    ctl_messagep request(new ctl_message(T(T::adhoc_request)));
    // The trigger argument carries the policy group alongside the local work order.
    request->set_arg_trigger_adhoc_request(local_message(wop), policy_group);
    // The local copy only carries the id that a failed trigger replaces;
    // it is never run.
    const ctl_messagep local = local_message(wop);
    const ctl_queuep reply = reply_queue(request);

    Out->msg(output::SEV_INFO, "Sending trigger adhoc request to the TEZ");
    const ctl_queue::rettype sent = callhome.send(request, reply);
    // A send failure still gives the never-run local copy a new wid, and returns EXIT_CONNECT so
    // the caller can tell an unreachable server from a refusal.
    if (sent != ctl_queue::enqueued_ret) {
        Out->msg(output::SEV_INFO, "Unable to contact the TEZ for trigger adhoc, proceeding with operation");
        debug::msg("adhoc_man::trigger_workorder ctl_callhome request failed with '%s'", ctl_queue::rettype_image(sent));
        reset_wid(local, "trigger_workorder");
        return EXIT_CONNECT;
    }
    // Starts null, so a dequeue that leaves it empty counts as no answer.
    ctl_messagep answer;
    ctl_queuep unused;
    const ctl_queue::rettype got = reply->dequeue(answer, unused, timeoutsecs());
    if (got != ctl_queue::dequeued_ret || answer.isnull()) {
        if (got == ctl_queue::timeout_ret)
            debug::msg("adhoc_man::trigger_workorder adhoc request timeout");
        else
            debug::msg("adhoc_man::trigger_workorder dequeue failed with '%s'", ctl_queue::rettype_image(got));
        Out->msg(output::SEV_INFO, unable_to_contact);
        reset_wid(local, "request_workorder");
        return EXIT_CONNECT;
    }

    // Only an adhoc_request can carry the trigger's result; any other kind is traced with its
    // secrets masked and returns EXIT_MISC.
    if (answer->gettype().ty != T::adhoc_request) {
        debug::msg(
            "adhoc_man::trigger_workorder received invalid ctl_message type(%s) from trigger adhoc response:\n%s",
            answer->gettype().image().tostr(), masked(answer).tostr());
        Out->msg(output::SEV_ERR, "Workorder request failed, invalid response");
        return EXIT_MISC;
    }
    int haderr = 0;
    ustring type_text, status, errdesc, new_wid;
    // Fills new_wid with the id the server gave the work order it issued, reported below on
    // success.
    if (!answer->get_res_trigger_adhoc_request(haderr, type_text, status, errdesc, new_wid)) {
        Out->msg(output::SEV_ERR, "Failed to process trigger adhoc equest response");
        return EXIT_MISC;
    }
    if (haderr != 0) {
        // The server refused: the trigger failed, whatever the link did.
        Out->msg(output::SEV_ERR, "Trigger adhoc request failed (Error %d): %s", haderr, errdesc.tostr());
        return EXIT_MISC;
    }
    Out->msg(output::SEV_INFO, "The trigger adhoc message requested a workorder successful, the New WID is %s",
             new_wid.tostr());
    return EXIT_OK;
}
