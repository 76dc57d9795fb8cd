// Agent messages: connecting to the management console server of the
// agent information, with retries, and hanging up.
#include "agent/agent_info.h"
#include "common/app/uapp.h"
#include "common/log/debug.h"
#include "common/log/output.h"
#include "pnclient/agent_message.h"

namespace {

// True only while the application's staging still allows the running stage; send checks it before
// and after each pause, so a shutdown that starts during a wait ends the retries instead of
// dialling again.
bool mayrun() { return uapp::staging()->canRun(RSTAGE_RUNNING); }

// One failed attempt (or unresolved name) in the agent's counters.
void countfailure(agent_info& info) {
    // An unresolved name and a refused connection count alike: both the total since start and the
    // run since the last successful connection grow by one.
    info.incrementRetriesSinceStart();
    info.incrementRetriesSinceLastConnect();
}

}  // namespace

// Returns an empty pointer when the server name is empty, the name does not resolve, or no attempt
// connects. Otherwise the single connection carries this one exchange and is closed after it.
agent_messagep agent_message::send(agent_info& info, int retrysecs, int retrycount, bool replaceIPaddr,
                                   bool use_csr_port, bool force_tcp_port) {
    const ustring tezname = info.tezname();
    if (tezname.isempty()) {
        debug::msg("agent_message::send info.tezname is empty");
        return agent_messagep();
    }
    const bool use_ssl = info.use_ssl();
    int port = info.tezport();
    // Worked example: tezport 5000 with TLS gives port 7000, or 7002 with use_csr_port. With
    // force_tcp_port, port 5000 stays and the plain "proprietary" type is used.
    if (use_ssl && !force_tcp_port) port += use_csr_port ? 2002 : 2000;
    const ustring encrypt(use_ssl && !force_tcp_port ? "tls" : "proprietary");
    if (use_ssl && force_tcp_port && Out != nullptr)
        Out->msg(SEV_WARN, "Connecting to %s:%d over plain TCP: this connection is not encrypted", tezname.tostr(),
                 port);
    // The name is resolved once, so every retry below dials this same address even if the record's
    // server changes meanwhile.
    const IPADDR address = resolve_tez(tezname, static_cast<unsigned>(port));
    debug::msg("agent_message::send info.tezname:'%s' info.tezport:%d encrypt='%s' use_ssl=%d, replaceIP=%d",
               tezname.tostr(), port, encrypt.tostr(), use_ssl ? 1 : 0, replaceIPaddr ? 1 : 0);
    if (!address.isResolved()) {
        if (Out != nullptr) Out->msg(SEV_ERR, "<5336>Unable to resolve tez server name \"%s\"", tezname.tostr());
        countfailure(info);
        return agent_messagep();
    }

    tcpsockp tez = connect(address, encrypt, &info);
    // The loop allows up to retrycount+1 connects in all. For example, retrycount 3 with retrysecs
    // 10 makes at most 4 attempts with three 10-second pauses, each of which a wake-up can cut
    // short.
    for (int attempt = 0; tez.isnull() && attempt < retrycount; ++attempt) {
        if (!mayrun()) break;
        if (Out != nullptr) Out->msg(SEV_INFO, "<5059>unable to connect, sleep(%d) then retrying", retrysecs);
        // A pause of 0 seconds retries at once: the agent's wait would take
        // 0 as "no limit".
        if (retrysecs > 0 && info.wait_for_wakeup(retrysecs * 1000)) break;
        if (!mayrun()) break;
        tez = connect(address, encrypt, &info);
    }
    if (tez.isnull()) return agent_messagep();

    // When asked, the message's "ipaddr" field becomes the local address of this socket. If the
    // socket reports no address, the field keeps its previous value.
    if (replaceIPaddr) {
        clientip = tez->clientaddr();
        if (clientip.getaddr() == IPADDR::none.getaddr()) {
            debug::msg("agent_message::send could not get local IP from socket");
        } else {
            const ustring now = clientip.image(false);
            debug::msg("agent_message::send replacing orig IP addr '%s' with new IP addr '%s'",
                       getstring(ustring("ipaddr")).tostr(), now.tostr());
            enter("ipaddr", now);
        }
    }
    // The socket is closed after sendp whatever it returned.
    agent_messagep answer = sendp(tez);
    hangup(tez);
    return answer;
}

// Builds the socket type from the encrypt string and opens it from the agent's netbind address.
// Success resets the since-last-connect counter to 0 and stamps the connect time; failure closes
// the socket, logs, and counts a failure when infop is given.
tcpsockp agent_message::connect(const IPADDR& tezaddr, const ustring& encrypt, agent_info* infop) {
    const tsocktype type(encrypt);
    debug::msg("agent_message::connect: connecting to %s encrypt='%s' s='%s'", tezaddr.image(true).tostr(),
               encrypt.tostr(), type.image().tostr());
    tcpsockp s = tcpsock::createrawclientp(type, tezaddr, 0);
    bool opened = false;
    ustring netbind;
    if (s.isdefined()) {
        // A negative connection_timeout falls back to debug::xflag[9] as the timeout.
        s->setconntimeout(connection_timeout >= 0 ? connection_timeout : debug::xflag[9]);
        if (type == tsocktype::ssl) {
            if (infop != nullptr) {
                debug::msg("agent_message::connect: socket is ssl");
                // The server proves itself: its chain and the name dialled.
                s->set_SSL_conn_opts(true, infop->get_ssl_two_way_auth(), true);
                s->set_SSL_peer_name(infop->tezname());
            } else {
                debug::msg("agent_message::connect: infop is null - can't access ssl certs");
            }
        }
        // Without the agent's settings no socket is opened: a TLS one could
        // not be checked.
        if (infop != nullptr) {
            netbind = infop->getNetbind();
            opened = s->open(netbind);
        }
    }
    if (opened) {
        if (netbind.isempty())
            debug::msg("Successfully connected to %s.", tezaddr.image(true).tostr());
        else
            debug::msg("Successfully connected to %s from %s.", tezaddr.image(true).tostr(), netbind.tostr());
        // infop is not null here: opened can only become true inside the infop branch.
        infop->resetRetriesSinceLastConnect();
        infop->setLastConnectTime(datetime());
        return s;
    }
    if (s.isdefined()) s->close();
    if (Out != nullptr) Out->msg(SEV_ERR, "<5365>Cannot connect to %s.", tezaddr.image(true).tostr());
    if (infop != nullptr) countfailure(*infop);
    return tcpsockp();
}

// A null or already closed socket is left alone, so hanging up twice does nothing more.
void agent_message::hangup(tcpsockp tez) {
    if (tez.isnull() || tez->isclosed()) return;
    debug::msg("agent_message::hangup closing socket");
    tez->close();
    debug::msg("agent_message::hangup closed connection");
}
