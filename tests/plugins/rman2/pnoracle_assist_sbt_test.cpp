// ctest-label: threads
// The job's side of the SBT channels, with a raw socket standing in for the
// SBT library: the listener and its closing, the poll of one channel that
// answers hello and goodbye and logs info and error, and the handling of
// "startpntar" and "endpntar": keys in sequence, a refused registration
// cancelled, keys that belong to another channel ignored, and whole piece
// runs of the stand-in engine retired after or before its wrap-up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "plugins/rman2/assist_engine_bed.h"
#include "plugins/rman2/sbt_peer.h"
#include "support/rawpeer.h"

namespace {

using namespace enginebed;

// The library's side of one channel, handshake done.
class sbtlib : public sbtpeer {
public:
    explicit sbtlib(int port) : sbtpeer(static_cast<unsigned>(port)), accepted(handshake()) {}
    std::string accepted;
};

class Sbt : public Bed {
protected:
    void SetUp() override {
        Bed::SetUp();
        job = assist();
        ASSERT_TRUE(job->create_socket(0));
    }
    void TearDown() override {
        for (pnconnectp& ch : channels) {
            if (ch.isnull()) continue;
            ch->close();
            ch->wait();
        }
        job->close_socket();
        job.free();
        Bed::TearDown();
    }
    // A started channel on the job's listener, as the jobs make them.
    pnconnectp channel() {
        pnconnectp ch(new pnconnect(job->get_servsock(), 0, getuid()));
        ch->start();
        channels.push_back(ch);
        return ch;
    }
    // get_msg until it gives something other than -1 (at most `tries` polls
    // of a second each: a bound a much slower machine still meets).
    int poll(const pnconnectp& ch, int tries = 120) {
        int code = -1;
        for (int i = 0; i < tries && code == -1; ++i) code = job->get_msg(ch);
        return code;
    }
    // The backup job's handling of "startpntar <piece>".
    bool start_piece(const pnconnectp& ch, const char* piece, ustring& key) {
        const ctl_messagep base = job->create_new_workorder(ustring("19/ORCL") / ustring(piece));
        return job->sbt_startpntar(ch, base, piece_info(), ustring(), key);
    }

    pnoracle_assistp job;
    std::vector<pnconnectp> channels;
};

TEST_F(Sbt, ListenerOnLoopbackAndItsClosingEndsWaitingChannels) {
    EXPECT_GT(job->get_port(), 0);
    EXPECT_TRUE(job->get_servsock()->addr().addr.isloopback());
    for (int i = 0; i < 4; ++i) channel();
    threadbase::threadsleep(100);  // let them reach accept
    job->close_socket();
    const auto start = std::chrono::steady_clock::now();
    for (pnconnectp& ch : channels) ch->wait();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    // A port already taken cannot be listened on.
    pnoracle_assistp first = assist();
    pnoracle_assistp other = assist();
    ASSERT_TRUE(first->create_socket(0));
    EXPECT_FALSE(other->create_socket(first->get_port()));
    EXPECT_TRUE(out.has("Could not create socket"));
    first->close_socket();
}

TEST_F(Sbt, ConnectionCommandsAreAnsweredHere) {
    pnconnectp ch = channel();
    sbtlib lib(job->get_port());
    EXPECT_EQ(lib.accepted, std::string("\x0d\x00\x00\x30", 4));
    EXPECT_EQ(job->get_msg(ch), -1);  // nothing yet

    struct row {
        const char* sent;
        int code;
        const char* answer;  // nullptr: none
        const char* logged;  // nullptr: nothing
    } rows[] = {
        {"hello lib0", SBTSOCK_HELLO, "hello server", nullptr},
        {"HELLO lib0", SBTSOCK_HELLO, "hello server", nullptr},
        {"info lib0 hi there", SBTSOCK_INFO, nullptr, "pnoracle_assist::get_msg SBTSOCK_INFO hi there"},
        {"info lib0", SBTSOCK_INFO, nullptr, "pnoracle_assist::get_msg SBTSOCK_INFO \n"},
        {"error lib0 tape gone", SBTSOCK_ERROR, nullptr, "pnoracle_assist::get_msg SBTSOCK_ERROR tape gone"},
        {"cancel lib0", SBTSOCK_CANCEL, nullptr, nullptr},
        {"status lib0 x=1", SBTSOCK_STATUS, nullptr, nullptr},
        {"whatever lib0", SBTSOCK_INVALID, nullptr, nullptr},
        {"startpntar lib0 P1", SBTSOCK_STARTPNTAR, nullptr, nullptr},
    };
    for (const row& r : rows) {
        out.clear();
        ASSERT_TRUE(lib.send(r.sent));
        EXPECT_EQ(poll(ch), r.code) << r.sent;
        if (r.answer != nullptr) {
            const std::string a = r.answer;
            EXPECT_EQ(lib.c.read(4 + a.size()), le(static_cast<int32_t>(a.size())) + a) << r.sent;
        }
        if (r.logged != nullptr) {
            EXPECT_TRUE(out.has(r.logged)) << r.sent << "\n" << out.text();
        }
    }
    // Only the answers above went out.
    EXPECT_EQ(lib.recv(300), "<none>");

    // goodbye: answered, then the channel stops.
    ASSERT_TRUE(lib.send("goodbye lib0"));
    EXPECT_EQ(poll(ch), SBTSOCK_GOODBYE);
    EXPECT_EQ(lib.recv(), "goodbye server");
    EXPECT_TRUE(lib.c.closedsilently());
    ch->wait();
    EXPECT_EQ(job->get_msg(ch), -1);
}

TEST_F(Sbt, PiecesGetKeysInSequenceAndEndOnlyOnTheirChannel) {
    pnconnectp ch0 = channel();
    sbtlib lib0(job->get_port());
    pnconnectp ch1 = channel();
    sbtlib lib1(job->get_port());

    ustring k1, k2;
    ASSERT_TRUE(start_piece(ch0, "P1", k1));
    ASSERT_TRUE(start_piece(ch0, "P2", k2));
    EXPECT_EQ(lib0.recv(), "startpntar server 1054-W1#1");
    EXPECT_EQ(lib0.recv(), "startpntar server 1054-W1#2");
    EXPECT_EQ(str(k1), "1054-W1#1");
    EXPECT_EQ(table.mankeys().size(), 2u);

    // Another channel's key, and one never handed out: answered, nothing more.
    EXPECT_FALSE(job->sbt_endpntar(ch1, k1));
    EXPECT_FALSE(job->sbt_endpntar(ch1, ustring("1054-W9#1")));
    EXPECT_EQ(lib1.recv(), "endpntar server");
    EXPECT_EQ(lib1.recv(), "endpntar server");
    EXPECT_FALSE(table.lookup_manager(k1).isnull());

    // Its own channel (the key's case aside): the run without a wrap-up is
    // stopped first, then retired.
    EXPECT_TRUE(job->sbt_endpntar(ch0, k1.upper()));
    EXPECT_EQ(lib0.recv(), "endpntar server");
    EXPECT_TRUE(out.has("pnoracle_assist::check_manager - wrapup_sent is 0"));
    EXPECT_TRUE(table.lookup_manager(k1).isnull());
    EXPECT_FALSE(table.lookup_manager(k2).isnull());
    // Once only.
    EXPECT_FALSE(job->sbt_endpntar(ch0, k1));
    EXPECT_EQ(lib0.recv(), "endpntar server");

    // The ad-hoc job's answer carries its TLS setting; the key alone ends the run.
    ustring k3;
    const ctl_messagep base = job->create_new_workorder(ustring("19/ORCL/P3"));
    ASSERT_TRUE(job->sbt_startpntar(ch1, base, piece_info(), ustring(" --ctlusessl=false"), k3));
    EXPECT_EQ(lib1.recv(), "startpntar server 1054-W1#3 --ctlusessl=false");
    EXPECT_TRUE(job->sbt_endpntar(ch1, k3));
}

TEST_F(Sbt, RefusedRegistrationCancelsThePiece) {
    pnconnectp ch = channel();
    sbtlib lib(job->get_port());
    ustring key;
    EXPECT_FALSE(job->sbt_startpntar(ch, ctl_messagep(), piece_info(), ustring(), key));
    EXPECT_EQ(lib.recv(), "cancel server");
    EXPECT_EQ(str(job->get_errstring()), "Empty workorder message for target");
    EXPECT_TRUE(table.mankeys().empty());
    // The number is not used up.
    ASSERT_TRUE(start_piece(ch, "P1", key));
    EXPECT_EQ(lib.recv(), "startpntar server 1054-W1#1");
}

// A piece run as the SBT library makes it: "startpntar" answered, the
// engine started with the key, and "endpntar" once the engine is done
// (after its wrap-up) or while it still runs (before it).
TEST_F(Sbt, EnginePieceRunIsRetiredAfterOrBeforeItsWrapup) {
    struct row {
        const char* name;
        const char* silent;  // PN_ENGINE_SILENT, or nullptr
        const char* wrapup_seen;
        const char* steps;
    } rows[] = {
        {"after the wrap-up", nullptr, "wrapup_sent is 1",
         "recv snapup\nsent sessionprogress\nsent workorder_status\nsent status_wrapup_summary\n"
         "sent shutdown_connection\nrecv shutdown_connection\nexit 0\n"},
        {"before the wrap-up", "300", "wrapup_sent is 0", "recv snapup\nclosed\nexit 0\n"},
    };
    pnconnectp ch = channel();
    sbtlib lib(job->get_port());
    for (const row& r : rows) {
        out.clear();
        seen.clear();
        ::unlink(log.path("engine.log").c_str());
        envscope silent("PN_ENGINE_SILENT", r.silent);
        ASSERT_TRUE(lib.send("startpntar lib0 P1"));
        ASSERT_EQ(poll(ch), SBTSOCK_STARTPNTAR) << r.name;
        ustring key;
        ASSERT_TRUE(start_piece(ch, "P1", key)) << r.name;
        const std::string answer = lib.recv();
        ASSERT_EQ(answer.substr(0, 18), "startpntar server ") << r.name;
        const ctl_statep state = table.lookup_manager_statep(key);
        ASSERT_FALSE(state.isnull());

        engineproc engine(answer.substr(18), ctlport);
        if (r.silent == nullptr) {
            // The supervisor has seen the wrap-up before the library ends the piece.
            ASSERT_TRUE(wait_sup("status_wrapup_summary")) << r.name;
            ASSERT_TRUE(engine.wait());
        } else {
            for (int i = 0; i < 6000 && !state->linked(); ++i) threadbase::threadsleep(20);
            ASSERT_TRUE(state->linked()) << r.name;
        }
        ASSERT_TRUE(lib.send("endpntar lib0 " + answer.substr(18)));
        ASSERT_EQ(poll(ch), SBTSOCK_ENDPNTAR) << r.name;
        EXPECT_TRUE(job->sbt_endpntar(ch, key)) << r.name;
        EXPECT_EQ(lib.recv(), "endpntar server") << r.name;
        EXPECT_TRUE(out.has(std::string("pnoracle_assist::check_manager - ") + r.wrapup_seen))
            << r.name << "\n" << out.text();
        EXPECT_TRUE(table.mankeys().empty()) << r.name;
        // A silent engine loses its link with the retired run and ends.
        ASSERT_TRUE(engine.wait()) << r.name;
        EXPECT_EQ(log.get("engine.log"), r.steps) << r.name;
        EXPECT_TRUE(wait_sup("ctl_man_exit")) << r.name;
    }
}

}  // namespace
