#include "peers/testbed.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef PN_PEERS_SOURCE_DIR
#error "PN_PEERS_SOURCE_DIR must name tests/peers"
#endif

namespace fs = std::filesystem;

namespace peers {

namespace {

// A hung stand-in must not hang the suite: runs are ended after this long.
constexpr int kRunLimitMs = 120000;

// Must be called before anything else can change errno.
std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// chmod runs after writing, so the mode is exact whatever the umask or the file's old mode was. A
// failed stream or chmod throws.
void write_text(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out || ::chmod(path.c_str(), mode) != 0) {
    throw std::runtime_error("cannot write " + path);
  }
}

// An existing directory is accepted and still gets `mode`, for example 0777 for var.
void make_dir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    throw std::runtime_error(errno_text(("mkdir " + path).c_str()));
  }
  ::chmod(path.c_str(), mode);  // not narrowed by the umask
}

// Steps of the private /etc view, run in the child between fork and exec:
// only system calls, and the reason of a refusal goes back through `fd`.
bool make_private_etc(const char* upper, const char* work, int fd) {
  // Writes "what: reason" to `fd`, cut to 255 bytes by the stack buffer, and returns false so
  // callers can return its result.
  auto refuse = [fd](const char* what) {
    char text[256];
    int n = std::snprintf(text, sizeof text, "%s: %s", what, std::strerror(errno));
    if (n > 0) {
      ssize_t ignored = ::write(fd, text, static_cast<size_t>(n));
      (void)ignored;
    }
    return false;
  };
  // A plain mount namespace needs privilege. Only EPERM for a user who is not root moves on to a
  // user namespace, and any other failure is reported.
  if (::unshare(CLONE_NEWNS) != 0) {
    if (errno != EPERM || ::geteuid() == 0) return refuse("unshare(CLONE_NEWNS)");
    // Not root: a user namespace of our own may still allow the mount.
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      return refuse("unshare(CLONE_NEWUSER|CLONE_NEWNS)");
    }
    char map[64];
    // The kernel requires "deny" in setgroups before an unprivileged process may write gid_map. If
    // the file cannot be opened, this step is skipped.
    int fdmap = ::open("/proc/self/setgroups", O_WRONLY);
    if (fdmap >= 0) {
      ssize_t ignored = ::write(fdmap, "deny", 4);
      (void)ignored;
      ::close(fdmap);
    }
    // Maps one id onto itself. For example, uid 1000 gives "1000 1000 1", so the program sees the
    // same uid it had outside.
    int n = std::snprintf(map, sizeof map, "%u %u 1", uid, uid);
    fdmap = ::open("/proc/self/uid_map", O_WRONLY);
    if (fdmap < 0 || ::write(fdmap, map, static_cast<size_t>(n)) != n) {
      return refuse("uid_map");
    }
    ::close(fdmap);
    n = std::snprintf(map, sizeof map, "%u %u 1", gid, gid);
    fdmap = ::open("/proc/self/gid_map", O_WRONLY);
    if (fdmap < 0 || ::write(fdmap, map, static_cast<size_t>(n)) != n) {
      return refuse("gid_map");
    }
    ::close(fdmap);
  }
  // Nothing mounted here may reach the host's mount table.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return refuse("mount --make-rprivate /");
  }
  // For example: lowerdir=/etc,upperdir=<base>/upper,workdir=<base>/work.
  char options[4096];
  int n = std::snprintf(options, sizeof options, "lowerdir=/etc,upperdir=%s,workdir=%s",
                        upper, work);
  // snprintf returns the full length it needed, so a value of at least 4096 means the text was
  // cut. errno is set so that refuse() reports a reason.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof options) {
    errno = ENAMETOOLONG;
    return refuse("overlay options");
  }
  // Reads fall through to the real /etc, while the upper layer's files, such as the oratab
  // fixture, shadow it and take every write.
  if (::mount("overlay", "/etc", "overlay", 0, options) != 0) {
    return refuse("mount overlay on /etc");
  }
  return true;
}

// Runs on its own thread, so a large input cannot block while the parent is not yet draining the
// output. EINTR is retried, and the close gives the program end of input.
void feed(int fd, const std::string& input) {
  size_t done = 0;
  while (done < input.size()) {
    ssize_t n = ::write(fd, input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the program stopped reading: it decides
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

// A read_records failure, such as a line outside a record, counts as zero records, so polling goes
// on.
size_t record_count(const std::string& path) {
  try {
    return read_records(path).size();
  } catch (const std::exception&) {
    return 0;
  }
}

struct etc_view {
  std::string upper;
  std::string work;
};

run_result spawn(const run_spec& spec, const std::vector<std::string>& env,
                 const std::string& cwd, const etc_view* view,
                 const std::string& record_path) {
  run_result result;
  // A program that exits before reading all its input must not take the
  // test process down with it.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // `why` carries a reason for a failed setup. All pipes are close-on-exec, so `why` reaches end
  // of file when execve succeeds or the child exits.
  int in[2], out[2], err[2], why[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC) ||
      ::pipe2(why, O_CLOEXEC)) {
    throw std::runtime_error(errno_text("pipe"));
  }
  // Counted before the fork, so any record the child writes counts as new.
  size_t records_before = spec.kill_when_recorded ? record_count(record_path) : 0;
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(errno_text("fork"));
  if (pid == 0) {
    if (spec.stdin_null) {
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
    } else {
      ::dup2(in[0], 0);
    }
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // The namespace steps come after the dup2 calls. A refusal exits with 126, and a failed execve
    // with 127.
    if (view && !make_private_etc(view->upper.c_str(), view->work.c_str(), why[1])) {
      ::_exit(126);
    }
    if (::chdir(cwd.c_str()) != 0) {
      ssize_t ignored = ::write(why[1], "chdir", 5);
      (void)ignored;
      ::_exit(126);
    }
    ::execve(argv[0], argv.data(), envp.data());
    const char* text = "execve failed";
    ssize_t ignored = ::write(why[1], text, std::strlen(text));
    (void)ignored;
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::close(why[1]);
  std::thread writer;
  if (spec.stdin_null) {
    ::close(in[1]);
  } else {
    writer = std::thread(feed, in[1], spec.input);
  }

  // A closed stream's entry is set to -1, which poll skips, and the loop ends when all three are
  // closed.
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {why[0], POLLIN, 0}};
  std::string* sinks[3] = {&result.out, &result.err, &result.refused};
  int open_count = 3;
  int waited = 0;
  bool killed = false;
  while (open_count > 0) {
    // `waited` grows only on idle 50 ms polls. The limit is therefore 2400 quiet polls, not wall
    // time.
    int n = ::poll(fds, 3, 50);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      waited += 50;
      // With kill_when_recorded, the run is killed as soon as the record count passes the count
      // taken before the fork.
      bool recorded = spec.kill_when_recorded && record_count(record_path) > records_before;
      // `killed` makes sure the signal is sent once. The loop keeps draining until the pipes
      // close.
      if (!killed && (waited >= kRunLimitMs || recorded)) {
        ::kill(pid, SIGKILL);
        killed = true;
      }
      continue;
    }
    for (int i = 0; i < 3; ++i) {
      // POLLHUP and POLLERR are read too, so that the read returning 0 closes the stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (writer.joinable()) writer.join();
  // A signal death maps to 128 plus the signal, so SIGKILL gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Gives names such as "4242-1" that stay distinct within one process, and between processes
// through the pid.
std::string run_id() {
  static int counter = 0;
  return std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

}  // namespace

// Decodes %xx hex pairs. For example, "a%20b" becomes "a b".
std::string unescape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Returns the first match, or an empty string when the key is missing. has() tells a missing key
// from an empty value.
std::string peer_record::get(const std::string& key) const {
  for (const auto& f : fields) {
    if (f.first == key) return f.second;
  }
  return "";
}

// The values come in the record's line order.
std::vector<std::string> peer_record::all(const std::string& key) const {
  std::vector<std::string> values;
  for (const auto& f : fields) {
    if (f.first == key) values.push_back(f.second);
  }
  return values;
}

bool peer_record::has(const std::string& key) const {
  for (const auto& f : fields) {
    if (f.first == key) return true;
  }
  return false;
}

// A line "run <role>" opens a record and "end" closes it. The first space splits key from value,
// and a line with no space gets an empty value. A missing file reads as no records, because the
// failed stream returns no lines.
std::vector<peer_record> read_records(const std::string& path) {
  std::vector<peer_record> records;
  std::ifstream in(path);
  std::string line;
  peer_record* current = nullptr;
  while (std::getline(in, line)) {
    if (line == "end") {
      current = nullptr;
      continue;
    }
    size_t blank = line.find(' ');
    std::string key = line.substr(0, blank);
    std::string value = blank == std::string::npos ? "" : unescape(line.substr(blank + 1));
    if (key == "run") {
      records.push_back(peer_record{value, {}});
      // The pointer is taken after push_back, so growing the vector never leaves it pointing at
      // moved storage.
      current = &records.back();
    } else if (current) {
      current->fields.emplace_back(key, value);
    } else {
      throw std::runtime_error("record line outside a record: " + line);
    }
  }
  return records;
}

// Probes once per process by starting /bin/true with a private /etc. It returns an empty string
// when that works, or the refusal or exit status otherwise.
std::string namespace_refusal() {
  static const std::string reason = [] {
    std::error_code ec;
    fs::path dir = fs::temp_directory_path() / ("pn-nsprobe-" + run_id());
    fs::create_directories(dir / "upper", ec);
    fs::create_directories(dir / "work", ec);
    if (ec) return "cannot make a probe directory: " + ec.message();
    etc_view view{(dir / "upper").string(), (dir / "work").string()};
    run_spec spec;
    spec.argv = {"/bin/true"};
    spec.stdin_null = true;
    run_result r = spawn(spec, {}, "/", &view, "");
    fs::remove_all(dir, ec);
    if (!r.refused.empty()) return "private mount namespace refused (" + r.refused + ")";
    if (r.status != 0) return "private mount namespace probe ended with " + std::to_string(r.status);
    return std::string();
  }();
  return reason;
}

testbed::testbed() {
  // mkdtemp replaces the X's in place, so the buffer then holds the real path.
  char pattern[] = "/tmp/pn-bed-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error(errno_text("mkdtemp"));
  root_ = pattern;
  make_dir(root_, 0755);
  for (const char* d : {"bin", "etc", "fixtures", "ora", "ora/19", "ora/19/bin", "ora/19/lib"}) {
    make_dir(root_ + "/" + d, 0755);
  }
  // var is world-writable, because the tools may run as the ora home's owner rather than the
  // test's user.
  make_dir(var(), 0777);
  make_dir(clientlogs(), 0755);

  std::string script = read_file(std::string(PN_PEERS_SOURCE_DIR) + "/oracle_peer.py");
  write_text(peer_script(), script, 0755);
  write_text(bin() + "/pntar", script, 0755);
  // The program as installed beside its engine: the build's own file, hard
  // linked (a symbolic link across file systems), never copied.
  std::error_code ec;
  fs::create_hard_link(PN_PNORACLE_PATH, pnoracle(), ec);
  if (ec) fs::create_symlink(PN_PNORACLE_PATH, pnoracle(), ec);
  if (ec) throw std::runtime_error("cannot place pnoracle in bin/: " + ec.message());
  for (const char* tool : {"rman", "sqlplus", "srvctl"}) {
    write_text(oracle_tool(tool), script, 0755);
  }
  write_text(oratab_fixture(), "", 0644);
  write_text(record_file(), "", 0666);

  ora_uid_ = ::geteuid();
  ora_gid_ = ::getegid();
  if (const passwd* pw = ::getpwuid(ora_uid_)) ora_user_ = pw->pw_name;
  // Under root, the ora tree goes to the first of oracle or nobody that exists, and stays with
  // root if neither does.
  if (ora_uid_ == 0) {
    for (const char* name : {"oracle", "nobody"}) {
      if (const passwd* pw = ::getpwnam(name)) {
        ora_uid_ = pw->pw_uid;
        ora_gid_ = pw->pw_gid;
        ora_user_ = pw->pw_name;
        break;
      }
    }
  }
  // lchown changes links themselves and not their targets. The iterator skips its starting
  // directory, which is why that directory is chowned separately below.
  for (const auto& entry : fs::recursive_directory_iterator(root_ + "/ora")) {
    if (::lchown(entry.path().c_str(), ora_uid_, ora_gid_) != 0) {
      throw std::runtime_error(errno_text("chown Oracle home"));
    }
  }
  if (::chown((root_ + "/ora").c_str(), ora_uid_, ora_gid_) != 0) {
    throw std::runtime_error(errno_text("chown Oracle home"));
  }
  raise_priority();
}

// The plug-in starts its tools ten nice steps below its own priority, and
// the tools run as the Oracle user, who may not step back up. On a busy
// machine they then get almost no processor time. A privileged test raises
// the thread that builds the bed (and so the program and the threads it
// starts afterwards) ten steps, so the tools run at the test's own priority.
void testbed::raise_priority() {
  if (::geteuid() != 0) return;
  // getpriority may return -1 as a real value, so errno is cleared first and then checked.
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, 0);
  if (errno != 0) return;
  // Clamped at -20. For example, 0 becomes -10 and -15 becomes -20.
  if (::setpriority(PRIO_PROCESS, 0, std::max(own - 10, -20)) == 0) {
    restore_priority_ = true;
    own_priority_ = own;
  }
}

// The priority is restored only when it was raised.
testbed::~testbed() {
  if (restore_priority_) ::setpriority(PRIO_PROCESS, 0, own_priority_);
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::string testbed::oracle_tool(const std::string& name) const {
  return orahome() + "/bin/" + name;
}

void testbed::set_oratab(const std::string& text) const {
  write_text(oratab_fixture(), text, 0644);
}

// Names are upper-cased and set again in place. For example, "date" becomes DATE, passed as
// PN_PEER_DATE.
void testbed::set_switch(const std::string& name, const std::string& value) {
  std::string upper;
  for (char c : name) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  for (auto& s : switches_) {
    if (s.first == upper) {
      s.second = value;
      return;
    }
  }
  switches_.emplace_back(upper, value);
}

// Missing parent directories are created first. Returns the absolute path.
std::string testbed::write_file(const std::string& relative, const std::string& text,
                                mode_t mode) const {
  std::string path = root_ + "/" + relative;
  fs::create_directories(fs::path(path).parent_path());
  write_text(path, text, mode);
  return path;
}

run_result testbed::run(const run_spec& spec) const {
  // The child sees only what a test asks for: no PN_PEER_* or Oracle
  // variables of the developer's shell leak into a record.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "PN_PEER_RECORD=" + record_file(),
                                  "HOME=" + var()};
  // Switches come after the base entries, so a spec.env entry with the same name replaces a switch
  // too.
  for (const auto& s : switches_) env.push_back("PN_PEER_" + s.first + "=" + s.second);
  for (const auto& e : spec.env) {
    std::string name = e.substr(0, e.find('='));
    // Every entry starting with "NAME=" is removed before the spec's entry is appended. For
    // example, "HOME=/x" drops "HOME=<var>".
    for (auto it = env.begin(); it != env.end();) {
      it = it->compare(0, name.size() + 1, name + "=") == 0 ? env.erase(it) : it + 1;
    }
    env.push_back(e);
  }
  // An empty spec.cwd means var.
  std::string cwd = spec.cwd.empty() ? var() : spec.cwd;
  if (!spec.private_etc) return spawn(spec, env, cwd, nullptr, record_file());

  // A fresh upper layer per run: only the fixture is added, and whatever
  // the program writes to /etc lands here, not in the real /etc.
  std::string base = root_ + "/etcview-" + run_id();
  make_dir(base, 0755);
  make_dir(base + "/upper", 0755);
  make_dir(base + "/work", 0755);
  write_text(base + "/upper/oratab", read_file(oratab_fixture()), 0644);
  etc_view view{base + "/upper", base + "/work"};
  return spawn(spec, env, cwd, &view, record_file());
}

std::string testbed::expand(const std::string& text) const {
  std::string out = text;
  for (const auto& [word, path] : {std::make_pair(std::string("@ROOT@"), root_),
                                   std::make_pair(std::string("@VAR@"), var())}) {
    for (size_t pos = 0; (pos = out.find(word, pos)) != std::string::npos; pos += path.size()) {
      out.replace(pos, word.size(), path);
    }
  }
  return out;
}

// argv[0] becomes the tool's path in the ora home, and empty stdin text means /dev/null.
run_result replay(testbed& bed, const transcript& t) {
  for (const auto& s : t.switches) bed.set_switch(s.first, s.second);
  run_spec spec;
  for (const auto& a : t.argv) spec.argv.push_back(bed.expand(a));
  spec.argv.at(0) = bed.oracle_tool(t.argv[0]);
  for (const auto& e : t.env) spec.env.push_back(bed.expand(e));
  spec.input = bed.expand(t.stdin_text);
  spec.stdin_null = t.stdin_text.empty();
  return bed.run(spec);
}

std::vector<peer_record> testbed::records() const { return read_records(record_file()); }

// Reads in binary mode, so bytes come back unchanged, and throws on a missing file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string fixture_path(const std::string& name) {
  return std::string(PN_PEERS_SOURCE_DIR) + "/fixtures/" + name;
}

// Starts with one case, and each "---" begins the next. A "stdin:" or "stdout:" key makes the
// following "|" lines into content. For example, "| quit;" adds "quit;\n" and a bare "|" adds
// "\n". Any other line ends the content.
std::vector<transcript> read_transcripts(const std::string& path) {
  std::vector<transcript> cases(1);
  std::istringstream in(read_file(path));
  std::string line;
  std::string* content = nullptr;
  while (std::getline(in, line)) {
    transcript& t = cases.back();
    if (line == "---") {
      cases.emplace_back();
      content = nullptr;
      continue;
    }
    if (!line.empty() && line[0] == '|') {
      if (!content) throw std::runtime_error("content line outside stdin/stdout: " + line);
      // substr(2) drops the "|" and the space after it.
      content->append(line.size() > 1 ? line.substr(2) : std::string());
      content->push_back('\n');
      continue;
    }
    content = nullptr;
    if (line.empty() || line[0] == '#') continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) throw std::runtime_error("bad transcript line: " + line);
    std::string key = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    // One space after the colon is dropped.
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    auto split_pair = [&](const std::string& v) {
      size_t eq = v.find('=');
      if (eq == std::string::npos) throw std::runtime_error("bad pair: " + line);
      return std::make_pair(v.substr(0, eq), v.substr(eq + 1));
    };
    if (key == "name") {
      t.name = value;
    } else if (key == "argv") {
      std::istringstream words(value);
      std::string w;
      while (words >> w) t.argv.push_back(w);
    } else if (key == "env") {
      t.env.push_back(value);
    } else if (key == "switch") {
      t.switches.push_back(split_pair(value));
    } else if (key == "stdin") {
      content = &t.stdin_text;
    } else if (key == "stdout") {
      content = &t.stdout_text;
    } else if (key == "exit") {
      // stoi throws on a value that is not a number.
      t.exit_code = std::stoi(value);
    } else if (key == "record") {
      auto pair = split_pair(value);
      // The value is unescaped the same way record values are, so the two compare directly.
      t.record.emplace_back(pair.first, unescape(pair.second));
    } else {
      throw std::runtime_error("unknown transcript key: " + key);
    }
  }
  return cases;
}

}  // namespace peers
