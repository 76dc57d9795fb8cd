// ctest-label: threads

// The rman stand-in: its test run replays recorded transcripts; its real run
// reads the plug-in's command and credential files and, as the SBT library
// of each sbt channel, talks to a small listener that plays the plug-in's
// side of the channel connections.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "peers/testbed.h"

namespace {

// The plug-in's side of the SBT channel connections: the version handshake
// (any word in, 0x3000000d out), then length-framed text messages, answered
// by `answer` (an empty answer sends nothing).
class sbt_listener {
 public:
  using answerer = std::function<std::string(const std::string&)>;

  // Binds the loopback address with port zero, so the kernel picks a free port, and listens with a
  // backlog of `channels`. The accepting thread starts at once and takes at most `channels`
  // connections, so the port can be handed to the run only after construction. With zero channels
  // the thread ends at once and accepts nothing.
  explicit sbt_listener(int channels, answerer answer = plugin_answer)
      : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // `len` goes in by address because getsockname writes back the address that was bound, and
    // that is where the chosen port is read from.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, channels) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // No thread has been started yet when this throws, so nothing is left to join.
      throw std::runtime_error("listener");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this, channels] {
      // Polls in short steps so that finish() can stop it once the run has
      // ended; connections the run made are queued by then, so one last
      // look without waiting still finds them.
      int waited_ms = 0;
      // `i` counts accepted connections, not loop turns: it grows only after poll reports the
      // socket ready.
      for (int i = 0; i < channels;) {
        pollfd p{fd_, POLLIN, 0};
        // The flag is read before polling, so a finish() that comes during a 50 ms wait still gets
        // one more turn with a zero timeout.
        bool last_look = stopping_.load();
        int ready = ::poll(&p, 1, last_look ? 0 : 50);
        if (ready != 1) {
          // Only idle polls add to `waited_ms`, so 1200 quiet polls of 50 ms each (60000 ms) end
          // the thread.
          waited_ms += 50;
          if (last_look || waited_ms >= 60000) return;  // the run never connected
          continue;
        }
        ++i;
        // A failed accept ends all accepting. Channels not accepted yet are then never served and
        // have no transcript.
        int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return;
        // Only this thread appends to `serving_`. finish() joins this thread before it reads the
        // vector, so no lock is taken here.
        serving_.emplace_back([this, conn] { serve(conn); });
      }
    });
  }

  // Every thread is joined before the listening socket is closed, because the accepting thread may
  // still be polling it.
  ~sbt_listener() {
    finish();
    ::close(fd_);
  }

  // Waits until every channel has been served and recorded: the run may end
  // before the last serving thread has stored its transcript.
  void finish() {
    // The flag is set before the join, so the accepting thread stops at its next turn instead of
    // waiting out its 60 s limit.
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : serving_)
      if (t.joinable()) t.join();
  }

  // The port is in host byte order, as converted from the socket address.
  int port() const { return port_; }

  // What one channel carried, from the library's point of view: "> " sent
  // by the library, "< " answered; keyed by the id of its first message.
  std::map<std::string, std::vector<std::string>> transcripts() {
    // finish() runs first, so every serving thread has stored its transcript before the copy. It
    // may run more than once: joined threads are no longer joinable, so later calls return at
    // once.
    finish();
    std::lock_guard<std::mutex> lock(mutex_);
    return transcripts_;
  }
  // There is one word per channel that completed its 4-byte handshake. Across channels the order
  // follows thread scheduling.
  std::vector<uint32_t> version_words() {
    finish();
    std::lock_guard<std::mutex> lock(mutex_);
    return words_;
  }

  // Splits the text into a command, an id and the rest after one space. For example, "startpntar
  // ORCL_c0 CONTROLFILE.X" gives "startpntar server key-CONTROLFILE.X". Commands not listed, such
  // as info or error, get an empty answer and so no reply.
  static std::string plugin_answer(const std::string& text) {
    std::istringstream in(text);
    std::string command, id, param;
    in >> command >> id;
    // getline keeps the space that follows the id, so the next line drops that first character.
    std::getline(in, param);
    if (!param.empty()) param.erase(0, 1);
    if (command == "hello" || command == "endpntar" || command == "goodbye") return command + " server";
    if (command == "startpntar") return "startpntar server key-" + param;
    return "";
  }

 private:
  // Loops because recv may return fewer bytes than asked. It returns false on a closed connection
  // (0) or on an error.
  static bool read_all(int fd, void* buf, size_t n) {
    char* p = static_cast<char*>(buf);
    while (n > 0) {
      ssize_t got = ::recv(fd, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  // The frame is a 4-byte length in host byte order followed by the text, the same framing serve()
  // reads. MSG_NOSIGNAL turns a closed peer into an ignored error instead of SIGPIPE.
  static void send_text(int fd, const std::string& text) {
    int32_t n = static_cast<int32_t>(text.size());
    std::string frame(reinterpret_cast<const char*>(&n), 4);
    frame += text;
    ssize_t sent = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    (void)sent;
  }

  // Reads the 4-byte handshake, replies with a fixed word and then answers framed messages. It
  // stops on a closed connection, on a length outside 1..511 or after goodbye. Whatever was read
  // is stored, even when the loop ends early.
  void serve(int fd) {
    uint32_t word = 0;
    if (read_all(fd, &word, 4)) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        words_.push_back(word);
      }
      uint32_t reply = 0x3000000d;
      ssize_t sent = ::send(fd, &reply, 4, MSG_NOSIGNAL);
      (void)sent;
      std::vector<std::string> lines;
      std::string id;
      int32_t n = 0;
      while (read_all(fd, &n, 4) && n > 0 && n < 512) {
        std::string text(static_cast<size_t>(n), '\0');
        if (!read_all(fd, &text[0], text.size())) break;
        // The id is the second word. For "hello ORCL_c0" the first space is at index 5 and there
        // is no second space, so the length becomes very large and substr takes "ORCL_c0" up to
        // the end of the text.
        if (id.empty()) id = text.substr(text.find(' ') + 1, text.find(' ', text.find(' ') + 1) - text.find(' ') - 1);
        lines.push_back("> " + text);
        std::string answer = answer_(text);
        if (!answer.empty()) {
          lines.push_back("< " + answer);
          send_text(fd, answer);
        }
        // The goodbye is still logged and answered before the channel ends.
        if (text.rfind("goodbye", 0) == 0) break;
      }
      // Several serving threads write the map at the same time, so the store takes the lock. A
      // second channel with the same id overwrites the first.
      std::lock_guard<std::mutex> lock(mutex_);
      transcripts_[id] = lines;
    }
    ::close(fd);
  }

  answerer answer_;
  int fd_ = -1;
  int port_ = 0;
  // Written by finish() on the test's thread and read by the accepting thread.
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> serving_;
  // Guards `transcripts_` and `words_` against the serving threads and the readers.
  std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> transcripts_;
  std::vector<uint32_t> words_;
};

// `pos` moves past the inserted text, so a `by` that contains `word` is not scanned again. For
// example, "@PORT@:@PORT@" with "4711" becomes "4711:4711".
std::string replace_all(std::string text, const std::string& word, const std::string& by) {
  for (size_t pos = 0; (pos = text.find(word, pos)) != std::string::npos; pos += by.size()) {
    text.replace(pos, word.size(), by);
  }
  return text;
}

class RmanPeer : public ::testing::Test {
 protected:
  // Writes a command file fixture with the listener's port and the bed's
  // paths, and the credential file it includes.
  std::string command_file(const std::string& fixture, int port) {
    // The credential file is written first with mode 0400, and the record later reports that mode.
    bed.write_file("var/ORCL-771.tmp", "connect target '/';\n", 0400);
    std::string text = replace_all(peers::read_file(peers::fixture_path(fixture)), "@PORT@",
                                   std::to_string(port));
    // The port is put in before expand() replaces @ROOT@ and @VAR@. Each call overwrites the same
    // command file.
    return bed.write_file("var/W1-rman1.txt", bed.expand(text));
  }

  // The log and command paths are passed as "log=" and "cmdfile=" words, and standard input is
  // /dev/null.
  peers::run_result real_run(const std::string& cmd) {
    peers::run_spec spec;
    spec.argv = {bed.oracle_tool("rman"), "log=" + bed.var() + "/W1-rman1.log", "cmdfile=" + cmd};
    spec.stdin_null = true;
    spec.env = {"ORACLE_HOME=" + bed.orahome(), "ORACLE_SID=ORCL"};
    return bed.run(spec);
  }

  std::string rman_log() { return peers::read_file(bed.var() + "/W1-rman1.log"); }

  // Keeps the record file's order, so `.at(0)` is the first run of that role.
  std::vector<peers::peer_record> records_of(const std::string& role) {
    std::vector<peers::peer_record> out;
    for (auto& r : bed.records()) {
      if (r.role == role) out.push_back(r);
    }
    return out;
  }

  peers::testbed bed;
};

// Each case gets a fresh bed, so its record file holds exactly the one record that the size check
// below expects.
TEST_F(RmanPeer, TestRunReplaysTranscripts) {
  for (const peers::transcript& t : peers::read_transcripts(peers::fixture_path("rman.transcript"))) {
    SCOPED_TRACE(t.name);
    peers::testbed fresh;
    fresh.write_file("var/quit.txt", "quit");
    fresh.write_file("var/quit-line.txt", "quit;\n");
    peers::run_result r = peers::replay(fresh, t);
    EXPECT_EQ(r.out, fresh.expand(t.stdout_text));
    EXPECT_EQ(r.status, t.exit_code);
    if (t.name.find("standard error") != std::string::npos) {
      EXPECT_NE(r.err.find("ERROR MESSAGE STACK FOLLOWS"), std::string::npos) << r.err;
    }
    auto records = fresh.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].get("exit"), std::to_string(t.exit_code));
    // Exit code 2 is the only one that must come with an "unknown" field.
    EXPECT_EQ(records[0].has("unknown"), t.exit_code == 2);
    for (const auto& want : t.record) {
      auto values = records[0].all(want.first);
      EXPECT_NE(std::find(values.begin(), values.end(), fresh.expand(want.second)), values.end())
          << want.first << "=" << want.second;
    }
  }
}

TEST_F(RmanPeer, TwoChannelBackupReplaysTheChannelTranscript) {
  bed.set_switch("date", "20250106");
  sbt_listener plugin(2);
  peers::run_result r = real_run(command_file("rman_backup.cmd", plugin.port()));
  ASSERT_EQ(r.status, 0) << r.err;

  std::map<std::string, std::vector<std::string>> want;
  std::istringstream fixture(peers::read_file(peers::fixture_path("sbt_backup.transcript")));
  for (std::string line; std::getline(fixture, line);) {
    if (line.empty() || line[0] == '#') continue;
    // A fixture line holds a two-character channel name, one separator and the transcript line.
    // For example, "c0 > hello ORCL_c0" becomes key ORCL_c0 with line "> hello ORCL_c0".
    want["ORCL_" + line.substr(0, 2)].push_back(line.substr(3));
  }
  EXPECT_EQ(plugin.transcripts(), want);
  // One handshake word per channel, and both are zero.
  EXPECT_EQ(plugin.version_words(), (std::vector<uint32_t>{0, 0}));

  // The stand-in's record holds the same exchange, channel by channel.
  auto rman = records_of("rman").at(0);
  std::map<std::string, std::vector<std::string>> recorded;
  // The record's sbt fields use the same "channel, separator, line" form as the fixture.
  for (const auto& line : rman.all("sbt")) recorded["ORCL_" + line.substr(0, 2)].push_back(line.substr(3));
  EXPECT_EQ(recorded, want);
  EXPECT_EQ(rman.get("credential"),
            "ORCL-771.tmp mode=0400 uid=" + std::to_string(::geteuid()) + " gid=" + std::to_string(::getegid()));
  EXPECT_EQ(rman.get("credential_text"), "connect target '/';\n");
  EXPECT_FALSE(rman.has("unknown"));

  // One engine per piece, started with the key and the control port and fed
  // the piece on its standard input.
  auto engines = records_of("pntar");
  ASSERT_EQ(engines.size(), 3u);
  for (const auto& e : engines) {
    auto args = e.all("argv");
    // Each argv field is recorded as "index value", so index 1 is the first argument after the
    // program.
    EXPECT_EQ(args.at(1).rfind("1 --ctlinterface=key-", 0), 0u) << args.at(1);
    EXPECT_EQ(args.at(2), "2 --ctlcallport=4711");
    EXPECT_NE(std::find(args.begin(), args.end(), "3 --ctlusessl=false"), args.end());
    EXPECT_NE(e.get("input"), "0 bytes");
  }
  std::string log = rman_log();
  EXPECT_NE(log.find("allocated channel: c1"), std::string::npos);
  EXPECT_NE(log.find("Recovery Manager complete."), std::string::npos);
}

TEST_F(RmanPeer, UnknownCommandIsRecordedAndFailsTheRun) {
  sbt_listener plugin(0);
  std::string cmd = command_file("rman_backup.cmd", plugin.port());
  // The unknown command is appended to the generated file. write_file overwrites the same path, so
  // `cmd` still names it.
  bed.write_file("var/W1-rman1.txt",
                 peers::read_file(cmd) + "delete noprompt obsolete;\n");
  peers::run_result r = real_run(cmd);
  EXPECT_EQ(r.status, 2);
  auto rman = records_of("rman").at(0);
  EXPECT_EQ(rman.all("unknown"), std::vector<std::string>{"delete noprompt obsolete;"});
  EXPECT_NE(rman_log().find("RMAN-00558"), std::string::npos);
  EXPECT_TRUE(plugin.transcripts().empty()) << "no channel is opened for a file RMAN refuses";
}

TEST_F(RmanPeer, CredentialFileMayOnlyHoldConnectCommands) {
  sbt_listener plugin(0);
  std::string cmd = command_file("rman_backup.cmd", plugin.port());
  ::chmod((bed.var() + "/ORCL-771.tmp").c_str(), 0600);
  bed.write_file("var/ORCL-771.tmp", "connect target 'sys/\"pw\" as sysbackup';\nhost 'id';\n", 0400);
  EXPECT_EQ(real_run(cmd).status, 2);
  auto rman = records_of("rman").at(0);
  EXPECT_EQ(rman.all("unknown"), std::vector<std::string>{"host 'id';"});
  EXPECT_EQ(rman.get("credential_text"), "connect target 'sys/\"pw\" as sysbackup';\nhost 'id';\n");
}

TEST_F(RmanPeer, CancelFromThePluginEndsTheRun) {
  // Every startpntar is answered with a cancel, so both channels end before any engine is started.
  sbt_listener plugin(2, [](const std::string& text) {
    if (text.rfind("startpntar", 0) == 0) return std::string("cancel server");
    return sbt_listener::plugin_answer(text);
  });
  peers::run_result r = real_run(command_file("rman_backup.cmd", plugin.port()));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(rman_log().find("RMAN-03099"), std::string::npos);
  auto rman = records_of("rman").at(0);
  EXPECT_EQ(rman.all("channel"), (std::vector<std::string>{"c0 cancelled", "c1 cancelled"}));
  EXPECT_TRUE(records_of("pntar").empty());
}

TEST_F(RmanPeer, SwitchesSetExitCodeAndChannelMessages) {
  // set_switch upper-cases the names, and run() passes them as PN_PEER_EXIT, PN_PEER_INFO and
  // PN_PEER_ERROR.
  bed.set_switch("exit", "3");
  bed.set_switch("info", "media mounted");
  bed.set_switch("error", "drive offline");
  sbt_listener plugin(2);
  EXPECT_EQ(real_run(command_file("rman_backup.cmd", plugin.port())).status, 3);
  // Indexes 2 and 3 follow the hello and its answer.
  auto c1 = plugin.transcripts()["ORCL_c1"];
  ASSERT_GE(c1.size(), 4u);
  EXPECT_EQ(c1[2], "> info ORCL_c1 media mounted");
  EXPECT_EQ(c1[3], "> error ORCL_c1 drive offline");
}

TEST_F(RmanPeer, ControlFileRestoreReadsTheAutobackupAndListsBackups) {
  bed.set_switch("ckp_scn", "3000");
  bed.set_switch("arch_scn", "2500:2600");
  sbt_listener plugin(1);
  ASSERT_EQ(real_run(command_file("rman_restore1.cmd", plugin.port())).status, 0);
  EXPECT_EQ(plugin.transcripts()["ORCL_c0"],
            (std::vector<std::string>{
                "> hello ORCL_c0", "< hello server",
                "> startpntar ORCL_c0 CONTROLFILE.ORCL.c-1234567890-20250106-00",
                "< startpntar server key-CONTROLFILE.ORCL.c-1234567890-20250106-00",
                "> endpntar ORCL_c0 key-CONTROLFILE.ORCL.c-1234567890-20250106-00",
                "< endpntar server", "> goodbye ORCL_c0", "< goodbye server"}));
  auto engine = records_of("pntar").at(0);
  EXPECT_EQ(engine.all("fd").at(0), "0 /dev/null") << "a restore reads the piece, feeds nothing";
  EXPECT_EQ(records_of("rman").at(0).get("read"), "CONTROLFILE.ORCL.c-1234567890-20250106-00 0");

  // The listing has the sections the SCN scan of a phase-1 log reads.
  std::string log = rman_log();
  for (const char* line : {"  File LV Type Ckp SCN    Ckp Time  Abs Fuz SCN Sparse Name\n",
                           "  1       Full 3000       06-JAN-25 ",
                           "  List of Archived Logs in backup set 2\n",
                           "  Thrd Seq     Low SCN    Low Time  Next SCN   Next Time\n",
                           "  1    10      2500       06-JAN-25 2600       06-JAN-25\n\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST_F(RmanPeer, ValidateRunEndsWithItsSwitchedCode) {
  bed.set_switch("validate_exit", "5");
  std::string text = peers::read_file(peers::fixture_path("rman_restore1.cmd"));
  // Keeps the file up to the restore command and closes it with a validate command. command_file()
  // is not used here, so the credential file is written by hand.
  text = text.substr(0, text.find("restore controlfile")) + "backup validate check logical database;\n}\n";
  bed.write_file("var/ORCL-771.tmp", "connect target '/';\n", 0400);
  sbt_listener plugin(1);
  std::string cmd = bed.write_file("var/W1-rman1.txt",
                                   bed.expand(replace_all(text, "@PORT@", std::to_string(plugin.port()))));
  EXPECT_EQ(real_run(cmd).status, 5);
  // The channel opens and closes with no piece in between.
  EXPECT_EQ(plugin.transcripts()["ORCL_c0"],
            (std::vector<std::string>{"> hello ORCL_c0", "< hello server", "> goodbye ORCL_c0",
                                      "< goodbye server"}));
}

TEST_F(RmanPeer, AdhocLibraryFindsThePluginThroughThePortFile) {
  // The extra word on the startpntar answer shows up in each engine's argv as its fourth entry.
  sbt_listener plugin(2, [](const std::string& text) {
    std::string answer = sbt_listener::plugin_answer(text);
    if (text.rfind("startpntar", 0) == 0) answer += " --ctlusessl=true";
    return answer;
  });
  // The 272-byte record: two counters, the SBT port, the control port and
  // the work-order id.
  std::string record(272, '\0');
  // Both ports are written in host byte order at bytes 8 to 15 and the id at bytes 16 to 19. The
  // two counters in bytes 0 to 7 stay zero.
  int32_t ports[2] = {plugin.port(), 4712};
  std::memcpy(&record[8], ports, sizeof ports);
  std::memcpy(&record[16], "W7#1", 4);
  std::string portfile = bed.write_file("var/taskid.T1.port", record);

  peers::run_spec spec;
  spec.argv = {bed.peer_script(), "sbtlib", "--portfile=" + portfile, "--channels=2", "--sid=PROD",
               "--bindir=" + bed.bin()};
  spec.stdin_null = true;
  peers::run_result r = bed.run(spec);
  ASSERT_EQ(r.status, 0) << r.err;

  auto lib = records_of("sbtlib").at(0);
  EXPECT_EQ(lib.get("portfile"), std::to_string(plugin.port()) + " 4712 W7#1");
  int all_done = 0;
  // Every transcript ends with the library's goodbye followed by "< goodbye server", so the
  // goodbye is the second-to-last line.
  for (const auto& [id, lines] : plugin.transcripts()) {
    ASSERT_GE(lines.size(), 2u) << id;
    const std::string& bye = lines[lines.size() - 2];
    EXPECT_TRUE(bye == "> goodbye " + id || bye == "> goodbye " + id + " AllChannelsDone") << bye;
    // The bool adds 0 or 1.
    all_done += bye.find("AllChannelsDone") != std::string::npos;
  }
  EXPECT_EQ(all_done, 1) << "only the last channel's goodbye says all are done";
  for (const auto& e : records_of("pntar")) {
    auto args = e.all("argv");
    EXPECT_EQ(args.at(2), "2 --ctlcallport=4712");
    EXPECT_EQ(args.at(3), "3 --ctlusessl=true");
  }
  EXPECT_EQ(records_of("pntar").size(), 2u);
}

}  // namespace
