// Agent messages: one message between the client agent and the management
// console server, held as an XML element whose name is the message's
// command and whose attributes carry its fields as text (numbers in
// decimal, flags "yes" or "no"). Every message built by kind or by name
// carries "msgver" "1"; a message that wants an answer carries "ack" "yes".
//
// Beside the element a message keeps the outcome of its last exchange
// (status), the connect time-out, the local address seen on the last
// connection and a named pipe it was handed. The builders (msg_...) each
// fill a message that was constructed with the right command.
//
// The engine-spawning thread writes the work-order-finished record into a
// work order's log with msg_workorder_finished; nothing of it is sent.
//
// The exchange with the management console server (the server's side is
// the product's, not ours; this is all the agent relies on), on one
// connection that the caller opens and closes:
//   1. On TLS, for every command but "browse" and "logdir", the server
//      speaks first: one greeting message that must read as CR_SUCCESS.
//   2. Every body, either way, is a capsule: a 4-byte length (host order,
//      little-endian here) and that many bytes. An enciphered body follows
//      a premessage capsule holding the one byte 0x01 and is AES-128-ECB
//      with PKCS#7 padding under the agent-message key. That cipher only
//      obfuscates: the protection of a link is TLS.
//   3. A body of more than 32000 bytes goes in 32000-byte pieces; the
//      server answers each full piece with a message carrying "continue",
//      and a shorter (possibly empty) piece ends the body. A binary
//      transfer sends the element alone (its preamble), then its value in
//      pieces, each answered with "continue", then the closing tag.
//   4. The server's final answer is one message; "errno" above 0 reports
//      an error, its text in "errdesc". A message with "ack" "no" sent
//      without a greeting reads no final answer.
// Traces of what goes either way ("sent:", "recv:", the greeting, piece
// dumps) print the masked image (masked_image): credentials never reach a
// log.
//
// Each message to the console server goes on a connection of its own:
// send resolves the server of the agent information, connects (retrying
// as asked; under TLS the server's chain and the dialled name are
// verified), lets sendp do the exchange and hangs up. The registration
// builders describe the client host: its names (the host lists) and the
// local address from which the console server is reached (one echo probe).
// The parts that read the agent information are built with the agent
// (src/agent/agent_message_*.cpp).
//
// Threads: a message is used by one thread at a time. The two host lists
// are process-wide and change only through their setters; the builders
// read them unlocked.
#pragma once

#include "common/files/fileref.h"
#include "common/memory/ortle.h"
#include "common/memory/refcounter.h"
#include "common/memory/safepool.h"
#include "common/net/ipaddr.h"
#include "common/net/sock.h"
#include "common/strings/stringlist.h"
#include "common/strings/ustring.h"
#include "common/time/datetime.h"
#include "common/xml/ctlids.h"
#include "common/xml/xml_message.h"
#include "pnclient/obk_setting.h"

class agent_info;
class agent_messagep;
class namedpipe;

// ---- kinds and outcomes ----------------------------------------------------------
// Message kinds; xam_kind_image gives the element name of each.
enum xam_kind : int {
    XAM_FIRST_VALUE = 0,
    XAM_NO_MESSAGE = 0,
    XAM_CLIENT = 1,
    XAM_PLUGIN = 2,
    XAM_WORKORDER = 3,
    XAM_ADHOC = 4,
    XAM_BROWSE = 5,
    XAM_WUB = 6,
    XAM_STATUS = 7,
    XAM_LOGDIR = 8,
    XAM_HELLO = 9,
    XAM_MESSAGE = 10,
    XAM_LAST_VALUE = 11,
};

// "UNKNOWN" for a value outside the table.
ustring xam_kind_image(xam_kind kind);

// Outcome of a send or receive; on a message about to be sent,
// CR_RAW_MESSAGE and CR_BINARY_MESSAGE choose how it goes out.
enum xam_status : int {
    CR_SUCCESS = 0,
    CR_ERROR = 1,
    CR_ALREADY_REGISTERED = 2,
    CR_CID_NOT_FOUND = 4,
    CR_SAID_NOT_FOUND = 8,
    CR_INCOMPATIBLE_VERSION = 16,
    CR_NO_CONNECTION = 33,
    CR_INVALID_MESSAGE = 34,
    CR_RAW_MESSAGE = 35,
    CR_BINARY_MESSAGE = 36,
    CR_LAST_MESSAGE = 37,
};

// The name padded with blanks to 23 characters; "UNKNOWN" for a value
// outside the table and for the three codes that have no name there.
ustring xam_status_image(xam_status status);

// Error numbers of the console server, in an answer's "errno".
enum tezMsgErrorCodes {
    TEZ_INVALID_MESSAGE = 1,
    TEZ_INVALID_UNKNOWN_CID = 100,
    TEZ_UNKNOWN_CLIENT = 103,
    TEZ_MISSING_CID = 106,
    TEZ_UNDEFINED_REQUEST = 100001,
    TEZ_ACCEPTS_UNSECURE_CLIENTS_ONLY = 100004,
    TEZ_ACCEPTS_SECURE_CLIENTS_ONLY = 100005,
    ROOT_CERT_SESSION_TICKET_DISABLED = 100101,
    TEZ_INTERNAL_SERIAL_NUMBER_ERROR = 100201,
    TEZ_NETWORKCONFIG_REQUEST_ERROR = 100202,
    TEZ_CLIENT_UNREGISTERED = 100203,
};

// ---- the message ------------------------------------------------------------------
class agent_message : public xml_message {
public:
    // The largest capsule the receiver accepts (15 MiB).
    static constexpr int max_message_size = 15728640;

    // ---- construction ----
    // No name yet; "msgver" "1".
    agent_message();
    // Element `name`; "msgver" "1".
    explicit agent_message(const ustring& name);
    // Element xam_kind_image(kind); the client ids, then "msgver" "1".
    agent_message(xam_kind kind, const cidtype& cid);
    // Built from XML text (parsed when parse); no "msgver" is added.
    agent_message(const ustring& mess, bool parse);
    agent_message(const fileref& mess, bool parse);
    // Releases the named pipe, then the element.
    ~agent_message() override;

    // ---- identifiers ----
    // "wid" = wid.image(true).
    void aenter(const widtype& wid);
    // Nothing for pidtype::none; else "pid" = name, "pidnum" = number.
    void aenter(const pidtype& pid);
    // "cid", then "targetCid", "vcCid", "targetUUID" for each one set.
    void aenter(const cidtype& cid);
    void aenter(const cidtype& cid, const pidtype& pid, const widtype& wid);
    // pidtype::none when neither "pid" nor "pidnum" is defined.
    pidtype get_pid() const;
    cidtype get_cid() const;
    void get_ids(cidtype& cid, pidtype& pid, widtype& wid) const;

    // ---- queries ----
    // getbool("ack", false); false for a message that is not valid.
    bool needs_ack() const;
    // -1 for a message that is not valid, 0 without "errno", else "errno".
    int get_error() const;
    // False for "browse" and "logdir" (exact case), true for any other
    // command: whether a sender waits for the server's greeting first.
    bool listenfirst() const;
    const IPADDR& get_observed_clientaddr() const { return clientip; }
    void set_connection_timeout(int seconds) { connection_timeout = seconds; }
    void set_namedpipe(const ortle::shared_ptr<namedpipe>& pipe) { npp = pipe; }

    // ---- trace ----
    // Does nothing: agent messages are not dumped attribute by attribute.
    void dump(const ustring& notes) const;
    // "recv: %s" at SEV_VERBOSE with the bytes of m, credentials masked
    // (see masked_image).
    static void printdebug(const fileref& m);
    // The text of m with the value of every attribute whose name holds
    // "password", "passwd", "ticket", "sessionid", "key" or "cred" (any
    // letter case) replaced by "*****". Element text, comments, character
    // data, declarations and processing instructions are copied as they
    // stand, skipped as the XML reader skips them.
    static ustring masked_image(const fileref& m);
    static bool is_credential_name(const ustring& name);

    // ---- capsules ----
    // The body of one capsule; a null buffer on every failure. A missing,
    // oversized or short body closes the socket. A wait longer than
    // timeoutsecs (0: no limit) throws tcpsock::timeout.
    static fileref lowrecv(tcpsockp connp, int timeoutsecs);
    // Exactly one byte, 0x01: the capsule announcing an enciphered one.
    static bool obfuscated_premessage(const fileref& data);
    // One message body, plain or deciphered; null or empty on failure.
    // Throws tcpsock::timeout as lowrecv.
    static fileref recvcapsule(tcpsockp server, int timeoutsecs);
    // data plain, or (bObfuscate) enciphered after the premessage; true
    // when every capsule went out whole. Nothing is sent when the key
    // setting is unusable.
    static bool sendcapsule(tcpsockp server, const fileref& data, bool bObfuscate, int timeoutsecs);
    // Enciphers (encode) or deciphers data under the agent-message key;
    // deciphering fewer than 32000 bytes appends one zero byte, so that the
    // XML reader parses the text in place. Empty in, empty out; null when
    // the cipher fails.
    static fileref obfuscate(const fileref& data, bool encode);

    // ---- answers ----
    // Reads and classifies the server's answer to this message, just sent:
    // CR_NO_CONNECTION (socket closed), CR_ERROR (run stage stopped, empty
    // answer), CR_RAW_MESSAGE (a "browse" of the exchange plug-in kind: the
    // answer is its text value), CR_INVALID_MESSAGE (does not parse), else
    // CR_SUCCESS, an "errno" in the answer being reported only. Null when
    // the wait timed out. A null server reads as a closed one.
    agent_messagep receive_message(tcpsockp server, int acktimeoutsecs);

    // ---- sending ----
    // The largest plaintext of one capsule; longer bodies go in pieces.
    static constexpr int piece_size = 32000;
    // Sends this message on an open socket and reads the answer: the last
    // answer parsed, or a fresh message when none was read, its status
    // telling the outcome (CR_SUCCESS, CR_ERROR, CR_NO_CONNECTION,
    // CR_INVALID_MESSAGE). Null when the greeting or the final answer timed
    // out. The status of this message chooses what goes: CR_RAW_MESSAGE
    // its text value, CR_BINARY_MESSAGE a binary transfer of the value,
    // anything else its XML text. The socket stays open.
    agent_messagep sendp(tcpsockp server);
    // The binary transfer of this message's value (for sendp): the last
    // answer, which holds "continue" when the server took every piece.
    agent_messagep send_binary_mess(tcpsockp server, int acktimeoutsecs);

    // ---- builders: each fills this message, built with its command ----
    void msg_hello();
    void msg_rmclient();
    void msg_plugin(const ustring& type, const pidtype& pid, const ustring& version, const ustring& desc);
    void msg_rmplugin(const pidtype& pid);
    void msg_adhoc(const pidtype& pid);
    void msg_browse_workorders(const ustring& widimage);
    void msg_status(const pidtype& pid, const widtype& wid, const ustring& statustext);
    void msg_workorder_progress(const pidtype& pid, const widtype& wid, int phase, int maxphase);
    void msg_workorder_started(const pidtype& pid, const widtype& wid, int errcode, const ustring& errdesc);
    // The work-order-finished record of a work order's log. REQUIRES: the
    // command "workorder_finished" (another is reported and filled all the
    // same). An unset time is written "NullValue"; "errormessage" and
    // "errorrealm" are written even when empty.
    void msg_workorder_finished(const widtype& wid, const pidtype& pid, const datetime& startUTC,
                                const datetime& finishUTC, int errorcode, const ustring& errormessage,
                                const ustring& errorrealm);
    // A summary text that does not parse is left out; the rest goes on.
    void msg_workorder_wrapup(const pidtype& pid, const widtype& wid, const datetime& start, const datetime& finish,
                              const ustring& errorrealm, int error_exitcode, const ustring& usSummaryXml);
    // REQUIRES: the command "workorder" (another is reported and filled).
    void msg_workorder_sessionchk(const cidtype& cid, const pidtype& pid, const widtype& wid,
                                  const sessionidtype& sid);

    // ---- connecting to the console server ----
    // Connects to the console server of `info` (tezname(), tezport(); under
    // TLS the port + 2000, + 2002 with use_csr_port, the port itself with
    // force_tcp_port, which leaves the connection unencrypted), retrying
    // retrycount times with a pause of retrysecs (ended early by a wake-up
    // of the agent; none when 0), sends this message with sendp and hangs
    // up. With replaceIPaddr, "ipaddr" becomes the connection's local
    // address. The result of sendp; null when the server was never reached,
    // the run stage stopped or the wake-up queue was terminated.
    agent_messagep send(agent_info& info, int retrysecs, int retrycount, bool replaceIPaddr, bool use_csr_port,
                        bool force_tcp_port);
    // An open socket of the kind `encrypt` names ("tls": the server's chain
    // and, when a name was dialled, the name verified) to tezaddr, bound to
    // the agent's netbind, counted in the agent's retry counters; null on
    // failure, and always without agent information.
    tcpsockp connect(const IPADDR& tezaddr, const ustring& encrypt, agent_info* infop);
    // Closes the socket unless it is null or closed already.
    static void hangup(tcpsockp tez);

    // ---- builders of the client registration ----
    // "type" "request", "ack" "yes", then "client_hostname_list": bindHostname
    // when bBindToken and it is neither empty nor "."; else the host lists,
    // this host's name and (bSendHostlist) its names as "DNSname" children,
    // repeated entries removed and address literals filtered by family
    // (remove_ipv6oripv4). An empty hostname is reported (<5436>) and the
    // current host name used.
    void msg_workorder_request(const ustring& hostname, bool bSendHostlist, bool bNeedIPV4,
                               const ustring& bindHostname, bool bBindToken);
    // The registration: version, host name (with the host list unless
    // bExplicitNameSpecified), address and listen ports when the listen
    // port of `globalinfo` is open (else, unless init_or_uninit_option,
    // <5621> and paging off in `reginfo`), os_type, isclientos, profile,
    // description (left out only when null), kvndomain, tezgroup, tezaddr,
    // kvnacl, secure-st-version, csn.
    void msg_client(const ustring& type, const ustring& description, const ustring& kvndomain,
                    const stringlist& kvnacl, agent_info& reginfo, agent_info& globalinfo,
                    bool bExplicitNameSpecified, const IPADDR& regip, bool init_or_uninit_option,
                    const ustring& cert_serial_number);
    void msg_client_root_cert_request(agent_info& reginfo, const ustring& kvndomain, const IPADDR& regip);
    // "csr" holds the whole file; left out (with a trace line) when it
    // cannot be read.
    void msg_client_csr(const ustring& certificate_request_file, const ustring& alg);
    void msg_client_networkconfig_request(agent_info& reginfo, const IPADDR& regip);
    // The address comes from an echo probe of the console server.
    void msg_client_certificate_status(agent_info& reginfo, const ustring& root_serial, const ustring& cert_serial);

    // ---- host names and addresses ----
    // "hostname"; with bGenerateList also "fqhostname" (the canonical host
    // name in lower case, unless it starts with "localhost") and one
    // "DNSname" child per entry of hostnamelist that holds no ':'.
    void add_hostname(const ustring& usHostname, bool bGenerateList);
    // "ipaddr" = the address without port; nothing for the empty address.
    void add_ipaddr(const IPADDR& regip);
    void add_ipaddr(const agent_info& reginfo);
    // The local address (port 0) from which the console server of reginfo
    // answers one echo probe, sent from its netbind (or else its registered
    // address); the empty address when the probe failed (SEV_INFO).
    static IPADDR resolve_client_ip(const agent_info& reginfo);
    // Four dot-separated decimal parts of at most 255, or any text with a
    // ':'.
    static bool isipaddr(const ustring& ipaddr);
    // Names always stay; address literals stay when IPv4 (bNeedIPV4), or
    // else when neither IPv4, global multicast nor link- or site-local.
    static stringlist remove_ipv6oripv4(const stringlist& hostname_list, bool bNeedIPV4);
    // First occurrences in order; entries compare ignoring letter case.
    static stringlist dedup_hostname_list(const stringlist& hostname_list);

    // ---- host lists (process-wide) ----
    static void set_hostnamelist(const stringlist& list) { hostnamelist = list; }
    static void set_allhostnamelist(const stringlist& list) { allhostnamelist = list; }
    static stringlist hostnamelist;
    static stringlist allhostnamelist;

    // ---- test seams (null restores the system's call) ----
    // This host's canonical name, in place of netsys::getcanonicalhostname.
    using canonicalnamefn = ustring (*)();
    static void set_canonical_name_seam(canonicalnamefn fn);
    // The console server's address, in place of IPADDR(name, port).
    using resolvefn = IPADDR (*)(const ustring& name, unsigned port);
    static void set_resolver_seam(resolvefn fn);
    static IPADDR resolve_tez(const ustring& name, unsigned port);

    // ---- members ----
    xam_status status = CR_SUCCESS;
    // Below 0: the debug word's default.
    int connection_timeout = -1;
    IPADDR clientip;
    ortle::shared_ptr<namedpipe> npp;

private:
    agent_message(const agent_message&) = delete;
    agent_message& operator=(const agent_message&) = delete;

    PN_HEAP_ALLOC_TAG(agent_message, "agent_message")
};

class agent_messagep : public refcounter<agent_message> {
public:
    agent_messagep() = default;
    agent_messagep(agent_message* p) : refcounter<agent_message>(p) {}
    agent_messagep(const agent_messagep& o) = default;
    agent_messagep& operator=(const agent_messagep& o) = default;
    ~agent_messagep() override = default;

    PN_POOLED_ALLOC(agent_messagep)
};

// The key of enciphered agent messages: PNORACLE_AGENT_KEY (see
// obk_setting.h).
const obk_setting& agent_message_obk();
