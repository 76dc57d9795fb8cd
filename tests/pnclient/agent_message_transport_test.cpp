// ctest-label: threads

// Agent messages on the wire, against a console server stand-in on
// 127.0.0.1 (plain TCP and TLS): the capsule and its limits, the cipher
// against `openssl enc`, the classification of answers, bodies in pieces,
// binary transfers, the greeting, time-outs and the masked traces.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/app/uapp.h"
#include "common/log/output.h"
#include "common/net/sslcontext.h"
#include "common/net/sslcertificate.h"
#include "common/storage/message.h"
#include "peers/console_peer.h"
#include "pnclient/agent_message.h"
#include "support/scratchdir.h"
#include "support/slowmachine.h"
#include "support/testpki.h"
#include "support/tlsenv.h"
#include "support/tracecapture.h"

namespace {

// The storage messages' library goes back to its plain start after the
// socket library ends.
class TlsEnvironment : public tlsenvironment {
public:
    // The base teardown ends the socket library first, and only then is the storage message
    // library set back to its start.
    void TearDown() override {
        tlsenvironment::TearDown();
        message::libinit();
    }
};

// Registering here runs the environment once around all tests in this program.
const testing::Environment* const tlsenv = testing::AddGlobalTestEnvironment(new TlsEnvironment);

// Every line the user-message facility shows, with its severity.
class sevcapture {
public:
    // The global output object is swapped for a fresh one; the old pointer is kept so the
    // destructor can put it back.
    sevcapture() : prev(Out) {
        Out = new output(ustring("pnoracle"));
        // Every line the new output shows is also passed to tee with this object as its private
        // pointer.
        Out->teeme.setup(tee, this, nullptr);
    }
    ~sevcapture() {
        // The tee is detached before the output is deleted, so no line reaches a half-destroyed
        // capture.
        Out->teeme.setup(nullptr, nullptr, nullptr);
        delete Out;
        Out = prev;
    }
    sevcapture(const sevcapture&) = delete;
    sevcapture& operator=(const sevcapture&) = delete;

    std::vector<std::pair<int, std::string>> lines() const {
        // The lines are copied under the lock, so they can be read while another thread is still
        // writing them.
        std::lock_guard<std::mutex> hold(m);
        return all;
    }
    std::string text() const {
        std::string t;
        for (const auto& l : lines()) t += l.second + "\n";
        return t;
    }
    bool has(const std::string& s) const { return text().find(s) != std::string::npos; }
    // The severity of the first line holding s; -1 when none does.
    int severity(const std::string& s) const {
        for (const auto& l : lines())
            if (l.second.find(s) != std::string::npos) return l.first;
        return -1;
    }

private:
    // A line longer than the 70000-byte buffer is cut short by vsnprintf. The argument list is
    // used up once, here.
    static void tee(void* priv, output::severitycode sev, int, bool, const char* fmt, va_list ap) {
        auto* self = static_cast<sevcapture*>(priv);
        char buf[70000];
        vsnprintf(buf, sizeof buf, fmt, ap);
        std::lock_guard<std::mutex> hold(self->m);
        self->all.emplace_back(static_cast<int>(sev), buf);
    }
    mutable std::mutex m;
    std::vector<std::pair<int, std::string>> all;
    output* prev;
};

// The byte length is used, not the C string, so a trailing zero byte added when deciphering stays
// visible in comparisons.
std::string str(const ustring& u) { return std::string(u.tostr(), static_cast<size_t>(u.bytelength())); }
std::string str(const fileref& f) {
    ustring u;
    f.getdata(u);
    return std::string(u.tostr(), static_cast<size_t>(u.bytelength()));
}
fileref buf(const std::string& s) {
    fileref f;
    f.initmem(s.data(), s.size());
    return f;
}
// Letters cycle through 23 values, so pieces cut at multiples of 32000 do not repeat each other
// and a misplaced piece shows in the joined text.
std::string filler(size_t n) {
    std::string s(n, 'x');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
    return s;
}
// The four bytes of n in host byte order, as the capsule length prefix reads on this machine; for
// example, word(3) + "abc" is a whole plain capsule.
std::string word(uint32_t n) { return std::string(reinterpret_cast<const char*>(&n), 4); }

// A message whose body is `body` as it stands (raw mode), asking for an
// answer within `acksecs`.
agent_message* rawmessage(const std::string& body, bool ack = true, int acksecs = patience_secs) {
    auto* m = new agent_message(ustring("workorder"));
    m->enter("ack", ack ? "yes" : "no");
    m->enter("acktimeoutsecs", acksecs);
    // Setting CR_RAW_MESSAGE makes the send use value as the body exactly as given, not the
    // message's XML image.
    m->value = buf(body);
    m->status = CR_RAW_MESSAGE;
    return m;
}

const char continue_answer[] = "<workorder continue=\"yes\"/>";
const char final_answer[] = "<final done=\"1\"/>";

class AgentTransport : public testing::Test {
protected:
    // A peer of the kind, serving the script; c is the agent's connection.
    void start(tsocktype kind, console::script s) {
        // Each call makes a new peer, so tests that loop reset p after finish before the next
        // start.
        p.reset(new console::peer(kind));
        ASSERT_TRUE(p->opened);
        p->serve(std::move(s));
        c = p->connect();
        ASSERT_TRUE(c.isdefined());
    }
    // Closes the agent's end and waits for the script.
    void finish() {
        if (c.isdefined()) c->close();
        // join must report that the script ran to its end.
        ASSERT_TRUE(p->join());
    }
    void TearDown() override {
        // A test that already reset p has nothing left to finish.
        if (p) finish();
    }

    std::unique_ptr<console::peer> p;
    tcpsockp c;
    sevcapture out;
};

}  // namespace

// ---- capsules ------------------------------------------------------------------------------

TEST_F(AgentTransport, CapsuleFormsOnTheStream) {
    std::string enciphered, plain;
    start(tsocktype::tcp, [&](console::conn& cn) {
        // The enciphered capsule is read as 41 bytes: a fixed 9-byte lead followed by 32
        // ciphertext bytes, 16 plaintext bytes being too few for the piece size and so gaining a
        // zero.
        enciphered = cn.readraw(5 + 4 + 32);
        plain = cn.readraw(4 + 3);
    });
    const std::string sixteen = filler(16);
    // The third argument chooses the enciphered form; the second capsule goes plain.
    ASSERT_TRUE(agent_message::sendcapsule(c, buf(sixteen), true, 0));
    ASSERT_TRUE(agent_message::sendcapsule(c, buf("abc"), false, 0));
    finish();
    EXPECT_EQ(enciphered.substr(0, 9), std::string("\x01\x00\x00\x00\x01\x20\x00\x00\x00", 9));
    std::string back;
    ASSERT_TRUE(console::cipher(enciphered.substr(9), false, back));
    EXPECT_EQ(back, sixteen);
    // A plain capsule is just its length word and the bytes.
    EXPECT_EQ(plain, word(3) + "abc");
}

TEST(AgentCipher, SizesAndTheAppendedZero) {
    // 16 bytes plus the appended zero need two blocks (32); 15 plus the zero fit in one (16).
    // Nothing at all enciphers to nothing.
    EXPECT_EQ(agent_message::obfuscate(buf(filler(16)), true).size(), 32);
    EXPECT_EQ(agent_message::obfuscate(buf(filler(15)), true).size(), 16);
    EXPECT_EQ(agent_message::obfuscate(fileref(), true).size(), 0);

    // 40 plaintext bytes make 48: below the piece size a zero byte follows.
    const std::string p40 = filler(40);
    const fileref c48 = agent_message::obfuscate(buf(p40), true);
    ASSERT_EQ(c48.size(), 48);
    EXPECT_EQ(str(agent_message::obfuscate(c48, false)), p40 + std::string(1, '\0'));
    // 32010 make 32016: from the piece size on nothing is appended.
    const std::string p32010 = filler(32010);
    const fileref c32016 = agent_message::obfuscate(buf(p32010), true);
    ASSERT_EQ(c32016.size(), 32016);
    EXPECT_EQ(str(agent_message::obfuscate(c32016, false)), p32010);
    // A ciphertext that is not whole blocks does not decipher.
    EXPECT_TRUE(agent_message::obfuscate(buf(filler(17)), false).isnull());
}

TEST(AgentCipher, MatchesOpensslEnc) {
    scratchdir d;
    char hex[33];
    // The key bytes come from agent_message_obk; the first 16 are written as hex for openssl's -K.
    const unsigned char* k = agent_message_obk().bytes();
    ASSERT_NE(k, nullptr);
    for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", k[i]);
    const struct {
        const char* name;
        std::string plain;
    } cases[] = {{"one block less one", filler(15)}, {"whole blocks", filler(32)}, {"xml", "<hello msgver=\"1\" ack=\"yes\"/>"}};
    for (const auto& t : cases) {
        d.put("plain", t.plain);
        // AES-128 in ECB needs no IV, and -nosalt with -K makes openssl use the key as given.
        // openssl must be on the PATH.
        const std::string cmd = "openssl enc -aes-128-ecb -nosalt -K " + std::string(hex) + " -in " + d.path("plain") +
                                " -out " + d.path("ct");
        ASSERT_EQ(system(cmd.c_str()), 0) << t.name;
        const std::string ct = d.get("ct");
        EXPECT_EQ(str(agent_message::obfuscate(buf(t.plain), true)), ct) << t.name;
        // Deciphering openssl's output gives the plaintext followed by one zero byte, for each of
        // the three sizes tried.
        EXPECT_EQ(str(agent_message::obfuscate(buf(ct), false)), t.plain + std::string(1, '\0')) << t.name;
    }
}

TEST_F(AgentTransport, LargestCapsuleIsRead) {
    // The largest allowed body is max_message_size; the first of the bad-capsule cases below is
    // one byte more.
    const std::string big(agent_message::max_message_size, 'z');
    start(tsocktype::tcp, [&](console::conn& cn) { cn.sendcapsule(big); });
    const fileref got = agent_message::lowrecv(c, patience_secs);
    EXPECT_EQ(got.size(), agent_message::max_message_size);
    // A full-size capsule is read without the socket being closed.
    EXPECT_FALSE(c->isclosed());
    // The script reads `big`: it ends before `big` does.
    finish();
}

TEST_F(AgentTransport, BadCapsulesCloseTheSocket) {
    const struct {
        const char* name;
        std::string bytes;
        const char* trace;
    } cases[] = {
        {"length over the limit", word(agent_message::max_message_size + 1), "recv message size too large (15728641)!"},
        {"three bytes, then the end", std::string("\x05\x00\x00", 3), "agent_message::lowrecv() Unable to recv message size!"},
        {"short body", word(10) + "abc", "agent_message::lowrecv() Unable to recv message data!"},
    };
    for (const auto& t : cases) {
        tracecapture tr;
        start(tsocktype::tcp, [&](console::conn& cn) {
            cn.sendbytes(t.bytes);
            cn.close();
        });
        const fileref got = agent_message::lowrecv(c, patience_secs);
        EXPECT_TRUE(got.isnull()) << t.name;
        EXPECT_TRUE(c->isclosed()) << t.name;
        EXPECT_TRUE(tr.has(t.trace)) << t.name << "\n" << tr.text();
        finish();
        // The peer is dropped so the next case starts on a fresh one and TearDown has nothing left
        // to join.
        p.reset();
    }
}

TEST_F(AgentTransport, ClosedOrAbsentSocketIsNotRead) {
    tracecapture tr;
    EXPECT_TRUE(agent_message::lowrecv(tcpsockp(), 1).isnull());
    // The trace tells which of the two cases stopped the read: nul:1 for no socket, closed:1 for a
    // closed one.
    EXPECT_TRUE(tr.has("Unable to read from tcpsockp.  nul:1, closed:0"));
    start(tsocktype::tcp, [](console::conn&) {});
    c->close();
    EXPECT_TRUE(agent_message::lowrecv(c, 1).isnull());
    EXPECT_TRUE(tr.has("Unable to read from tcpsockp.  nul:0, closed:1"));
}

TEST_F(AgentTransport, BodiesPlainAndEnciphered) {
    start(tsocktype::tcp, [](console::conn& cn) {
        cn.sendbody("old style", false);
        cn.sendbody("under the key", true);
        // A plain one-byte 0x01 body is the premessage: the next one is deciphered.
        cn.sendcapsule(std::string(1, '\x01'));
        std::string ct;
        console::cipher("after a bare premessage", true, ct);
        cn.sendcapsule(ct);
        // An enciphered empty body comes back as size 0, with no appended zero.
        cn.sendbody("", true);
    });
    EXPECT_EQ(str(agent_message::recvcapsule(c, patience_secs)), "old style");
    // Enciphered bodies come back with the appended zero byte; the plain one does not.
    EXPECT_EQ(str(agent_message::recvcapsule(c, patience_secs)), std::string("under the key") + '\0');
    EXPECT_EQ(str(agent_message::recvcapsule(c, patience_secs)), std::string("after a bare premessage") + '\0');
    EXPECT_EQ(agent_message::recvcapsule(c, patience_secs).size(), 0);
    EXPECT_FALSE(c->isclosed());
}

TEST_F(AgentTransport, SilentServerTimesOut) {
    start(tsocktype::tcp, [](console::conn& cn) { cn.endsquietly(); });
    // lowrecv reports a silent peer by throwing tcpsock::timeout, where receive_message instead
    // returns null.
    EXPECT_THROW(agent_message::lowrecv(c, 1), tcpsock::timeout);
}

// ---- answers ------------------------------------------------------------------------------

TEST_F(AgentTransport, AnswersAreClassified) {
    const int none = -1;
    const struct {
        const char* name;
        const char* command;
        const char* type;
        int pidnum;
        std::string answer;
        xam_status status;
        const char* line;
        int severity;
    } cases[] = {
        {"no errno", "client", "status", 0, "<client ok=\"1\"/>", CR_SUCCESS, nullptr, none},
        {"errno 0", "client", "status", 0, "<client errno=\"0\"/>", CR_SUCCESS, nullptr, none},
        {"status told", "client", "status", 0, "<client errno=\"100001\" errdesc=\"what\"/>", CR_SUCCESS,
         "Received from TEZ 100001:'what'", SEV_INFO},
        {"networkconfig told", "client", "networkconfig", 0, "<client errno=\"100001\" errdesc=\"nc\"/>", CR_SUCCESS,
         "Received from TEZ 100001:'nc'", SEV_INFO},
        {"root-cert told", "client", "root-cert", 0, "<client errno=\"100101\" errdesc=\"rc\"/>", CR_SUCCESS,
         "Received from TEZ 100101:'rc'", SEV_INFO},
        {"client insecure", "client", "register", 0, "<client errno=\"100004\" errdesc=\"tls\"/>", CR_SUCCESS,
         "<5320>: Received from TEZ#100004:tls", SEV_ERR},
        {"workorder insecure", "workorder", "started", 0, "<workorder errno=\"100004\" errdesc=\"tls\"/>", CR_SUCCESS,
         "Received from TEZ 100004:'tls'", SEV_WARN},
        {"workorder other", "workorder", "started", 0, "<workorder errno=\"7\" errdesc=\"no\"/>", CR_SUCCESS,
         "<5320>: Received from TEZ#7:no", SEV_ERR},
        {"browse parsed", "browse", "", 1002, "<browse items=\"3\"/>", CR_SUCCESS, nullptr, none},
        {"bad xml", "workorder", "started", 0, "<workorder <<", CR_INVALID_MESSAGE, "<5273>: Invalid message. '",
         SEV_ERR},
        {"empty", "workorder", "started", 0, "", CR_ERROR, "<5061>: No response to message", SEV_ERR},
    };
    // Each case gets its own output capture and peer; the peer sends only the answer text.
    for (const auto& t : cases) {
        sevcapture lines;
        start(tsocktype::tcp, [&](console::conn& cn) { cn.sendbody(t.answer); });
        agent_message sent{ustring(t.command)};
        if (*t.type != '\0') sent.enter("type", t.type);
        // Where pidnum is not 0 the sent message carries that plug-in number; only the browse case
        // uses one.
        if (t.pidnum != 0) sent.aenter(pidtype(t.pidnum));
        agent_messagep ans = sent.receive_message(c, patience_secs);
        ASSERT_TRUE(ans.isdefined()) << t.name;
        EXPECT_EQ(ans->status, t.status) << t.name;
        if (t.line == nullptr) {
            // With no expected line, every captured line must have a severity value above
            // SEV_INFO.
            for (const auto& l : lines.lines()) EXPECT_GT(l.first, SEV_INFO) << t.name << ": " << l.second;
        } else {
            // Errno 100001 on status or networkconfig and 100101 on root-cert are only told at
            // SEV_INFO. 100004 is an error on a client message but a warning on a workorder. Any
            // other errno on a workorder is an error.
            EXPECT_EQ(lines.severity(t.line), t.severity) << t.name << "\n" << lines.text();
        }
        if (t.status == CR_SUCCESS) {
            // Only a parsed answer has a command to compare; raw or failed answers are not checked
            // for one.
            EXPECT_EQ(str(ans->getcommand()), t.command) << t.name;
        }
        finish();
        p.reset();
    }
}

TEST_F(AgentTransport, ExchangeBrowseAnswersComeBackRaw) {
    start(tsocktype::tcp, [](console::conn& cn) { cn.sendbody("<browse items=\"3\"/>"); });
    agent_message sent{ustring("browse")};
    // With plug-in number 1004 the browse answer is kept raw; the same answer for 1002 was parsed
    // above.
    sent.aenter(pidtype(1004));
    agent_messagep ans = sent.receive_message(c, patience_secs);
    ASSERT_TRUE(ans.isdefined());
    EXPECT_EQ(ans->status, CR_RAW_MESSAGE);
    // The raw value keeps the zero byte that deciphering appends, and its attributes are not
    // parsed.
    EXPECT_EQ(str(ans->getvalue()), std::string("<browse items=\"3\"/>") + '\0');
    EXPECT_FALSE(ans->defined("items"));
}

TEST_F(AgentTransport, AnswerTimeOutClosedSocketAndStoppedRun) {
    start(tsocktype::tcp, [](console::conn& cn) { cn.endsquietly(); });
    agent_message sent{ustring("workorder")};
    EXPECT_TRUE(sent.receive_message(c, 1).isnull());
    // A time-out gives a null answer and one warning naming the seconds waited.
    EXPECT_EQ(out.severity("<6584>: TCP timeout on receive message (seconds 1)"), SEV_WARN);

    // Once the run is past into wrap-up, a receive gives an answer with status CR_ERROR rather
    // than a null one.
    uapp::staging()->m_runStage.store(RSTAGE_WRAPUP);
    agent_messagep stopped = sent.receive_message(c, 1);
    // The stage is put back at once so later tests run normally.
    uapp::staging()->reset();
    ASSERT_TRUE(stopped.isdefined());
    EXPECT_EQ(stopped->status, CR_ERROR);

    c->close();
    agent_messagep closed = sent.receive_message(c, 1);
    ASSERT_TRUE(closed.isdefined());
    // A closed socket gives an answer marked CR_NO_CONNECTION, not a null one.
    EXPECT_EQ(closed->status, CR_NO_CONNECTION);
}

// ---- sending ------------------------------------------------------------------------------

// A body as the server sees it: how many pieces were answered, and the
// sizes it read (an empty piece ends a whole multiple of 32000).
TEST_F(AgentTransport, BodiesGoInAnsweredPieces) {
    // A body goes out in pieces of 32000 bytes, with a continue answer awaited after every piece
    // but the last. For example, 70000 bytes go as 32000, 32000 and 6000 with two continues. A
    // body that is an exact multiple, such as 64000, is closed by an empty third piece.
    const struct {
        size_t size;
        int continues;
        std::vector<size_t> pieces;
    } cases[] = {
        {100, 0, {100}},
        {32000, 0, {32000}},
        {32001, 1, {32000, 1}},
        {64000, 2, {32000, 32000, 0}},
        {70000, 2, {32000, 32000, 6000}},
    };
    for (const auto& t : cases) {
        std::vector<bool> ciphered;
        const std::string body = filler(t.size);
        start(tsocktype::tcp, [&](console::conn& cn) {
            for (size_t i = 0; i < t.pieces.size(); ++i) {
                std::string piece;
                bool enc = false;
                // readbody returns false when the agent's end closes, which ends the script early.
                if (!cn.readbody(piece, &enc)) return;
                ciphered.push_back(enc);
                // Pieces after the last continue get only the final answer.
                if (static_cast<int>(i) < t.continues) cn.sendbody(continue_answer);
            }
            cn.sendbody(final_answer);
            cn.endsquietly();
        });
        agent_messagep m(rawmessage(body));
        // sendp returns the answer to the last piece, not one of the continue answers.
        agent_messagep ans = m->sendp(c);
        ASSERT_TRUE(ans.isdefined()) << t.size;
        EXPECT_EQ(ans->status, CR_SUCCESS) << t.size;
        EXPECT_EQ(str(ans->getcommand()), "final") << t.size;
        finish();
        std::vector<size_t> sizes;
        std::string joined;
        // The peer keeps each body it read in deciphered form, so the joined text must equal the
        // original body.
        for (const std::string& b : p->bodies) {
            sizes.push_back(b.size());
            joined += b;
        }
        EXPECT_EQ(sizes, t.pieces) << t.size;
        EXPECT_EQ(joined, body) << t.size;
        // Every piece, the empty closing one included, must have gone enciphered.
        EXPECT_EQ(ciphered, std::vector<bool>(t.pieces.size(), true)) << t.size;
        p.reset();
    }
}

TEST_F(AgentTransport, NoAckWithoutGreetingReadsNothing) {
    start(tsocktype::tcp, [](console::conn& cn) {
        cn.readbody();
        cn.sendbody(final_answer);
        cn.endsquietly();
    });
    // With ack off, sendp returns without reading an answer: success, but with an empty command.
    agent_messagep m(rawmessage("<workorder ack=\"no\"/>", false));
    agent_messagep ans = m->sendp(c);
    ASSERT_TRUE(ans.isdefined());
    EXPECT_EQ(ans->status, CR_SUCCESS);
    EXPECT_TRUE(ans->getcommand().isempty());
    // The answer is still on the stream.
    EXPECT_EQ(str(agent_message::recvcapsule(c, patience_secs)), std::string(final_answer) + '\0');
}

TEST_F(AgentTransport, XmlTextIsTheDefaultBody) {
    start(tsocktype::tcp, [](console::conn& cn) {
        cn.readbody();
        cn.sendbody(final_answer);
    });
    agent_message m{ustring("hello")};
    m.msg_hello();
    agent_messagep ans = m.sendp(c);
    ASSERT_TRUE(ans.isdefined());
    EXPECT_EQ(ans->status, CR_SUCCESS);
    finish();
    ASSERT_EQ(p->bodies.size(), 1u);
    // Without a raw or binary status the body is the message's fimage with an empty separator.
    EXPECT_EQ(p->bodies[0], str(m.fimage(ustring(""), false)));
    p.reset();
}

TEST_F(AgentTransport, NoServerIsNoConnection) {
    agent_message m{ustring("hello")};
    // A missing socket and a closed one both give CR_NO_CONNECTION.
    EXPECT_EQ(m.sendp(tcpsockp())->status, CR_NO_CONNECTION);
    start(tsocktype::tcp, [](console::conn&) {});
    c->close();
    EXPECT_EQ(m.sendp(c)->status, CR_NO_CONNECTION);
}

// A server that does not answer a piece has not taken it: the send ends
// with CR_ERROR, nothing more goes out and no final answer is awaited.
TEST_F(AgentTransport, TimeOutWaitingForContinueEndsTheSend) {
    bool quiet = false;
    start(tsocktype::tcp, [&](console::conn& cn) {
        cn.readbody();
        // endsquietly reports whether the agent sent nothing more before closing; here it must be
        // true.
        quiet = cn.endsquietly();
    });
    // The one-second ack time-out is also how long the sender waits for each continue answer.
    agent_messagep m(rawmessage(filler(64000), true, 1));
    agent_messagep ans = m->sendp(c);
    ASSERT_TRUE(ans.isdefined());
    EXPECT_EQ(ans->status, CR_ERROR);
    EXPECT_EQ(out.severity("<6583>: TCP timeout waiting for continue message (seconds 1)"), SEV_WARN);
    finish();
    EXPECT_TRUE(quiet);
    EXPECT_EQ(p->bodies.size(), 1u);
}

// "continue" must come with every answer: one left out stops the body.
TEST_F(AgentTransport, AnswerWithoutContinueStopsTheBody) {
    start(tsocktype::tcp, [](console::conn& cn) {
        cn.readbody();
        cn.sendbody(continue_answer);
        cn.readbody();
        cn.sendbody("<workorder busy=\"1\"/>");
        cn.sendbody(final_answer);
        cn.endsquietly();
    });
    // 96000 bytes would go as three pieces; the second answer lacks continue, so only two are
    // sent, and the final answer that follows is still read and returned.
    agent_messagep m(rawmessage(filler(96000)));
    agent_messagep ans = m->sendp(c);
    ASSERT_TRUE(ans.isdefined());
    EXPECT_EQ(ans->status, CR_SUCCESS);
    EXPECT_EQ(str(ans->getcommand()), "final");
    finish();
    EXPECT_EQ(p->bodies.size(), 2u);
}

TEST_F(AgentTransport, StoppedRunSendsNoPiece) {
    start(tsocktype::tcp, [](console::conn& cn) { cn.endsquietly(); });
    // The run is already in wrap-up before the first piece, so no piece goes out.
    agent_messagep m(rawmessage(filler(64000)));
    uapp::staging()->m_runStage.store(RSTAGE_WRAPUP);
    agent_messagep ans = m->sendp(c);
    uapp::staging()->reset();
    ASSERT_TRUE(ans.isdefined());
    EXPECT_EQ(ans->status, CR_ERROR);
    finish();
    EXPECT_TRUE(p->bodies.empty());
}

// ---- binary transfers ----------------------------------------------------------------------

namespace {

// CR_BINARY_MESSAGE makes sendp send an element preamble, then the value in pieces, then the
// closing tag.
agent_message* binarymessage(const fileref& value, int acksecs = patience_secs) {
    auto* m = new agent_message(ustring("upload"));
    m->enter("ack", "yes");
    m->enter("acktimeoutsecs", acksecs);
    m->enter("name", "blob");
    m->value = value;
    m->status = CR_BINARY_MESSAGE;
    return m;
}

// Answers every body with "continue" until the closing tag, then gives
// the final answer.
void binaryserver(console::conn& cn) {
    for (;;) {
        std::string b;
        if (!cn.readbody(b)) return;
        // The closing tag is the last body of a binary transfer; only after it comes the final
        // answer.
        if (b == "</upload>") break;
        cn.sendbody("<upload continue=\"yes\"/>");
    }
    cn.sendbody(final_answer);
    cn.endsquietly();
}

}  // namespace

TEST_F(AgentTransport, BinaryTransferFromMemoryAndFromDisk) {
    scratchdir d;
    const std::string value = filler(40000);
    d.put("value", value);
    fileref disk;
    disk.initdisk(d.upath("value"), true, false);
    // Read piece by piece through one buffer.
    ASSERT_FALSE(disk.contiguous());
    const struct {
        const char* name;
        fileref v;
    } cases[] = {{"memory", buf(value)}, {"disk", disk}};
    for (const auto& t : cases) {
        start(tsocktype::tcp, binaryserver);
        agent_messagep m(binarymessage(t.v));
        agent_messagep ans = m->sendp(c);
        ASSERT_TRUE(ans.isdefined()) << t.name;
        EXPECT_EQ(ans->status, CR_SUCCESS) << t.name << "\n" << out.text();
        EXPECT_EQ(str(ans->getcommand()), "final") << t.name;
        finish();
        // Four bodies arrive: the preamble, two pieces holding the 40000 value bytes, and the
        // closing tag, for memory and disk values alike.
        ASSERT_EQ(p->bodies.size(), 4u) << t.name;
        EXPECT_EQ(p->bodies[0].find("<upload "), 0u) << p->bodies[0];
        EXPECT_EQ(p->bodies[0].find("aaa"), std::string::npos) << t.name;
        EXPECT_EQ(p->bodies[1] + p->bodies[2], value) << t.name;
        EXPECT_EQ(p->bodies[3], "</upload>") << t.name;
        p.reset();
    }
}

TEST_F(AgentTransport, EmptyBinaryValueSendsOnlyTheClosingTag) {
    start(tsocktype::tcp, binaryserver);
    agent_messagep m(binarymessage(fileref()));
    agent_messagep ans = m->sendp(c);
    ASSERT_TRUE(ans.isdefined());
    EXPECT_EQ(ans->status, CR_SUCCESS);
    finish();
    // An empty value sends no piece: only the preamble and the closing tag.
    ASSERT_EQ(p->bodies.size(), 2u);
    EXPECT_EQ(p->bodies[1], "</upload>");
}

TEST_F(AgentTransport, BinaryPreambleWithoutContinueSendsNothingMore) {
    bool quiet = false;
    start(tsocktype::tcp, [&](console::conn& cn) {
        cn.readbody();
        cn.sendbody("<upload refused=\"1\"/>");
        quiet = cn.endsquietly();
    });
    tracecapture tr;
    agent_messagep m(binarymessage(buf(filler(100))));
    agent_messagep ans = m->sendp(c);
    ASSERT_TRUE(ans.isdefined());
    // The refusing answer is what sendp returns, so the caller can see why the transfer stopped.
    EXPECT_TRUE(ans->defined("refused"));
    EXPECT_TRUE(tr.has("agent_message::sendp binary message transmission failed for <upload>"));
    finish();
    EXPECT_TRUE(quiet);
    // Nothing follows the refused preamble, neither value pieces nor the closing tag.
    EXPECT_EQ(p->bodies.size(), 1u);
}

TEST_F(AgentTransport, BinaryTimeOutEndsTheTransfer) {
    bool quiet = false;
    start(tsocktype::tcp, [&](console::conn& cn) {
        cn.readbody();
        cn.sendbody("<upload continue=\"yes\"/>");
        cn.readbody();
        quiet = cn.endsquietly();
    });
    // The ack time-out of one second bounds the wait for the answer to the first value piece.
    agent_messagep m(binarymessage(buf(filler(40000)), 1));
    agent_messagep ans = m->sendp(c);
    ASSERT_TRUE(ans.isdefined());
    EXPECT_EQ(ans->status, CR_ERROR);
    EXPECT_EQ(out.severity("<6583>: TCP timeout on receive send ack (seconds 1)"), SEV_WARN);
    finish();
    EXPECT_TRUE(quiet);
}

// ---- TLS and the greeting ---------------------------------------------------------------------

TEST_F(AgentTransport, GreetingOnTlsSaveForBrowseAndLogdir) {
    const struct {
        const char* command;
        bool greets;
    } cases[] = {{"workorder", true}, {"client", true}, {"Browse", true}, {"browse", false}, {"logdir", false}};
    for (const auto& t : cases) {
        sevcapture lines;
        start(tsocktype::ssl, [&](console::conn& cn) {
            // On TLS the server speaks first, except for the lower-case browse and logdir
            // commands, the same ones listenfirst marks false.
            if (t.greets) cn.sendbody("<greeting ticket=\"tk-secret\"/>");
            cn.readbody();
            cn.sendbody(final_answer);
            cn.endsquietly();
        });
        ASSERT_TRUE(c->is_ssl());
        agent_message m{ustring(t.command)};
        m.enter("ack", "yes");
        m.enter("acktimeoutsecs", patience_secs);
        agent_messagep ans = m.sendp(c);
        ASSERT_TRUE(ans.isdefined()) << t.command;
        EXPECT_EQ(ans->status, CR_SUCCESS) << t.command << "\n" << lines.text();
        EXPECT_EQ(str(ans->getcommand()), "final") << t.command;
        EXPECT_EQ(lines.has("Server greeting message: "), t.greets) << t.command;
        // The greeting is logged with its ticket value masked, and the clear ticket appears on no
        // line.
        EXPECT_EQ(lines.has("ticket=\"*****\""), t.greets) << t.command;
        EXPECT_FALSE(lines.has("tk-secret")) << t.command;
        finish();
        p.reset();
    }
}

TEST_F(AgentTransport, MissingGreetingFailsTheSend) {
    // The server closes without a greeting, so the send fails before any body goes out.
    start(tsocktype::ssl, [](console::conn& cn) { cn.close(); });
    agent_message m{ustring("workorder")};
    m.enter("ack", "yes");
    m.enter("acktimeoutsecs", patience_secs);
    agent_messagep ans = m.sendp(c);
    ASSERT_TRUE(ans.isdefined());
    EXPECT_NE(ans->status, CR_SUCCESS);
    EXPECT_EQ(out.severity("Failed to receive greeting message from server"), SEV_ERR);
}

// ---- masked traces --------------------------------------------------------------------------

TEST_F(AgentTransport, TracesNeverShowCredentials) {
    // The piece boundary falls inside the password's value: the second
    // piece begins with the rest of it.
    const std::string body = filler(31985) + "<w password=\"zq-secret-zq\"/>";
    // The piece boundary falls at 32000, so the first piece ends with "zq" and the second starts
    // with "-secret-zq". The check for "cret-zq" below shows that tail is not traced in clear
    // either.
    ASSERT_EQ(body.find("zq-secret"), 31998u);
    start(tsocktype::tcp, [](console::conn& cn) {
        cn.readbody();
        cn.sendbody(continue_answer);
        cn.readbody();
        // The final answer's sessionid must be masked on the recv line.
        cn.sendbody("<final sessionid=\"s-secret\"/>");
    });
    agent_messagep m(rawmessage(body));
    agent_messagep ans = m->sendp(c);
    ASSERT_TRUE(ans.isdefined());
    EXPECT_EQ(ans->status, CR_SUCCESS);
    EXPECT_TRUE(out.has("<w password=\"*****\"/>")) << out.text().substr(0, 300);
    EXPECT_TRUE(out.has("recv: <final sessionid=\"*****\"/>")) << out.text().substr(0, 300);
    finish();

    // A small one goes whole and is shown on the "sent:" line.
    p.reset();
    start(tsocktype::tcp, [](console::conn& cn) {
        cn.readbody();
        cn.sendbody(final_answer);
    });
    agent_message small{ustring("client")};
    small.enter("ack", "yes");
    // A small body fits in one piece and is traced whole on the "sent:" line, with its key masked.
    small.enter("key", "k-secret");
    EXPECT_EQ(small.sendp(c)->status, CR_SUCCESS);
    EXPECT_TRUE(out.has("sent: <client")) << out.text();
    EXPECT_TRUE(out.has("key=\"*****\""));
    for (const char* secret : {"cret-zq", "s-secret", "k-secret"}) EXPECT_FALSE(out.has(secret)) << secret;
}
