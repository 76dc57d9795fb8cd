// Test bed for the Oracle side of pnoracle: a throw-away installation tree
// per test, the stand-in Oracle programs in it, the records they append, and
// a runner that starts a program with the bed's oratab fixture shown as
// "/etc/oratab" in a private mount namespace (the real /etc is never
// touched).
//
// Tree under a fresh temporary directory (mode 0755):
//   bin/               pnoracle's bindir: pnoracle (the program built),
//                      pntar (data-only engine stand-in)
//   etc/               sysdir, empty: plain TCP
//   var/               vardir (world-writable: RMAN writes its logs there
//                      as the Oracle user); var/clientlogs/
//   ora/19/            Oracle home owned by the test user: bin/rman,
//                      bin/sqlplus, bin/srvctl, empty lib/
//   fixtures/oratab    what the runner shows as /etc/oratab
//   peers.rec          the record file every stand-in run appends to
//
// Switches reach the stand-ins through the environment as PN_PEER_<NAME>.
#ifndef PN_TESTS_PEERS_TESTBED_H
#define PN_TESTS_PEERS_TESTBED_H

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace peers {

// One run of a stand-in as it recorded itself. Keys repeat (argv, env, fd,
// sbt, unknown ...) and keep their order.
struct peer_record {
  std::string role;
  std::vector<std::pair<std::string, std::string>> fields;

  // The first value of `key`, or "" when the record has none.
  std::string get(const std::string& key) const;
  // Every value of `key`, in order.
  std::vector<std::string> all(const std::string& key) const;
  bool has(const std::string& key) const;
};

// Parses a record file; an absent file gives no records. A malformed line
// throws std::runtime_error naming it.
std::vector<peer_record> read_records(const std::string& path);

// Undoes the stand-ins' %XX escaping of record values.
std::string unescape(const std::string& text);

struct run_spec {
  std::vector<std::string> argv;  // argv[0] is the file executed
  std::string input;              // fed on stdin, then stdin is closed
  bool stdin_null = false;        // stdin from /dev/null instead
  std::vector<std::string> env;   // NAME=VALUE, added over the bed's
  std::string cwd;                // empty: the bed's var/
  bool private_etc = false;       // show the oratab fixture as /etc/oratab
  bool kill_when_recorded = false;  // SIGKILL once a new record appeared
};

struct run_result {
  int status = -1;       // exit code, or 128 + signal
  std::string out;
  std::string err;
  std::string refused;   // why the private /etc could not be made
};

// Why this machine refuses the private mount namespace with the /etc
// overlay; empty when it allows it. Tests that need the runner skip with it.
std::string namespace_refusal();

class testbed {
 public:
  // Builds the tree; throws std::runtime_error when it cannot.
  testbed();
  ~testbed();
  testbed(const testbed&) = delete;
  testbed& operator=(const testbed&) = delete;

  const std::string& root() const { return root_; }
  std::string bin() const { return root_ + "/bin"; }
  // The program under test, in the bed's bin/.
  std::string pnoracle() const { return root_ + "/bin/pnoracle"; }
  std::string etc() const { return root_ + "/etc"; }
  std::string var() const { return root_ + "/var"; }
  std::string clientlogs() const { return root_ + "/var/clientlogs"; }
  std::string orahome() const { return root_ + "/ora/19"; }
  std::string oratab_fixture() const { return root_ + "/fixtures/oratab"; }
  std::string record_file() const { return root_ + "/peers.rec"; }
  // Path of an Oracle program of the bed's home ("rman", "sqlplus" ...).
  std::string oracle_tool(const std::string& name) const;
  // The stand-ins' script itself (for the ad-hoc SBT library role).
  std::string peer_script() const { return root_ + "/bin/oracle_peer.py"; }

  // Owner of the Oracle home: the test user ("oracle" when the host has
  // one, else "nobody") when running as root, else the current user.
  uid_t oracle_uid() const { return ora_uid_; }
  gid_t oracle_gid() const { return ora_gid_; }
  const std::string& oracle_user() const { return ora_user_; }

  void set_oratab(const std::string& text) const;
  // Sets switch PN_PEER_<name> for every later run.
  void set_switch(const std::string& name, const std::string& value);

  // Writes a file under the bed with the given mode; returns its path.
  std::string write_file(const std::string& relative, const std::string& text,
                         mode_t mode = 0644) const;

  // Runs a program with the bed's environment (record file, switches).
  run_result run(const run_spec& spec) const;
  // Replaces "@ROOT@" and "@VAR@" by the bed's paths.
  std::string expand(const std::string& text) const;
  std::vector<peer_record> records() const;

 private:
  std::string root_;
  uid_t ora_uid_ = 0;
  gid_t ora_gid_ = 0;
  std::string ora_user_;
  std::vector<std::pair<std::string, std::string>> switches_;
  bool restore_priority_ = false;
  int own_priority_ = 0;

  void raise_priority();
};

// A recorded exchange with one stand-in: how it was started and what it
// answered. Fixture files hold one or more, separated by "---":
//   name: text           title of the case
//   argv: role arg ...   role = the Oracle tool of the bed started
//   env: NAME=VALUE      one per line
//   switch: NAME=VALUE   one per line
//   stdin: / stdout:     followed by content lines "| text" (or "|")
//   exit: N
//   record: key=value    a field the run's record must hold (%XX escapes)
struct transcript {
  std::string name;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::vector<std::pair<std::string, std::string>> switches;
  std::string stdin_text;
  std::string stdout_text;
  int exit_code = 0;
  std::vector<std::pair<std::string, std::string>> record;
};

std::vector<transcript> read_transcripts(const std::string& path);

// Runs a transcript's program of the bed's Oracle home with its switches,
// environment and input ("@ROOT@" and "@VAR@" expanded); its stdin is
// /dev/null when it has no input.
run_result replay(testbed& bed, const transcript& t);

// Path of a fixture file under tests/peers/fixtures.
std::string fixture_path(const std::string& name);
std::string read_file(const std::string& path);

}  // namespace peers

#endif  // PN_TESTS_PEERS_TESTBED_H
