// The message catalogue of agent administration, forwarding, federation,
// the other product's sessions and the request and event records: one
// table of builders and readers, each row a message text, one operation
// on it and what it gives (a builder's result and the message it leaves,
// a reader's outputs); every message left also reads back from its text
// unchanged. Then the rows with behaviour of their own: list counts,
// replacing a forwarded token, federation and the qsp_ round trips.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/log/debug.h"
#include "pnclient/ctl_message.h"
#include "pnclient/workorder.h"
#include "support/outcapture.h"
#include "support/tracecapture.h"
#include "support/ustring_text.h"

namespace {

using T = ctl_message::type;
using xmlv = ortle::vector<xml_messagep>;
using ctlv = ortle::vector<ctl_messagep>;
using clients = std::vector<ctl_message::client_data>;

// Fixed ids and a date feed every builder row, and their values show up in the expected strings,
// for example P as pid=ora pidnum=1002. Each row in rows() pairs an input text with a lambda. The
// table test parses that text through message() into a fresh ctl_message, runs the lambda on it
// and compares the returned string. describe() turns an element tree into one canonical line, so
// comparisons ignore attribute order. After each row, the table test serialises the message with
// fimage, parses it again and requires the same description. The later tests cover behaviour that
// spans several calls: count assertions seen through tracecapture, token replacement inside a
// forward, and round trips through text.
const pidtype P(ustring("ora"), 1002);
// The work-order id image W100#2 appears unchanged as wid=W100#2 in every builder row that takes
// W.
const widtype W(ustring("W100#2"));
const cidtype C(ustring("C1"));
// 86400 seconds after the epoch is exactly one day, which is why the agent status rows expect
// last_connect=1970-01-02 00:00:00.
const datetime D(static_cast<epoch_t>(86400));

// Builds a bare element with only a command name and no attributes or children. Rows use it as a
// new child list for plugin_list and update_fc_status. They also use it as a non-null placeholder
// that a reader must overwrite, as in the "stale" row that expects null afterwards.
xml_messagep elem(const char* name) { return xml_messagep(new xml_message(ustring(name))); }

std::string describe(const xml_messagep& x);

// "kind(name=value ...)": attributes but mid sorted and decoded, then the
// children in order.
std::string describe(const xml_messagep& x) {
    // A null element renders as the word null, so a reader row can show that it cleared its
    // output; the expected "true 4 null" relies on this.
    if (x.isnull()) return "null";
    std::vector<std::string> f;
    // Every attribute except mid is listed, with its value taken through getstring. This is why
    // entity text such as &amp; in an input appears decoded in the expected strings.
    for (const ustring& k : x->keys())
        if (str(k) != "mid") f.push_back(str(k) + "=" + str(x->getstring(k)));
    // Sorting makes the line independent of the order the element keeps its keys in, so expected
    // strings list attributes alphabetically, for example ack before cid before ip.
    std::sort(f.begin(), f.end());
    // The children entry is pushed after the sort, so it always comes last whatever letters the
    // attribute names start with.
    if (!x->children.empty()) {
        std::string kids = "children=";
        // Each child is described by the same function and the results are comma-joined, so
        // nesting reads as, for example, params(children=param(key=a value=1)).
        for (size_t i = 0; i < x->children.size(); ++i) kids += (i ? "," : "") + describe(x->children[i]);
        f.push_back(kids);
    }
    // The command name leads. An element with neither attributes nor children renders as the bare
    // name, for example "snapup" or "false ctl_request".
    std::string s = str(x->getcommand());
    if (f.empty()) return s;
    s += "(";
    for (size_t i = 0; i < f.size(); ++i) s += (i ? " " : "") + f[i];
    return s + ")";
}

// Parses the text into a new ctl_message. A text the parser marks invalid fails the test with that
// text attached, but the message is still returned so the row goes on running and its other checks
// still report.
ctl_messagep message(const std::string& text) {
    ctl_messagep m(new ctl_message(ustring(text.c_str())));
    EXPECT_TRUE(m->valid()) << text;
    return m;
}

// Renders a bool as true or false so results concatenate into one comparable string.
std::string b(bool v) { return v ? "true" : "false"; }
// Takes long, so int, unsigned and long outputs all widen to it; sizes are cast explicitly where
// they are passed.
std::string n(long v) { return std::to_string(v); }
// Joins all three ids read back into one token. With C, P and W this gives "C1 ora/1002 W100#2",
// so a single comparison checks cid, pid name, pid number and wid together.
std::string ids(const cidtype& c, const pidtype& p, const widtype& w) {
    return str(c.image()) + " " + str(p.name()) + "/" + n(p.number()) + " " + str(w.image(true));
}

// Builder rows: the result and the message left.
std::string built(bool ok, const ctl_message& m) { return b(ok) + " " + describe(m.mess); }
// Overload for builders that return nothing: only the message left behind is described. The bool
// overload above prefixes true or false, so a row shows both whether the builder accepted the
// element and what it wrote.
std::string built(const ctl_message& m) { return describe(m.mess); }

// "k=v,..." sorted.
std::string pairs(const strassoc& m) {
    // Each key is paired with its looked-up value and the pairs are sorted, so the order is fixed.
    // For example the entries s2="" and s1="a<b" render as "s1=a<b,s2=".
    std::vector<std::string> v;
    for (const ustring& k : m.keys()) v.push_back(str(k) + "=" + str(m.lookup(k)));
    std::sort(v.begin(), v.end());
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + v[i];
    return s;
}

// Enters each pair into the given map in place and returns that same map, so a row can fill a map
// inline while passing it as an argument.
strassoc& map_of(strassoc& m, std::initializer_list<std::pair<const char*, const char*>> kv) {
    for (const auto& p : kv) m.enter(ustring(p.first), ustring(p.second));
    return m;
}

// Makes one bare element per name; {"plugin","plugin"} gives the two entries of the plugin list
// row.
xmlv elems(std::initializer_list<const char*> names) {
    xmlv v;
    for (const char* x : names) v.push_back(elem(x));
    return v;
}

// Each text goes through message(), so a work-order text the parser rejects fails the row that
// built the list.
ctlv ctls(std::initializer_list<const char*> texts) {
    ctlv v;
    for (const char* t : texts) v.push_back(message(t));
    return v;
}

// Only ip, port and cid are filled. status and token keep whatever a default client_data holds,
// and the rows expect them to render empty.
ctl_message::client_data client(const char* ip, int port, const char* cid) {
    ctl_message::client_data c;
    c.ip = ustring(ip);
    c.port = port;
    c.cid = cidtype(ustring(cid));
    return c;
}

// Renders each client as ip:port/cid/status/token, comma-joined. Empty fields leave adjacent
// slashes, so a client with only ip a:b and port 4002 renders as "a:b:4002///".
std::string client_list(const clients& v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i)
        s += (i ? "," : "") + str(v[i].ip) + ":" + n(v[i].port) + "/" + str(v[i].cid.image()) + "/" + str(v[i].status) +
             "/" + str(v[i].token);
    return s;
}

// A forward wraps a snapup that carries the token flag twice: once in directives, beside an
// unrelated level flag, and once in free-form. The table rows and the replacement test share it.
// The replacement test expects the directives flag rewritten and the free-form copy removed.
const char* const forward_with_token =
    "<remote_forward remote_agent_ip=\"10.1.1.1\" remote_agent_port=\"4000\" browsetimeout=\"30\">"
    "<snapup wid=\"W1\"><directives><flag name=\"vsr-auth-token-key\" value=\"old\" type=\"password\"/>"
    "<flag name=\"level\" value=\"full\"/></directives>"
    "<free-form><flag name=\"vsr-auth-token-key\" value=\"stale\"/></free-form></snapup></remote_forward>";

// A federation request with two clients whose cid, status and token are all empty. It is the
// starting point for the rows that assign ids, and its length of two is what the mismatched-length
// row is checked against.
const char* const two_clients =
    "<federate_clients type=\"request\"><client ip=\"10.0.0.2\" port=\"4001\" cid=\"\" status=\"\" token=\"\"/>"
    "<client ip=\"10.0.0.3\" port=\"4002\" cid=\"\" status=\"\" token=\"\"/></federate_clients>";

// ---- the table -----------------------------------------------------------------------------
struct row {
    // Streamed with each failing comparison, so a broken row is named in the test output.
    const char* name;
    // Parsed afresh for every run, so no row sees what an earlier row changed.
    std::string xml;
    // Receives the parsed message and may change it. Whatever it leaves behind is then checked
    // again by the readback step of the table test.
    std::function<std::string(ctl_message&)> op;
    // Compared exactly, with no trimming, so spacing and attribute order in the expected text must
    // match describe() and the helpers byte for byte.
    std::string expected;
};

const std::vector<row>& rows() {
    // A function-local static, built on the first call only. The lambdas capture nothing and read
    // only the file-level constants, so building it once is enough.
    static const std::vector<row> r = {
        // agent administration: builders
        {"agent status request", "<agent_status/>",
         [](ctl_message& m) {
             // The request form: the row expects only ack=true written, with none of the answer's
             // fields.
             m.set_arg_agent_status();
             return built(m);
         },
         "agent_status(ack=true)"},
        {"agent status answer", "<agent_status/>",
         [](ctl_message& m) {
             m.set_res_agent_status(C, ustring("9.1"), ustring("10.0.0.5"), 4000, 1, 2, 3, D, 4, 5);
             return built(m);
         },
         "agent_status(ack=false cid=C1 connect_retries=4 error_count=2 fatal_count=3 ip=10.0.0.5:4000 "
         "last_connect=1970-01-02 00:00:00 total_connect_retries=5 version=9.1 warning_count=1)"},
        {"console status answer", "<tez_status/>",
         [](ctl_message& m) {
             // Name and port are joined into ip=srv1:28001. The two bools land, in that order, on
             // allowadhocfileselection=false and allowuserinitiatedsnapups=true.
             m.set_res_tez_status(ustring("srv1"), 28001, ustring("7.2"), false, true);
             return built(m);
         },
         "tez_status(ack=false allowadhocfileselection=false allowuserinitiatedsnapups=true ip=srv1:28001 "
         "version=7.2)"},
        {"console status request", "<tez_status/>",
         [](ctl_message& m) {
             // As with the agent status request, only ack=true is expected.
             m.set_arg_tez_status();
             return built(m);
         },
         "tez_status(ack=true)"},
        {"storage server status answer", "<hfs_status/>",
         [](ctl_message& m) {
             // Host and port are joined into ip=h1:9000; the path is written as given.
             m.set_res_hfs_status(ustring("h1"), 9000, ustring("/kvn"));
             return built(m);
         },
         "hfs_status(ack=false ip=h1:9000 path=/kvn)"},
        {"settings answer carries no ack", "<get_settings/>",
         [](ctl_message& m) {
             // Unlike the other answers in the table, this row expects no ack attribute at all,
             // only the two settings.
             m.set_res_get_settings(true, false);
             return built(m);
         },
         "get_settings(backuponbattery=true backuponwireless=false)"},
        {"change of the wireless setting", "<change_settings/>",
         [](ctl_message& m) {
             // Only the attribute for the named setting is written, together with ack=false.
             m.set_arg_change_settings(ctl_message::attr_backuponwireless, false);
             return built(m);
         },
         "change_settings(ack=false backuponwireless=false)"},
        {"change of an unknown setting", "<change_settings/>",
         [](ctl_message& m) {
             // A value outside the named settings is cast in. The row expects no setting attribute
             // to be written, only ack=false, and the builder runs on without failing.
             m.set_arg_change_settings(static_cast<ctl_message::agent_setting_type>(7), true);
             return built(m);
         },
         "change_settings(ack=false)"},
        {"activation, forced update wins over uninit", "<activation/>",
         [](ctl_message& m) {
             // Both flags are true. The row expects type=update with ack=false and no uninit
             // attribute, which is the case the row name describes.
             m.ctl_activation_message(ustring("tez1"), 28001, ustring("dom"), ustring("k0"), true, true);
             return built(m);
         },
         "activation(ack=false orig_kvn_name=k0 path=dom port=28001 server_name=tez1 type=update)"},
        {"activation, uninit", "<activation/>",
         [](ctl_message& m) {
             // Uninit alone gives type=update, uninit=true and ack=true, so only the forced update
             // drops the ack.
             m.ctl_activation_message(ustring("tez1"), 28001, ustring("dom"), ustring("k0"), true, false);
             return built(m);
         },
         "activation(ack=true orig_kvn_name=k0 path=dom port=28001 server_name=tez1 type=update uninit=true)"},
        {"activation, register", "<activation/>",
         [](ctl_message& m) {
             // With both flags false the type becomes register and ack=true; no uninit attribute
             // is written.
             m.ctl_activation_message(ustring("tez1"), 28001, ustring("dom"), ustring("k0"), false, false);
             return built(m);
         },
         "activation(ack=true orig_kvn_name=k0 path=dom port=28001 server_name=tez1 type=register)"},
        {"work order received, no error text", "<workorder_received/>",
         [](ctl_message& m) {
             // Error number 0 with empty text gives no errdesc attribute and ack=true.
             m.ctl_workorder_received_message(C, P, W, 0, ustring(""));
             return built(m);
         },
         "workorder_received(ack=true cid=C1 errno=0 pid=ora pidnum=1002 wid=W100#2)"},
        {"work order received, error, no answer wanted", "<workorder_received/>",
         [](ctl_message& m) {
             // Saves the whole flag word before setting one bit in it, and restores it before
             // returning. This keeps the change confined to this row, since rows() and later tests
             // run in the same process.
             const unsigned long was = debug::xflag[27];
             debug::xflag[27] |= 0x800;
             // With the bit set and a non-zero error, the row expects ack=false and errdesc
             // holding the raw text "bad & worse". The readback then shows the ampersand survives
             // being written as text.
             m.ctl_workorder_received_message(C, P, W, 7, ustring("bad & worse"));
             // Restored right after the build, so the describe that follows and every later row
             // run with the original value.
             debug::xflag[27] = was;
             return built(m);
         },
         "workorder_received(ack=false cid=C1 errdesc=bad & worse errno=7 pid=ora pidnum=1002 wid=W100#2)"},
        {"empty plug-in list", "<plugin_list><old/></plugin_list>",
         [](ctl_message& m) { return built(m.set_res_plugin_list(xmlv()), m); },
         "false plugin_list(ack=false children=old)"},
        {"plug-in list replaces the children", "<plugin_list><old/></plugin_list>",
         [](ctl_message& m) { return built(m.set_res_plugin_list(elems({"plugin", "plugin"})), m); },
         "true plugin_list(ack=false children=plugin,plugin)"},
        {"plug-in list request", "<plugin_list/>",
         [](ctl_message& m) {
             // The plugin list request writes only ack=true.
             m.set_arg_plugin_list();
             return built(m);
         },
         "plugin_list(ack=true)"},
        {"plug-in", "<plugin/>",
         [](ctl_message& m) { return built(m.set_res_plugin(3, ustring("ora"), true, false), m); },
         "true plugin(id=3 pluginname=ora sccrestore=true sccvalidate=false)"},
        {"work-order list", "<workorder_list><old/></workorder_list>",
         [](ctl_message& m) {
             // The count is passed as 2 with two work orders, which matches. The old child is
             // replaced, and each work order's element becomes a child in order: snapup(wid=W1),
             // then restore(wid=W2).
             m.set_res_workorder_list(2, ctls({"<snapup wid=\"W1\"/>", "<restore wid=\"W2\"/>"}));
             return built(m);
         },
         "workorder_list(ack=false count=2 children=snapup(wid=W1),restore(wid=W2))"},
        {"work-order list request", "<workorder_list/>",
         [](ctl_message& m) {
             // Like the other list requests, only ack=true is expected.
             m.set_arg_workorder_list();
             return built(m);
         },
         "workorder_list(ack=true)"},
        {"file-catalogue status", "<update_fc_status/>",
         [](ctl_message& m) { return built(m.set_arg_update_fc_status(4, elem("snapup")), m); },
         "true update_fc_status(status=4 children=snapup)"},
        {"file-catalogue status is strict", "<snapup/>",
         [](ctl_message& m) { return built(m.set_arg_update_fc_status(4, elem("x")), m); }, "false snapup"},
        {"client id answer writes the main id only", "<cid_query/>",
         [](ctl_message& m) {
             // The id has a main part C9 and a second part T9. The row expects only
             // remote_agent_cid=C9 to be written, and the second part appears nowhere in the
             // element.
             return built(m.set_res_arg_cid_query(cidtype(ustring("C9"), ustring("T9"))), m);
         },
         "true cid_query(remote_agent_cid=C9)"},
        {"secondary ticket", "<secondary_session_ticket/>",
         [](ctl_message& m) {
             // The key k1 is expected twice, as key and as last_ctl_man_key, alongside the three
             // ids.
             m.set_res_secondary_session_ticket(ustring("k1"), C, P, W);
             return built(m);
         },
         "secondary_session_ticket(cid=C1 key=k1 last_ctl_man_key=k1 pid=ora pidnum=1002 wid=W100#2)"},

        // agent administration: readers
        {"agent status read", "<agent_status cid=\"C1\" version=\"9.1\" ip=\"10.0.0.5:4000\" warning_count=\"1\" "
                              "error_count=\"2\" fatal_count=\"3\" last_connect=\"1970-01-02 00:00:00\" "
                              "connect_retries=\"4\" total_connect_retries=\"5\"/>",
         [](ctl_message& m) {
             cidtype cid;
             ustring version, ip;
             // Every numeric output starts at -1, so a field the reader failed to set would show
             // -1 in the result instead of the value.
             int port = -1, w = -1, e = -1, f = -1, r = -1, t = -1;
             datetime last;
             m.get_res_agent_status(cid, version, ip, port, w, e, f, last, r, t);
             // The three counts, and the two retry counts, are concatenated without spaces, so 1,
             // 2, 3 render as "123" and 4, 5 as "45".
             return str(cid.image()) + " " + str(version) + " " + str(ip) + ":" + n(port) + " " + n(w) + n(e) + n(f) +
                    " " + str(last.image(true, false)) + " " + n(r) + n(t);
         },
         "C1 9.1 10.0.0.5:4000 123 1970-01-02 00:00:00 45"},
        {"console status without flags allows both", "<tez_status ip=\"srv1:28001\" version=\"7.2\"/>",
         [](ctl_message& m) {
             ustring name, version;
             int port = -1;
             bool adhoc = false, user = false;
             // Both flags start false, yet the result is true true: when the attributes are absent
             // the reader sets both to allowed.
             m.get_res_tez_status(name, port, version, adhoc, user);
             return str(name) + " " + n(port) + " " + str(version) + " " + b(adhoc) + " " + b(user);
         },
         "srv1 28001 7.2 true true"},
        {"console status flags read", "<tez_status allowadhocfileselection=\"false\" allowuserinitiatedsnapups=\"no\"/>",
         [](ctl_message& m) {
             // With no ip attribute, the name "keep" and port -1 come back untouched. "no" reads
             // as false just as "false" does.
             ustring name("keep"), version;
             int port = -1;
             bool adhoc = true, user = true;
             m.get_res_tez_status(name, port, version, adhoc, user);
             return str(name) + " " + n(port) + " " + b(adhoc) + " " + b(user);
         },
         "keep -1 false false"},
        {"storage server status read", "<hfs_status ip=\"h1:9000\" path=\"/kvn&amp;x\"/>",
         [](ctl_message& m) {
             ustring addr, path;
             int port = -1;
             // The path's &amp; comes back decoded, as "/kvn&x".
             m.get_res_hfs_status(addr, port, path);
             return str(addr) + " " + n(port) + " " + str(path);
         },
         "h1 9000 /kvn&x"},
        {"settings default to off", "<get_settings/>",
         [](ctl_message& m) {
             // Both start true; absent attributes reset both to false, so the reader always writes
             // its outputs.
             bool battery = true, wireless = true;
             m.get_res_get_settings(battery, wireless);
             return b(battery) + " " + b(wireless);
         },
         "false false"},
        {"a change of both settings reports the battery", "<change_settings backuponbattery=\"true\" "
                                                          "backuponwireless=\"false\"/>",
         [](ctl_message& m) {
             // The type starts at the wireless value so a change is visible. With both attributes
             // present the battery setting is reported, as type 0 with its value true.
             ctl_message::agent_setting_type ty = ctl_message::attr_backuponwireless;
             bool setting = false;
             const bool ok = m.get_arg_change_settings(ty, setting);
             return b(ok) + " " + n(ty) + " " + b(setting);
         },
         "true 0 true"},
        {"a change of the wireless setting", "<change_settings backuponwireless=\"yes\"/>",
         [](ctl_message& m) {
             // "yes" reads as true, and the reported type is 1, the wireless setting.
             ctl_message::agent_setting_type ty = ctl_message::attr_backuponbattery;
             bool setting = false;
             const bool ok = m.get_arg_change_settings(ty, setting);
             return b(ok) + " " + n(ty) + " " + b(setting);
         },
         "true 1 true"},
        {"a change of nothing", "<change_settings/>",
         [](ctl_message& m) {
             // Neither attribute present: the reader returns false and leaves both the type and
             // the setting as they were, 1 and true.
             ctl_message::agent_setting_type ty = ctl_message::attr_backuponwireless;
             bool setting = true;
             const bool ok = m.get_arg_change_settings(ty, setting);
             return b(ok) + " " + n(ty) + " " + b(setting);
         },
         "false 1 true"},
        {"activation read", "<activation type=\"update\" uninit=\"true\" server_name=\"tez1\" port=\"28001\" "
                            "path=\"dom\" orig_kvn_name=\"k0\"/>",
         [](ctl_message& m) {
             bool uninit = false;
             ustring type, addr, domain, orig;
             int port = -1;
             // The && chain stops at the first reader that fails. On this element all three
             // succeed, so uninit, type, and the address, port, domain and original name are all
             // filled.
             const bool ok = m.get_arg_activate(uninit) && m.get_arg_activate_type(type) &&
                             m.get_arg_activate(addr, port, domain, orig);
             return b(ok) + " " + b(uninit) + " " + str(type) + " " + str(addr) + ":" + n(port) + " " + str(domain) +
                    " " + str(orig);
         },
         "true true update tez1:28001 dom k0"},
        {"activation readers are strict", "<agent_status type=\"update\" uninit=\"true\"/>",
         [](ctl_message& m) {
             bool uninit = false;
             ustring type("keep");
             // Called separately, not chained, so each reader's refusal of a non-activation
             // element shows on its own. Both return false, and the outputs keep "keep" and false.
             const bool one = m.get_arg_activate(uninit);
             const bool two = m.get_arg_activate_type(type);
             return b(one) + " " + b(two) + " " + str(type) + " " + b(uninit);
         },
         "false false keep false"},
        {"error of an answer without errno", "<snapup errdesc=\"x &lt; y\"/>",
         [](ctl_message& m) {
             int had = -7;
             ustring desc("keep");
             // Without errno the number keeps -7, while the description is read and decoded,
             // giving "x < y".
             m.get_res_error(had, desc);
             return n(had) + " '" + str(desc) + "'";
         },
         "-7 'x < y'"},
        {"error of an answer without either", "<snapup/>",
         [](ctl_message& m) {
             int had = -7;
             ustring desc("keep");
             // With neither attribute the number stays -7 but the description is cleared to empty,
             // so the description output is always written.
             m.get_res_error(had, desc);
             return n(had) + " '" + str(desc) + "'";
         },
         "-7 ''"},
        {"error of an answer with errno", "<remote_forward errno=\"12\"/>",
         [](ctl_message& m) {
             int had = -7;
             ustring desc("keep");
             // errno 12 is read, and the missing description again clears "keep" to empty.
             m.get_res_error(had, desc);
             return n(had) + " '" + str(desc) + "'";
         },
         "12 ''"},
        {"token", "<status_get><token/><token value=\"a&amp;b\"/></status_get>",
         [](ctl_message& m) {
             ustring s("keep");
             // The first token child has no value. The row expects false with s untouched, even
             // though a later token has a value; compare the next row, where a non-token child
             // comes first.
             const bool ok = m.get_res_token(s);
             return b(ok) + " " + str(s);
         },
         "false keep"},
        {"token with a value", "<status_get><other/><token value=\"a&amp;b\"/></status_get>",
         [](ctl_message& m) {
             ustring s("keep");
             // A non-token child before the token is passed over, and the value comes back decoded
             // as "a&b".
             const bool ok = m.get_res_token(s);
             return b(ok) + " " + str(s);
         },
         "true a&b"},
        {"plug-in list read", "<plugin_list><plugin id=\"1\"/><plugin id=\"2\"/></plugin_list>",
         [](ctl_message& m) {
             // The output starts with a stale entry. The result lists only the two plugins, so the
             // reader empties the vector before filling it.
             ctlv v = ctls({"<stale/>"});
             const bool ok = m.get_res_plugin_list(v);
             std::string s = b(ok);
             for (const ctl_messagep& c : v) s += " " + describe(c->mess);
             return s;
         },
         "true plugin(id=1) plugin(id=2)"},
        {"plug-in read", "<plugin id=\"3\" pluginname=\"ora\" sccrestore=\"true\"/>",
         [](ctl_message& m) {
             int id = -1;
             ustring name;
             bool restore = false, validate = true;
             // sccvalidate is absent and comes back false although it started true, while
             // sccrestore="true" is read.
             const bool ok = m.get_res_plugin(id, name, restore, validate);
             return b(ok) + " " + n(id) + " " + str(name) + " " + b(restore) + " " + b(validate);
         },
         "true 3 ora true false"},
        {"plug-in description", "<plugin-description pid-ordinal=\"2\" pid=\"ora\" interface=\"ctl\" exe=\"pnoracle\" "
                                "desc=\"Oracle\"/>",
         [](ctl_message& m) {
             int ordinal = -1;
             ustring pid, iface, exe, desc;
             // Each of the five attributes maps to one output; the ordinal text 2 becomes the int
             // 2.
             const bool ok = m.get_res_plugin_description(ordinal, pid, iface, exe, desc);
             return b(ok) + " " + n(ordinal) + " " + str(pid) + " " + str(iface) + " " + str(exe) + " " + str(desc);
         },
         "true 2 ora ctl pnoracle Oracle"},
        {"work-order list read", "<workorder_list count=\"2\"><snapup/><restore/></workorder_list>",
         [](ctl_message& m) {
             unsigned int count = 0;
             // The stale entry is dropped again. The count comes from the attribute and the
             // entries from the two children, snapup and restore.
             ctlv v = ctls({"<stale/>"});
             const bool ok = m.get_res_workorder_list(count, v);
             std::string s = b(ok) + " " + n(count);
             for (const ctl_messagep& c : v) s += " " + describe(c->mess);
             return s;
         },
         "true 2 snapup restore"},
        {"work-order list reader is strict", "<plugin_list count=\"2\"><snapup/></plugin_list>",
         [](ctl_message& m) {
             unsigned int count = 9;
             ctlv v;
             // On a plugin_list element the reader returns false, and the count keeps 9 and the
             // vector stays empty although that element has a count and a child.
             const bool ok = m.get_res_workorder_list(count, v);
             return b(ok) + " " + n(count) + " " + n(static_cast<long>(v.size()));
         },
         "false 9 0"},
        {"file-catalogue status without nested message", "<update_fc_status status=\"4\"/>",
         [](ctl_message& m) {
             int status = -1;
             // Starts non-null. With no child the reader sets it to null, the "null" in the
             // expected text.
             xml_messagep nested = elem("stale");
             const bool ok = m.get_arg_update_fc_status(status, nested);
             return b(ok) + " " + n(status) + " " + describe(nested);
         },
         "true 4 null"},
        {"file-catalogue status with nested message", "<update_fc_status status=\"4\"><snapup/><x/></update_fc_status>",
         [](ctl_message& m) {
             int status = -1;
             xml_messagep nested;
             // Two children are present, and only the first, snapup, is handed back as the nested
             // message.
             const bool ok = m.get_arg_update_fc_status(status, nested);
             return b(ok) + " " + n(status) + " " + describe(nested);
         },
         "true 4 snapup"},
        {"client id answer without id", "<cid_query/>",
         [](ctl_message& m) {
             cidtype cid(ustring("keep"));
             // No remote_agent_cid attribute: false, and the id keeps its previous image.
             const bool ok = m.get_res_arg_cid_query(cid);
             return b(ok) + " " + str(cid.image());
         },
         "false keep"},
        {"client id answer replaces every part", "<cid_query remote_agent_cid=\"C9\"/>",
         [](ctl_message& m) {
             cidtype cid(ustring("old"), ustring("T1"));
             // The id starts with main part old and second part T1. After the read the main part
             // is C9 and the target part is gone, so the whole id is replaced, not just its main
             // part.
             const bool ok = m.get_res_arg_cid_query(cid);
             return b(ok) + " " + str(cid.image()) + " " + b(cid.hasCID(cidtype::kind_targetcid));
         },
         "true C9 false"},

        // forwarding
        {"forward with host list", "<remote_forward/>",
         [](ctl_message& m) {
             // The overload taking a host list and a timeout. true gives ack=true, 30 gives
             // browsetimeout=30, the hosts land in client_hotsname_list, and the request becomes
             // the only child.
             return built(m.set_req_arg_remote_forward(message("<snapup wid=\"W1\"/>"), ustring("10.1.1.1"), 4000,
                                                       ustring("h1,h2"), true, 30),
                          m);
         },
         "true remote_forward(ack=true browsetimeout=30 client_hotsname_list=h1,h2 remote_agent_ip=10.1.1.1 "
         "remote_agent_port=4000 children=snapup(wid=W1))"},
        {"forward for a client", "<remote_forward/>",
         [](ctl_message& m) {
             // The overload taking a client id. false gives ack=false, the client id lands in
             // client_id, and the row expects browsetimeout=180 even though no timeout is passed.
             return built(m.set_req_arg_remote_forward(message("<snapup/>"), ustring("10.1.1.1"), 4000, false,
                                                       ustring("cl9")),
                          m);
         },
         "true remote_forward(ack=false browsetimeout=180 client_id=cl9 remote_agent_ip=10.1.1.1 "
         "remote_agent_port=4000 children=snapup)"},
        {"forward of nothing", "<remote_forward/>",
         [](ctl_message& m) {
             // A null request is refused with false, and the element keeps its bare form.
             return built(m.set_req_arg_remote_forward(ctl_messagep(), ustring("10.1.1.1"), 4000, true, 30), m);
         },
         "false remote_forward"},
        {"forward builder is strict", "<snapup/>",
         [](ctl_message& m) {
             // Called on a snapup element, not a forward: false, and the snapup is left unchanged.
             return built(m.set_req_arg_remote_forward(message("<restore/>"), ustring("10.1.1.1"), 4000, true,
                                                       ustring("cl9")),
                          m);
         },
         "false snapup"},
        {"forward answer keeps the response only", "<remote_forward><a/><b/></remote_forward>",
         [](ctl_message& m) { return built(m.set_res_arg_remote_forward(3, message("<snapup ack=\"false\"/>")), m); },
         "true remote_forward(ack=false errno=3 children=snapup(ack=false))"},
        {"forward read", "<remote_forward remote_agent_ip=\"10.1.1.1\" remote_agent_port=\"4000\" "
                         "client_hotsname_list=\"h1,h2\" browsetimeout=\"30\"><restore wid=\"W2\"/><x/></remote_forward>",
         [](ctl_message& m) {
             // The first child, restore(wid=W2), becomes the request; the trailing x child is
             // ignored. The ip and port come back as separate outputs.
             ctl_messagep req;
             ustring ip, hosts;
             int port = -1, timeout = -1;
             const bool ok = m.get_req_arg_remote_forward(req, ip, port, hosts, timeout);
             return b(ok) + " " + describe(req->mess) + " " + str(ip) + ":" + n(port) + " " + str(hosts) + " " +
                    n(timeout);
         },
         "true restore(wid=W2) 10.1.1.1:4000 h1,h2 30"},
        {"forward request without a child", "<remote_forward remote_agent_ip=\"10.1.1.1\" remote_agent_port=\"4000\" "
                                            "client_hotsname_list=\"h\" browsetimeout=\"30\"/>",
         [](ctl_message& m) {
             ctl_messagep req;
             ustring ip("keep"), hosts("keep");
             int port = -1, timeout = -1;
             // Both overloads, with and without hosts, return false when the forward has no child.
             // ip and hosts keep "keep", port and timeout keep -1, and the request stays null, so
             // no output is written at all.
             const bool four = m.get_req_arg_remote_forward(req, ip, port, timeout);
             const bool five = m.get_req_arg_remote_forward(req, ip, port, hosts, timeout);
             return b(four) + " " + b(five) + " " + b(req.isnull()) + " " + str(ip) + " " + n(port) + " " +
                    str(hosts) + " " + n(timeout);
         },
         "false false true keep -1 keep -1"},
        {"forward answer read", "<remote_forward errno=\"3\"/>",
         [](ctl_message& m) {
             int code = -1;
             // The errno attribute is read as the code; an answer needs no child.
             const bool ok = m.get_res_arg_remote_forward(code);
             return b(ok) + " " + n(code);
         },
         "true 3"},
        {"a forward with the token flag is token based", forward_with_token,
         [](ctl_message& m) {
             // A static check taking a ctl_messagep. The message is wrapped in a new ctl_message
             // around the same element, and a forward whose snapup has the flag in directives
             // counts as token based.
             return b(ctl_message::isWorkorderTokenbased(ctl_messagep(new ctl_message(m.mess))));
         },
         "true"},
        {"a work order itself is not", "<snapup><directives><flag name=\"vsr-auth-token-key\" value=\"t\"/>"
                                       "</directives></snapup>",
         [](ctl_message& m) { return b(ctl_message::isWorkorderTokenbased(ctl_messagep(new ctl_message(m.mess)))); },
         "false"},
        {"a forward without a child is not", "<remote_forward/>",
         [](ctl_message& m) {
             // A forward with no child is not token based, and neither is a null pointer; both
             // give false without failing.
             return b(ctl_message::isWorkorderTokenbased(ctl_messagep(new ctl_message(m.mess)))) + " " +
                    b(ctl_message::isWorkorderTokenbased(ctl_messagep()));
         },
         "false false"},
        {"a forward whose token lies elsewhere is not", "<remote_forward><snapup><free-form><flag "
                                                        "name=\"vsr-auth-token-key\" value=\"t\"/></free-form>"
                                                        "</snapup></remote_forward>",
         [](ctl_message& m) { return b(ctl_message::isWorkorderTokenbased(ctl_messagep(new ctl_message(m.mess)))); },
         "false"},

        // federation
        {"federation initiator", "<federate_clients/>",
         [](ctl_message& m) { return built(m.set_req_arg_federate_clients(ustring("10.0.0.1")), m); },
         "true federate_clients(initiator_agent_ip=10.0.0.1)"},
        {"federation request from a client list", "<federate_clients/>",
         [](ctl_message& m) {
             // The ids of the old message, cid, pid, pidnum and wid, are copied onto the
             // federation element with type=request and ack=true. One client child is written per
             // entry in list order, with status and token empty.
             clients list = {client("10.0.0.2", 4001, "c0"), client("10.0.0.3", 4002, "")};
             ctl_messagep old = message("<snapup cid=\"C1\" pid=\"ora\" pidnum=\"1002\" wid=\"W100#2\"/>");
             return built(m.set_req_arg_federate_clients(old, list), m);
         },
         "true federate_clients(ack=true cid=C1 pid=ora pidnum=1002 type=request wid=W100#2 "
         "children=client(cid=c0 ip=10.0.0.2 port=4001 status= token=),client(cid= ip=10.0.0.3 port=4002 status= "
         "token=))"},
        {"federation ids: time-out and an id", two_clients,
         [](ctl_message& m) {
             // Ids pair with clients by position. "TIMEOUT" yields status=timeout with an empty
             // cid, while c1 becomes the second client's cid.
             return built(m.set_req_arg_federate_clients(
                              std::vector<cidtype>{cidtype(ustring("TIMEOUT")), cidtype(ustring("c1"))}),
                          m);
         },
         "true federate_clients(type=request children=client(cid= ip=10.0.0.2 port=4001 status=timeout token=),"
         "client(cid=c1 ip=10.0.0.3 port=4002 status= token=))"},
        {"federation ids: errors", two_clients,
         [](ctl_message& m) {
             // Both "Cid_Query_Error" and "error" give status=error with an empty cid.
             return built(m.set_req_arg_federate_clients(std::vector<cidtype>{cidtype(ustring("Cid_Query_Error")),
                                                                              cidtype(ustring("error"))}),
                          m);
         },
         "true federate_clients(type=request children=client(cid= ip=10.0.0.2 port=4001 status=error token=),"
         "client(cid= ip=10.0.0.3 port=4002 status=error token=))"},
        {"federation ids of another length", two_clients,
         [](ctl_message& m) {
             // Captures output during the call. One id against two clients gives false and the
             // printed mismatch line, and both clients keep their empty fields.
             outcapture out;
             const bool ok = m.set_req_arg_federate_clients(std::vector<cidtype>{cidtype(ustring("c1"))});
             return b(ok) + " " + b(out.has("CID list size doesn't match the client list size!")) + " " +
                    describe(m.mess);
         },
         "false true federate_clients(type=request children=client(cid= ip=10.0.0.2 port=4001 status= token=),"
         "client(cid= ip=10.0.0.3 port=4002 status= token=))"},
        {"federation clients read", "<federate_clients type=\"request\"><client ip=\"10.0.0.2\" port=\"4001\" "
                                    "cid=\"c0\" status=\"ok\" token=\"t&amp;1\"/><client ip=\"a&#58;b\" port=\"4002\"/>"
                                    "</federate_clients>",
         [](ctl_message& m) {
             ustring type;
             clients v;
             // &amp; and &#58; come back decoded. The second client has no cid, status or token
             // attributes, so those fields render empty.
             const bool ok = m.get_arg_federate_clients(type, v);
             return b(ok) + " " + str(type) + " " + client_list(v);
         },
         "true request 10.0.0.2:4001/c0/ok/t&1,a:b:4002///"},
        {"federation client without port", "<federate_clients type=\"request\"><client ip=\"10.0.0.2\" "
                                           "port=\"4001\"/><client ip=\"10.0.0.3\" port=\"\"/></federate_clients>",
         [](ctl_message& m) {
             ustring type;
             clients v;
             // An empty port makes the whole read fail: false, with the type still read and the
             // list left empty.
             const bool ok = m.get_arg_federate_clients(type, v);
             return b(ok) + " " + str(type) + " " + n(static_cast<long>(v.size()));
         },
         "false request 0"},
        {"federation without clients", "<federate_clients type=\"reply\"/>",
         [](ctl_message& m) {
             ustring type, ty;
             clients v;
             // With no clients the two-argument reader returns false but still fills the type.
             const bool ok = m.get_arg_federate_clients(type, v);
             // The one-argument overload reads only the type and returns true on the same element.
             const bool ok_type = m.get_arg_federate_clients(ty);
             return b(ok) + " " + str(type) + " " + b(ok_type) + " " + str(ty);
         },
         "false reply true reply"},

        // sessions of the other product
        {"qsp backup request, every field", "<qsp_start_backup_session/>",
         [](ctl_message& m) {
             strassoc params(8, false);
             // Both optional values are passed by pointer. Non-null pointers make the builder
             // write browse_time=-5 and retention_time=1700000000, negative value included.
             const long browse = -5, retention = 1700000000;
             return built(m.set_arg_qsp_start_backup_session(
                              C, P, W, ustring("srv"), ustring("cli"), 1, 2, true, ustring("pol"), ustring("pool"),
                              map_of(params, {{"a", "1"}}), ustring("J1"), &browse, &retention, ustring("S1")),
                          m);
         },
         "true qsp_start_backup_session(backup_level=2 backup_type=1 browse_time=-5 cid=C1 client_hostname=cli "
         "jobid=J1 media_pool=pool pid=ora pidnum=1002 policy_backup=true policy_name=pol retention_time=1700000000 "
         "saveset_name=S1 server_hostname=srv wid=W100#2 children=params(children=param(key=a value=1)))"},
        {"qsp backup request, optional fields unset", "<qsp_start_backup_session/>",
         [](ctl_message& m) {
             strassoc params(8, false);
             // Null pointers and empty job id and saveset name leave those attributes out. The
             // empty policy name and media pool are still written as empty, and empty params add
             // no params child.
             return built(m.set_arg_qsp_start_backup_session(C, P, W, ustring("srv"), ustring("cli"), 1, 2, false,
                                                             ustring(""), ustring(""), params, ustring(""), nullptr,
                                                             nullptr, ustring("")),
                          m);
         },
         "true qsp_start_backup_session(backup_level=2 backup_type=1 cid=C1 client_hostname=cli media_pool= pid=ora "
         "pidnum=1002 policy_backup=false policy_name= server_hostname=srv wid=W100#2)"},
        {"qsp backup request read", "<qsp_start_backup_session cid=\"C1\" pid=\"ora\" pidnum=\"1002\" wid=\"W100#2\" "
                                    "server_hostname=\"srv\" backup_type=\"1\" policy_backup=\"true\" jobid=\"J1\" "
                                    "saveset_name=\"S1\" browse_time=\"-5\"/>",
         [](ctl_message& m) {
             cidtype cid;
             pidtype pid;
             widtype wid;
             // client_host starts as "keep" and comes back empty although the attribute is absent,
             // so the reader clears missing strings.
             ustring server, client_host("keep"), policy, pool, jobid, saveset;
             int type = -1, level = -1;
             bool policy_backup = false;
             strassoc params(8, false);
             map_of(params, {{"old", "1"}});
             // retention keeps 77 because the attribute is absent, while browse reads -5. params
             // keeps old=1 because the element has no params child.
             long browse = 0, retention = 77;
             const bool ok = m.get_arg_qsp_start_backup_session(cid, pid, wid, server, client_host, type, level,
                                                                policy_backup, policy, pool, params, jobid, &browse,
                                                                &retention, saveset);
             // backup_level is absent and reads 0, so type 1 and level 0 concatenate to "10" in
             // the result.
             return b(ok) + " " + ids(cid, pid, wid) + " " + str(server) + " '" + str(client_host) + "' " + n(type) +
                    n(level) + " " + b(policy_backup) + " " + str(jobid) + " " + str(saveset) + " " + n(browse) +
                    " " + n(retention) + " " + pairs(params);
         },
         "true C1 ora/1002 W100#2 srv '' 10 true J1 S1 -5 77 old=1"},
        {"qsp backup request without the optional fields", "<qsp_start_backup_session browse_time=\"9\"/>",
         [](ctl_message& m) {
             cidtype cid;
             pidtype pid;
             widtype wid;
             ustring s1, s2, s3, s4, jobid("keepJ"), saveset("keepS");
             int i1 = 0, i2 = 0;
             bool b1 = false;
             strassoc params(8, false);
             // Null pointers are accepted even though browse_time is present. jobid and saveset
             // keep "keepJ" and "keepS" when their attributes are absent, unlike client_host in
             // the previous row.
             const bool ok = m.get_arg_qsp_start_backup_session(cid, pid, wid, s1, s2, i1, i2, b1, s3, s4, params,
                                                                jobid, nullptr, nullptr, saveset);
             return b(ok) + " " + str(jobid) + " " + str(saveset);
         },
         "true keepJ keepS"},
        {"qsp backup answer", "<qsp_start_backup_session/>",
         [](ctl_message& m) {
             strassoc params(8, false);
             // The map value v&w is written raw into the param child, and the row's readback shows
             // it survives text. Error code 0 and an empty message are still written as
             // attributes.
             return built(m.set_res_qsp_start_backup_session(C, P, W, ustring("ss1"), 3, ustring("dh"),
                                                             ustring("/dev/x"), 65536, 9,
                                                             map_of(params, {{"k", "v&w"}}), 0, ustring("")),
                          m);
         },
         "true qsp_start_backup_session(cid=C1 device_block_size=65536 device_fd=9 device_hostname=dh "
         "device_path=/dev/x device_type=3 errorcode=0 errormessage= pid=ora pidnum=1002 saveset_id=ss1 wid=W100#2 "
         "children=params(children=param(key=k value=v&w)))"},
        {"qsp recover request", "<qsp_start_recover_session/>",
         [](ctl_message& m) {
             strassoc params(8, false);
             // An empty params map again adds no child; cloneid and jobid are written as given.
             return built(m.set_arg_qsp_start_recover_session(C, P, W, ustring("srv"), ustring("cli"), 4,
                                                              ustring("ss1"), params, ustring("C1"), ustring("J2")),
                          m);
         },
         "true qsp_start_recover_session(cid=C1 client_hostname=cli cloneid=C1 jobid=J2 pid=ora pidnum=1002 "
         "recover_type=4 saveset_id=ss1 server_hostname=srv wid=W100#2)"},
        {"qsp recover request read", "<qsp_start_recover_session recover_type=\"4\" saveset_id=\"ss1\" cloneid=\"C1\" "
                                     "jobid=\"J2\"><params><param key=\"a\" value=\"1\"/></params>"
                                     "</qsp_start_recover_session>",
         [](ctl_message& m) {
             cidtype cid;
             pidtype pid;
             widtype wid;
             ustring server, client_host, saveset, clone, jobid;
             int type = -1;
             strassoc params(8, false);
             // The params child is read into the map, giving a=1. The absent server, client and
             // ids leave their outputs as the reader sets them, which this row does not check.
             const bool ok = m.get_arg_qsp_start_recover_session(cid, pid, wid, server, client_host, type, saveset,
                                                                 params, clone, jobid);
             return b(ok) + " " + n(type) + " " + str(saveset) + " " + str(clone) + " " + str(jobid) + " " +
                    pairs(params);
         },
         "true 4 ss1 C1 J2 a=1"},
        {"qsp recover answer writes ss_params first", "<qsp_start_recover_session/>",
         [](ctl_message& m) {
             strassoc ss(8, false), params(8, false);
             // Two maps go out as two children in order, ss_params first and then params.
             // saveset_size -1 and saveset_time 1700000000 are written as given.
             return built(m.set_res_qsp_start_recover_session(
                              C, P, W, map_of(ss, {{"s", "1"}}), 3, ustring("dh"), ustring("/d"), 512, 7,
                              map_of(params, {{"p", "2"}}), ustring("ss1"), ustring("name"), 1700000000,
                              ustring("cli"), -1, 2, 5, ustring("no & way")),
                          m);
         },
         "true qsp_start_recover_session(cid=C1 device_block_size=512 device_fd=7 device_hostname=dh device_path=/d "
         "device_type=3 errorcode=5 errormessage=no & way pid=ora pidnum=1002 saveset_client=cli saveset_id=ss1 "
         "saveset_name=name saveset_nclones=2 saveset_size=-1 saveset_time=1700000000 wid=W100#2 "
         "children=ss_params(children=param(key=s value=1)),params(children=param(key=p value=2)))"},
        {"qsp end request", "<qsp_end_session/>",
         [](ctl_message& m) {
             strassoc ss(8, false);
             // Here the single map is written as a params child, not ss_params. bytes_done and
             // files_done carry 100 and 3.
             return built(m.set_arg_qsp_end_session(C, P, W, ustring("backup"), map_of(ss, {{"s", "1"}}), 100, 3), m);
         },
         "true qsp_end_session(bytes_done=100 cid=C1 files_done=3 pid=ora pidnum=1002 type=backup wid=W100#2 "
         "children=params(children=param(key=s value=1)))"},
        {"qsp end answer", "<qsp_end_session/>",
         [](ctl_message& m) {
             strassoc params(8, false);
             // An empty map adds no child; the error code and message are always written.
             return built(m.set_res_qsp_end_session(C, P, W, ustring("backup"), params, 2, ustring("e")), m);
         },
         "true qsp_end_session(cid=C1 errorcode=2 errormessage=e pid=ora pidnum=1002 type=backup wid=W100#2)"},
        {"qsp abort", "<qsp_abort_session/>",
         [](ctl_message& m) { return built(m.set_arg_qsp_abort_session(C, P, W, ustring("stop")), m); },
         "true qsp_abort_session(cid=C1 pid=ora pidnum=1002 reason=stop wid=W100#2)"},
        {"qsp progress", "<qsp_update_session_progress/>",
         [](ctl_message& m) { return built(m.set_arg_qsp_update_session_progress(C, P, W, 1, -2, 3, 4), m); },
         "true qsp_update_session_progress(bytes_done=1 cid=C1 files_done=3 pid=ora pidnum=1002 total_bytes=-2 "
         "total_files=4 wid=W100#2)"},
        {"qsp log options", "<qsp_set_log_options/>",
         [](ctl_message& m) { return built(m.set_arg_qsp_set_log_options(C, P, W, 6), m); },
         "true qsp_set_log_options(cid=C1 log_level=6 pid=ora pidnum=1002 wid=W100#2)"},
        {"qsp log message", "<qsp_log_message/>",
         [](ctl_message& m) { return built(m.set_arg_qsp_log_message(C, P, W, true, 2, ustring("hi")), m); },
         "true qsp_log_message(cid=C1 log_level=2 log_message=hi pid=ora pidnum=1002 send_to_server=true "
         "wid=W100#2)"},
        {"qsp builders are strict", "<qsp_log_message/>",
         [](ctl_message& m) { return built(m.set_arg_qsp_abort_session(C, P, W, ustring("stop")), m); },
         "false qsp_log_message"},
        {"qsp log message read", "<qsp_log_message log_level=\"2\" log_message=\"a&lt;b\"/>",
         [](ctl_message& m) {
             cidtype cid;
             pidtype pid;
             widtype wid;
             bool send = true;
             int level = -1;
             ustring text;
             // send starts true and reads false because send_to_server is absent. The message
             // comes back decoded as "a<b".
             const bool ok = m.get_arg_qsp_log_message(cid, pid, wid, send, level, text);
             return b(ok) + " " + b(send) + " " + n(level) + " " + str(text);
         },
         "true false 2 a<b"},
        {"qsp readers are strict", "<qsp_log_message reason=\"x\"/>",
         [](ctl_message& m) {
             cidtype cid;
             pidtype pid;
             widtype wid;
             ustring reason("keep");
             // The abort reader on a log-message element returns false and leaves reason as
             // "keep", even though a reason attribute is present.
             const bool ok = m.get_arg_qsp_abort_session(cid, pid, wid, reason);
             return b(ok) + " " + str(reason);
         },
         "false keep"},

        // request and event records
        {"event read", "<ctl_event key=\"1002-W1\" type=\"2\" trigger=\"t\" status=\"s\" originapp=\"app\" "
                       "processid=\"42\"/>",
         [](ctl_message& m) {
             // The event starts with key x and a different type, so every field the reader fills
             // shows in the result: type 2, trigger, status, key, origin application and process
             // id 42.
             ctl_message::ctl_event ev(ctl_message::ctl_key(ustring("x")), ctl_message::ctl_event::target_completed,
                                       ustring(""), ustring(""));
             const bool ok = m.get_res_ctl_event(ev);
             return b(ok) + " " + n(ev.eventtype) + " " + str(ev.trigger) + " " + str(ev.status) + " " +
                    str(ev.senderkey.image()) + " " + str(ev.originapp) + " " + n(ev.originprocid);
         },
         "true 2 t s 1002-W1 app 42"},
        {"event reader is strict", "<ctl_request key=\"k\" type=\"2\"/>",
         [](ctl_message& m) {
             ctl_message::ctl_event ev(ctl_message::ctl_key(ustring("x")), ctl_message::ctl_event::target_completed,
                                       ustring(""), ustring(""));
             // On a ctl_request element the reader returns false, and the key stays x.
             const bool ok = m.get_res_ctl_event(ev);
             return b(ok) + " " + str(ev.senderkey.image());
         },
         "false x"},
        {"event builder needs its kind", "<ctl_request/>",
         [](ctl_message& m) {
             ctl_message::ctl_event ev(ctl_message::ctl_key(ustring("k")), ctl_message::ctl_event::backup_replicated,
                                       ustring("t"), ustring("s"));
             // set_res_ctl_event on a ctl_request element returns false and leaves the element
             // bare.
             return built(m.set_res_ctl_event(ev), m);
         },
         "false ctl_request"},
    };
    // Returns a reference to the static vector, so callers share one table for the whole run.
    return r;
}

TEST(CtlMessageAdmin, BuildersAndReadersTable) {
    for (const row& rw : rows()) {
        // Each row starts from its own fresh message, so a builder that changes the element cannot
        // leak into another row.
        ctl_messagep m = message(rw.xml);
        EXPECT_EQ(rw.op(*m), rw.expected) << rw.name;
        // What is left reads back from its text unchanged.
        ctl_messagep back = message(text(m->fimage(ustring(""), false)));
        EXPECT_EQ(describe(back->mess), describe(m->mess)) << rw.name;
    }
}

TEST(CtlMessageAdmin, OperationsOnAMessageWithoutElementFail) {
    // Constructed and then given a null element on purpose. Every operation below must then refuse
    // rather than touch an element.
    ctl_message m(xml_messagep{});
    m.mess = xml_messagep();
    ctl_messagep req;
    ustring s("keep");
    int i = -1;
    unsigned int u = 0;
    ctlv v;
    xml_messagep x;
    // Each bool-returning operation is expected to return false on a message with no element.
    EXPECT_FALSE(m.get_req_arg_remote_forward(req, s, i, i));
    EXPECT_FALSE(m.set_res_arg_remote_forward(1, ctl_messagep()));
    EXPECT_FALSE(m.get_res_workorder_list(u, v));
    EXPECT_FALSE(m.get_res_plugin_list(v));
    EXPECT_FALSE(m.set_res_plugin_list(elems({"plugin"})));
    EXPECT_FALSE(m.get_res_token(s));
    EXPECT_FALSE(m.update_vsr_auth_token_remote_forward(ustring("t")));
    // This builder returns nothing. The test only requires it to return, and the later checks to
    // see no side effect on the outputs.
    m.set_res_workorder_list(1, ctls({"<snapup/>"}));
    // On the null element, s, which started as "keep", ends empty while i stays -1, so the
    // description is cleared even with no element present.
    m.get_res_error(i, s);
    EXPECT_EQ(str(s), "");
    EXPECT_EQ(i, -1);
}

// ---- list counts ---------------------------------------------------------------------------
TEST(CtlMessageAdmin, WorkOrderListCountsAreVerifiedNotThrown) {
    // Collects trace output so the count mismatches can be seen as assertion lines, while the
    // calls still return normally.
    tracecapture trace;
    ctl_messagep m = message("<workorder_list/>");
    ctlv list = ctls({"<snapup/>"});
    // The list holds two pointers, one of them null. The size is 2, but only the snapup becomes a
    // child, which trips the size assertion.
    list.push_back(ctl_messagep());
    m->set_res_workorder_list(2, list);
    EXPECT_TRUE(trace.has("assert error (list.size() == mess->children.size())")) << trace.text();
    // The count attribute keeps the passed 2, while just one child is written.
    EXPECT_EQ(describe(m->mess), "workorder_list(ack=false count=2 children=snapup)");

    trace.clear();
    unsigned int count = 0;
    ctlv read;
    // Reading back count 2 against one child logs the count assertion, yet the reader still
    // returns true and hands back the one entry.
    EXPECT_TRUE(m->get_res_workorder_list(count, read));
    EXPECT_TRUE(trace.has("assert error (count == mess->children.size())")) << trace.text();
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(read.size(), 1u);

    trace.clear();
    // The count 1 and one child now agree. The same vector is reused, and the check is that no
    // assertion line appears at all.
    m->set_res_workorder_list(1, ctls({"<restore/>"}));
    EXPECT_TRUE(m->get_res_workorder_list(count, read));
    EXPECT_FALSE(trace.has("assert error")) << trace.text();
}

// ---- the forwarded token -------------------------------------------------------------------
TEST(CtlMessageAdmin, ForwardedTokenIsReplacedInPlace) {
    ctl_messagep m = message(forward_with_token);
    // Started after the message is parsed, so only lines logged by the update are captured.
    tracecapture trace;
    EXPECT_TRUE(m->update_vsr_auth_token_remote_forward(ustring("new")));
    EXPECT_TRUE(trace.has("Updated the workorder with the new token")) << trace.text();
    // The message itself changed: the old flags are gone everywhere, the
    // new one is a password of the directives.
    ctl_messagep back = message(text(m->fimage(ustring(""), false)));
    // The level flag stays first in directives. The token flag is now last there, with
    // type=password and the new value. The free-form copy is removed, leaving an empty free-form.
    EXPECT_EQ(describe(back->mess),
              "remote_forward(browsetimeout=30 remote_agent_ip=10.1.1.1 remote_agent_port=4000 children=snapup("
              "wid=W1 children=directives(children=flag(name=level value=full),flag("
              "name=vsr-auth-token-key type=password value=new)),free-form))");
    // The rewritten message still counts as token based, because the flag is still in directives.
    EXPECT_TRUE(ctl_message::isWorkorderTokenbased(back));
    // simage with these arguments is expected not to contain "new", even though the fimage text
    // above does contain value=new.
    EXPECT_EQ(str(m->simage(ustring(""), false, false)).find("new"), std::string::npos);
}

TEST(CtlMessageAdmin, ForwardedTokenIsLeftAloneWhenItCannotBeReplaced) {
    // Pairs an input with the trace line its refusal must log.
    struct refusal {
        const char* xml;
        const char* line;
    };
    // Three refusals: a validate work order, a snapup whose token flag is only in free-form, and a
    // forward with no child.
    const refusal cases[] = {
        {"<remote_forward><validate><directives><flag name=\"vsr-auth-token-key\" value=\"t\"/></directives>"
         "</validate></remote_forward>",
         "received wrong type of workorder for token "},
        {"<remote_forward><snapup><directives><flag name=\"level\" value=\"full\"/></directives>"
         "<free-form><flag name=\"vsr-auth-token-key\" value=\"t\"/></free-form></snapup></remote_forward>",
         "Did not find vsr-auth-token-key flag in directives section"},
        {"<remote_forward/>", "received wrong type of workorder for token "},
    };
    for (const refusal& c : cases) {
        ctl_messagep m = message(c.xml);
        // Captured before the call, so the final check proves that a refused update leaves the
        // element exactly as it was.
        const std::string before = describe(m->mess);
        tracecapture trace;
        EXPECT_FALSE(m->update_vsr_auth_token_remote_forward(ustring("new"))) << c.xml;
        EXPECT_TRUE(trace.has(c.line)) << trace.text();
        EXPECT_EQ(describe(m->mess), before);
    }
}

// ---- round trips ---------------------------------------------------------------------------
TEST(CtlMessageAdmin, FederationRoundTrips) {
    ctl_messagep m = message("<federate_clients/>");
    // The third client has an & in its ip and port 0, to check escaping and a zero port through
    // text.
    clients list = {client("10.0.0.2", 4001, ""), client("10.0.0.3", 4002, ""), client("h&co", 0, "")};
    // The first call copies the snapup's ids (here only cid C1) and writes the three clients. The
    // second assigns ids to them by position.
    ASSERT_TRUE(m->set_req_arg_federate_clients(message("<snapup cid=\"C1\"/>"), list));
    ASSERT_TRUE(m->set_req_arg_federate_clients(
        std::vector<cidtype>{cidtype(ustring("c1")), cidtype(ustring("timeout")), cidtype(ustring("c3"))}));
    ctl_messagep back = message(text(m->fimage(ustring(""), false)));
    ustring type;
    clients read;
    ASSERT_TRUE(back->get_arg_federate_clients(type, read));
    EXPECT_EQ(str(type), "request");
    // The & in h&co and the port 0 both survive the round trip through text.
    EXPECT_EQ(client_list(read), "10.0.0.2:4001/c1//,10.0.0.3:4002//timeout/,h&co:0/c3//");
    // The cid copied from the snapup in the first call reads back from the federation message.
    EXPECT_EQ(str(back->getcid().image()), "C1");
}

TEST(CtlMessageAdmin, OtherProductSessionsRoundTrip) {
    strassoc ss(8, false), params(8, false);
    // The values include <, an empty string, an & in a key and quotes in a value, so escaping of
    // keys and values in both maps is checked through text.
    map_of(ss, {{"s1", "a<b"}, {"s2", ""}});
    map_of(params, {{"p&1", "\"q\""}});
    ctl_messagep m = message("<qsp_start_recover_session/>");
    // A negative saveset time and a size of 9000000000, above the largest 32-bit signed value
    // 2147483647, check that long fields keep their full value through text.
    ASSERT_TRUE(m->set_res_qsp_start_recover_session(C, P, W, ss, 3, ustring("dh"), ustring("/d"), 512, 7, params,
                                                     ustring("ss1"), ustring("n&m"), -1700000000L, ustring("cli"),
                                                     9000000000L, 2, 5, ustring("e")));
    ctl_messagep back = message(text(m->fimage(ustring(""), false)));
    cidtype cid;
    pidtype pid;
    widtype wid;
    strassoc ss_read(8, false), params_read(8, false);
    int type = 0, block = 0, fd = 0, nclones = 0, err = 0;
    ustring host, path, id, name, cli, msg;
    long when = 0, size = 0;
    ASSERT_TRUE(back->get_res_qsp_start_recover_session(cid, pid, wid, ss_read, type, host, path, block, fd,
                                                        params_read, id, name, when, cli, size, nclones, err, msg));
    EXPECT_EQ(ids(cid, pid, wid), "C1 ora/1002 W100#2");
    // The empty value of s2 reads back as present and empty, not missing.
    EXPECT_EQ(pairs(ss_read), "s1=a<b,s2=");
    EXPECT_EQ(pairs(params_read), "p&1=\"q\"");
    EXPECT_EQ(str(name), "n&m");
    EXPECT_EQ(when, -1700000000L);
    EXPECT_EQ(size, 9000000000L);
    // The five int outputs are checked at once: 3 + 512 + 7 + 2 + 5 = 529.
    EXPECT_EQ(type + block + fd + nclones + err, 3 + 512 + 7 + 2 + 5);

    ctl_messagep end = message("<qsp_end_session/>");
    // A negative byte count, -3, is passed here to check that sign survives the end-session
    // fields.
    ASSERT_TRUE(end->set_arg_qsp_end_session(C, P, W, ustring("recover"), ss, -3, 4));
    back = message(text(end->fimage(ustring(""), false)));
    ustring session;
    strassoc end_read(8, false);
    long bytes = 0, files = 0;
    ASSERT_TRUE(back->get_arg_qsp_end_session(cid, pid, wid, session, end_read, bytes, files));
    EXPECT_EQ(str(session) + " " + pairs(end_read) + " " + n(bytes) + " " + n(files), "recover s1=a<b,s2= -3 4");

    ctl_messagep progress = message("<qsp_update_session_progress/>");
    // This check reads the built message directly, with no text round trip; the negative total of
    // -4 comes back as written.
    ASSERT_TRUE(progress->set_arg_qsp_update_session_progress(C, P, W, 1, 2, 3, -4));
    long v1 = 0, v2 = 0, v3 = 0, v4 = 0;
    ASSERT_TRUE(progress->get_arg_qsp_update_session_progress(cid, pid, wid, v1, v2, v3, v4));
    // The four values concatenate with no separator, so 1, 2, 3 and -4 give "123-4".
    EXPECT_EQ(n(v1) + n(v2) + n(v3) + n(v4), "123-4");
}

TEST(CtlMessageAdmin, RequestRecordRoundTrips) {
    // The record starts with the key 1002-W1 and first_request_id.
    ctl_message::ctl_request rq(ctl_message::ctl_key(ustring("1002-W1")), ctl_message::ctl_request::first_request_id);
    ctl_messagep m = message("<ctl_request/>");
    ASSERT_TRUE(m->set_arg_ctl_request(rq));
    ctl_messagep back = message(text(m->fimage(ustring(""), false)));
    // Starts with a different key and last_request_id, so a read that changed nothing would fail
    // both checks below.
    ctl_message::ctl_request read(ctl_message::ctl_key(ustring("x")), ctl_message::ctl_request::last_request_id);
    ASSERT_TRUE(back->get_arg_ctl_request(read));
    EXPECT_EQ(read.requesttype, ctl_message::ctl_request::first_request_id);
    EXPECT_EQ(str(read.senderkey.image()), "1002-W1");
    // The process id is compared with whatever the original record held, so the field must survive
    // the text round trip unchanged.
    EXPECT_EQ(read.originprocid, rq.originprocid);
    // The request builder refuses a ctl_event element, just as the event builder refuses a
    // ctl_request element in the table.
    EXPECT_FALSE(message("<ctl_event/>")->set_arg_ctl_request(rq));
}

}  // namespace
