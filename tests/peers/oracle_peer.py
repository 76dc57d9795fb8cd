#!/usr/bin/python3
"""Stand-ins for the Oracle programs that pnoracle drives: rman (with the SBT
library side of its sbt channels), sqlplus and srvctl, plus the ad-hoc SBT
library ("sbtlib") and a data-only archiving engine ("pntar").

The program picks its role from the name it was started under (the test bed
copies this file to ora/19/bin/rman, bin/sqlplus, bin/srvctl, bin/pntar), or
from its first argument when that is one of the role names.

Every run appends one record to the file named by PN_PEER_RECORD: argv, cwd,
uid, gid, nice, the Oracle variables, descriptors 0-2, the input read and
what the role saw. Switches come from the environment as PN_PEER_<NAME>.
An input line or command that the role does not know is recorded under
"unknown" and fails the run; tests read the records, not the timing.
"""

import fcntl
import hashlib
import os
import re
import select
import socket
import struct
import subprocess
import sys
import threading
import time

ROLES = ("rman", "sqlplus", "srvctl", "sbtlib", "pntar")
ORACLE_VARS = ("ORACLE_HOME", "ORACLE_SID", "NLS_DATE_FORMAT", "NLS_LANG",
               "LD_LIBRARY_PATH")


def switch(name, default=""):
    return os.environ.get("PN_PEER_" + name.upper(), default)


def switch_int(name, default):
    value = switch(name)
    return int(value) if value else default


# ---------------------------------------------------------------------------
# Record

def escape(text):
    """Keeps a value on one line: %, control bytes and non-ASCII as %XX."""
    if isinstance(text, str):
        text = text.encode("utf-8", "surrogateescape")
    out = []
    for b in text:
        if b == 0x25 or b < 0x20 or b >= 0x7f:
            out.append("%%%02X" % b)
        else:
            out.append(chr(b))
    return "".join(out)


def describe_fd(fd):
    try:
        return os.readlink("/proc/self/fd/%d" % fd)
    except OSError:
        return "closed"


class Record:
    """One run's record; written once, as one append, when the run ends."""

    def __init__(self, role, argv):
        self.lines = [("run", role)]
        for i, arg in enumerate(argv):
            self.add("argv", "%d %s" % (i, arg))
        self.add("cwd", os.getcwd())
        self.add("uid", str(os.getuid()))
        self.add("gid", str(os.getgid()))
        self.add("nice", str(os.nice(0)))
        for name in ORACLE_VARS:
            if name in os.environ:
                self.add("env", "%s=%s" % (name, os.environ[name]))
        for fd in range(3):
            self.add("fd", "%d %s" % (fd, describe_fd(fd)))
        self.lock = threading.Lock()

    def add(self, key, value):
        self.lines.append((key, escape(value)))

    def add_locked(self, key, value):
        with self.lock:
            self.add(key, value)

    def write(self):
        path = os.environ.get("PN_PEER_RECORD")
        if not path:
            return
        text = "".join("%s %s\n" % kv for kv in self.lines) + "end\n"
        fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            os.write(fd, text.encode("ascii"))
        finally:
            os.close(fd)


def take_parent_priority():
    """The plug-in starts its tools ten steps below its own priority; on a
    busy machine that leaves a stand-in almost no processor time. Once its
    record holds the priority it was given, the stand-in goes back to its
    parent's where the system allows that (a privileged test run); anything
    it starts inherits that."""
    try:
        os.setpriority(os.PRIO_PROCESS, 0, os.getpriority(os.PRIO_PROCESS, os.getppid()))
    except OSError:
        pass


def finish(record, code):
    record.add("exit", str(code))
    record.write()
    sys.stdout.flush()
    sys.exit(code)


def hang(record, where):
    """Switch "hang": the run records itself and then never ends by itself."""
    if switch("hang") == where:
        record.add("hang", where)
        record.write()
        sys.stdout.flush()
        while True:
            time.sleep(3600)


# ---------------------------------------------------------------------------
# SBT library side: one TCP connection per channel to the plug-in's port

SBT_VERSION_ANSWER = 0x3000000D


class SbtError(Exception):
    pass


class SbtCancelled(Exception):
    pass


class SbtChannel:
    """The library instance of one channel: framed text messages, each a
    4-byte little-endian length and that many bytes."""

    def __init__(self, name, port, record):
        self.name = name
        self.record = record
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.sock.sendall(struct.pack("<I", 0))
        answer = self.recv_exact(4)
        word = struct.unpack("<I", answer)[0]
        if word != SBT_VERSION_ANSWER:
            raise SbtError("version answer 0x%08x" % word)

    def recv_exact(self, n):
        data = b""
        while len(data) < n:
            piece = self.sock.recv(n - len(data))
            if not piece:
                raise SbtError("connection closed")
            data += piece
        return data

    def send(self, text):
        data = text.encode("utf-8")
        self.record.add_locked("sbt", "%s > %s" % (self.name, text))
        self.sock.sendall(struct.pack("<i", len(data)) + data)

    def recv(self):
        n = struct.unpack("<i", self.recv_exact(4))[0]
        if n < 1 or n > 511:
            raise SbtError("bad length %d" % n)
        text = self.recv_exact(n).decode("utf-8", "replace")
        self.record.add_locked("sbt", "%s < %s" % (self.name, text))
        if text.split(" ", 1)[0].lower() == "cancel":
            raise SbtCancelled()
        return text

    def ask(self, command, ident, param=""):
        self.send("%s %s %s" % (command, ident, param) if param
                  else "%s %s" % (command, ident))
        answer = self.recv()
        words = answer.split(" ", 2)
        if len(words) < 2 or words[0] != command or words[1] != "server":
            raise SbtError("answer to %s: %s" % (command, answer))
        return words[2] if len(words) > 2 else ""

    def readable(self, seconds):
        ready, _, _ = select.select([self.sock], [], [], seconds)
        return bool(ready)

    def close(self):
        self.sock.close()


def run_piece(channel, ident, piece, settings, restore, record):
    """One backup or restore piece: "startpntar", one engine run fed with
    the piece (or reading it), "endpntar"."""
    answer = channel.ask("startpntar", ident, piece)
    words = answer.split(" ")
    key = words[0]
    if not key:
        raise SbtError("startpntar answer without key")
    engine = os.path.join(settings.get("bindir", ""), "pntar")
    args = [engine, "--ctlinterface=" + key,
            "--ctlcallport=" + settings.get("ctlcallport", "")]
    for extra in words[1:]:
        if extra:
            args.append(extra)
    if "ctlusessl" in settings and not any(a.startswith("--ctlusessl=")
                                           for a in args):
        args.append("--ctlusessl=" + settings["ctlusessl"])
    for name in ("sysdir", "bindir", "vardir", "logfile"):
        if settings.get(name):
            args.append("--%s=%s" % (name, settings[name]))
    record.add_locked("engine", " ".join(args))
    proc = subprocess.Popen(
        args,
        stdin=subprocess.DEVNULL if restore else subprocess.PIPE,
        stdout=subprocess.PIPE if restore else subprocess.DEVNULL)
    if restore:
        data = proc.stdout.read()
        record.add_locked("read", "%s %d" % (piece, len(data)))
        record.add_locked("read_sha1", "%s %s" %
                          (piece, hashlib.sha1(data).hexdigest()))
    else:
        data = ("piece %s\n" % piece).encode() * switch_int("piece_lines", 4)
        try:
            proc.stdin.write(data)
            proc.stdin.close()
        except BrokenPipeError:
            pass
        record.add_locked("fed", "%s %d" % (piece, len(data)))
        record.add_locked("fed_sha1", "%s %s" %
                          (piece, hashlib.sha1(data).hexdigest()))
    while proc.poll() is None:
        if channel.readable(0.1):
            try:
                channel.recv()
            except SbtCancelled:
                proc.kill()
                proc.wait()
                raise
    record.add_locked("engine_exit", "%s %d" % (piece, proc.returncode))
    channel.ask("endpntar", ident, key)


def serve_channel(name, port, ident, pieces, settings, restore, record,
                  goodbye_param, outcome):
    try:
        channel = SbtChannel(name, port, record)
        try:
            channel.ask("hello", ident)
            if switch("info"):
                channel.send("info %s %s" % (ident, switch("info")))
            if switch("error"):
                channel.send("error %s %s" % (ident, switch("error")))
            for piece in pieces:
                run_piece(channel, ident, piece, settings, restore, record)
            channel.ask("goodbye", ident, goodbye_param())
        finally:
            channel.close()
        outcome[name] = "done"
    except SbtCancelled:
        outcome[name] = "cancelled"
    except (OSError, SbtError) as err:
        record.add_locked("sbt_error", "%s %s" % (name, err))
        outcome[name] = "failed"


def run_channels(jobs, record):
    """Runs the channels at once, as RMAN's channel processes do; returns
    their outcomes ("done", "cancelled" or "failed") by channel name."""
    outcome = {}
    threads = []
    for name, port, ident, pieces, settings, restore, goodbye in jobs:
        thread = threading.Thread(
            target=serve_channel,
            args=(name, port, ident, pieces, settings, restore, record,
                  goodbye, outcome))
        thread.start()
        threads.append(thread)
    for thread in threads:
        thread.join()
    return outcome


# ---------------------------------------------------------------------------
# rman

ALLOCATE = re.compile(
    r"allocate channel c(\d+) type sbt PARMS=\"SBT_LIBRARY=([^\"]*)\" "
    r"format '([^']*)' (?:maxopenfiles = \S+ )?(?:maxpiecesize = \S+ )?"
    r" ?trace (\S+);$")
SEND = re.compile(r"send {1,2}channel 'c(\d+)' '((?:\"--[^\"]*\" ?)+)';$")
SETTING = re.compile(r"\"--([a-z_-]+)(?:=([^\"]*))?\"")
BACKUP = re.compile(
    r"backup (?:filesperset = \S+ )?(?:maxsetsize = \S+ )?"
    r"(?:section size = \S+ )?(?:tag = '[^']*' )?(?:skip inaccessible )?"
    r"(?:skip offline )?(?:skip readonly )? "
    r"(?: |  incremental level = 0 |  incremental level = 1 cumulative "
    r"|  incremental level = 1 ) "
    r"(database plus archivelog|archivelog all|database)"
    r"(?: delete all input| delete input)?;$")
DATE_EXPR = r"\"TO_DATE\('[^']*','[^']*'\)\""
FLASHBACK = re.compile(
    r"flashback database (?:TO SCN \S+|TO SEQUENCE \S+ THREAD \d+|"
    r"TO TIME = " + DATE_EXPR + r"|TO RESTORE POINT \S+|TO BEFORE SCN \S+|"
    r"TO BEFORE SEQUENCE \S+|TO BEFORE RESETLOGS|"
    r"TO BEFORE TIME = " + DATE_EXPR + r");$")
# Every other line that the plug-in's command files hold.
COMMANDS = [
    ("connect", re.compile(r"connect (target|catalog) '[^']*';$")),
    ("run", re.compile(r"run \{$")),
    ("end", re.compile(r"\}$")),
    ("autobackup", re.compile(r"configure controlfile autobackup on;$")),
    ("autoformat", re.compile(
        r"set controlfile autobackup format for device type sbt to "
        r"'CONTROLFILE\.([^.']+)\.%F';$")),
    ("allocate", ALLOCATE),
    ("send", SEND),
    ("backup", BACKUP),
    ("dbid", re.compile(r"set dbid=(\d+);$")),
    ("restore_controlfile", re.compile(
        r"restore controlfile from autobackup MAXSEQ=(\d+) until time = "
        r"\"TO_DATE\('(\d{8})','YYYYMMDD'\)\";$")),
    ("startup", re.compile(r"startup mount;$")),
    ("list", re.compile(r"list backup;$")),
    ("recover_corruption", re.compile(r"recover corruption list;$")),
    ("validate", re.compile(r"backup validate (?:check logical )?database;$")),
    ("flashback", FLASHBACK),
    ("open_resetlogs", re.compile(r"alter database open resetlogs;$")),
    ("incarnation", re.compile(r"reset database to incarnation \d+;$")),
    ("until", re.compile(
        r"set until (?:scn \S+|SEQUENCE \S+ thread \d+|restore point \S+|"
        r"time \"TO_DATE \('[^']*','[^']*'\) \" );$")),
    ("restore", re.compile(r"restore database(?: .+)?;$")),
    ("recover", re.compile(r"recover database(?: from tag \S+)?(?: .+)?;$")),
]
CREDENTIAL = re.compile(r"connect (target|catalog) '[^']*';$")


def classify(line):
    for kind, pattern in COMMANDS:
        match = pattern.match(line)
        if match:
            return kind, match
    return None, None


BANNER = ("\nRecovery Manager: Release {release} - Production\n"
          "Version {release}\n\n")


def rman_banner():
    return BANNER.format(release=switch("rman_release", "19.0.0.0.0"))


ERROR_STACK = (
    "RMAN-00571: ===========================================================\n"
    "RMAN-00569: =============== ERROR MESSAGE STACK FOLLOWS ===============\n"
    "RMAN-00571: ===========================================================\n")


def rman_test_run(record, quit_path):
    try:
        with open(quit_path, "rb") as f:
            text = f.read()
    except OSError as err:
        record.add("unknown", "cmdfile %s" % err)
        sys.stdout.write(rman_banner())
        finish(record, 2)
    record.add("cmdfile", text)
    hang(record, "test")
    out = sys.stderr if switch("test_stream") == "stderr" else sys.stdout
    sys.stdout.write(rman_banner())
    if text != b"quit":
        record.add("unknown", text)
        out.write(ERROR_STACK + "RMAN-00558: error encountered while "
                  "parsing input commands\n")
        finish(record, 2)
    if switch("test") == "error":
        out.write(ERROR_STACK +
                  "RMAN-00554: initialization of internal recovery manager "
                  "package failed\nRMAN-04005: error from target database:\n"
                  "ORA-01034: ORACLE not available\n")
        finish(record, 1)
    sys.stdout.write("RMAN> \nRecovery Manager complete.\n")
    finish(record, switch_int("test_exit", 0))


def read_credentials(record, cmd_dir, name):
    """Reads an "@@" file at once, as RMAN does, and records its text, mode
    and owner; its lines may only be connect commands."""
    path = os.path.join(cmd_dir, name)
    try:
        st = os.stat(path)
        with open(path, "rb") as f:
            text = f.read()
    except OSError as err:
        record.add("unknown", "@@%s %s" % (name, err))
        return False
    record.add("credential", "%s mode=%04o uid=%d gid=%d" %
               (name, st.st_mode & 0o7777, st.st_uid, st.st_gid))
    record.add("credential_text", text)
    ok = True
    for line in text.decode("utf-8", "replace").split("\n"):
        if line and not CREDENTIAL.match(line):
            record.add("unknown", line)
            ok = False
    return ok


def piece_name(fmt, sid, channel, number):
    """RMAN's substitutions in a channel format, made deterministic."""
    unique = "%02dc%dpn_1_1" % (number, channel)
    return (fmt.replace("%U", unique).replace("%d", sid)
            .replace("%s", str(number)).replace("%p", "1"))


def listing(sid):
    ckp = switch("ckp_scn", "2000")
    low, _, nxt = switch("arch_scn", "2500:2600").partition(":")
    return (
        "\nList of Backup Sets\n===================\n\n\n"
        "BS Key  Type LV Size       Device Type Elapsed Time Completion Time\n"
        "------- ---- -- ---------- ----------- ------------ ---------------\n"
        "1       Full    1.05G      SBT_TAPE    00:00:41     06-JAN-25\n"
        "        BP Key: 1   Status: AVAILABLE  Compressed: NO  Tag: TAG1\n"
        "        Handle: %s_01c0pn_1_1   Media:\n"
        "  List of Datafiles in backup set 1\n"
        "  File LV Type Ckp SCN    Ckp Time  Abs Fuz SCN Sparse Name\n"
        "  ---- -- ---- ---------- --------- ----------- ------ ----\n"
        "  1       Full %-10s 06-JAN-25              NO    "
        "/u01/oradata/%s/system01.dbf\n"
        "  2       Full %-10s 06-JAN-25              NO    "
        "/u01/oradata/%s/sysaux01.dbf\n"
        "\n"
        "BS Key  Size       Device Type Elapsed Time Completion Time\n"
        "------- ---------- ----------- ------------ ---------------\n"
        "2       4.50M      SBT_TAPE    00:00:01     06-JAN-25\n"
        "        BP Key: 2   Status: AVAILABLE  Compressed: NO  Tag: TAG1\n"
        "        Handle: %s_02c0pn_1_1   Media:\n"
        "\n"
        "  List of Archived Logs in backup set 2\n"
        "  Thrd Seq     Low SCN    Low Time  Next SCN   Next Time\n"
        "  ---- ------- ---------- --------- ---------- ---------\n"
        "  1    10      %-10s 06-JAN-25 %-10s 06-JAN-25\n"
        "\n" % (sid, ckp, sid, ckp, sid, sid, low, nxt))


def rman_real_run(record, log_path, cmd_path):
    try:
        with open(cmd_path, "rb") as f:
            text = f.read()
    except OSError as err:
        record.add("unknown", "cmdfile %s" % err)
        finish(record, 2)
    record.add("cmdfile", text)
    cmd_dir = os.path.dirname(cmd_path) or "."
    lines = text.decode("utf-8", "replace").split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    ok = True
    sid = ""
    channels = {}          # number -> {"format":..., "settings":...}
    order = []
    backup = validate = restore = listed = False
    restore_controlfile = None
    dbid = "1234567890"
    log = [rman_banner()]
    for line in lines:
        log.append("RMAN> %s\n" % line)
        if line.startswith("@@"):
            ok = read_credentials(record, cmd_dir, line[2:]) and ok
            continue
        kind, match = classify(line)
        if kind is None:
            record.add("unknown", line)
            ok = False
            continue
        record.add("command", kind)
        if kind == "autoformat":
            sid = match.group(1)
        elif kind == "allocate":
            number = int(match.group(1))
            channels[number] = {"format": match.group(3), "settings": None}
            order.append(number)
            log.append("allocated channel: c%d\nchannel c%d: "
                       "device type=SBT_TAPE\n" % (number, number))
        elif kind == "send":
            number = int(match.group(1))
            if number not in channels or channels[number]["settings"]:
                record.add("unknown", line)
                ok = False
                continue
            channels[number]["settings"] = dict(
                (m.group(1), m.group(2) or "")
                for m in SETTING.finditer(match.group(2)))
            log.append("sent command to channel: c%d\n" % number)
        elif kind == "backup":
            backup = True
        elif kind == "validate":
            validate = True
        elif kind == "dbid":
            dbid = match.group(1)
        elif kind == "restore_controlfile":
            restore_controlfile = match.group(2)
        elif kind in ("restore", "recover_corruption", "flashback"):
            restore = True
        elif kind == "list":
            listed = True
    needed = ("libport", "ctlusessl", "cacheprefix", "sysdir", "bindir",
              "vardir", "logfile", "ctlcallport")
    for number in order:
        settings = channels[number]["settings"]
        if settings is None or any(n not in settings for n in needed):
            record.add("unknown", "channel c%d settings" % number)
            ok = False
        elif not sid:
            sid = settings["cacheprefix"].rsplit("_c", 1)[0]

    def write_log(extra):
        if log_path:
            with open(log_path, "w") as f:
                f.write("".join(log) + extra)

    if not ok:
        write_log(ERROR_STACK + "RMAN-00558: error encountered while parsing "
                  "input commands\n")
        finish(record, 2)
    hang(record, "run")

    jobs = []
    date = switch("date", time.strftime("%Y%m%d"))
    # The autobackup's sequence of the day (%F's last part, two hex digits).
    sequence = switch("cf_seq", "00")
    for index, number in enumerate(order):
        settings = channels[number]["settings"]
        pieces = []
        if backup:
            for k in range(switch_int("pieces", 1)):
                pieces.append(piece_name(channels[number]["format"], sid,
                                         number, k + 1))
            if index == 0:
                pieces.append("CONTROLFILE.%s.c-%s-%s-%s" %
                              (sid, dbid, date, sequence))
        elif restore_controlfile is not None:
            if index == 0:
                pieces.append("CONTROLFILE.%s.c-%s-%s-%s" %
                              (sid, dbid, restore_controlfile, sequence))
        elif restore:
            # Each channel reads back what it wrote: switch "pieces" of
            # its own pieces.
            for k in range(switch_int("pieces", 1)):
                pieces.append(piece_name(channels[number]["format"], sid,
                                         number, k + 1))
        jobs.append(("c%d" % number, int(settings["libport"]),
                     settings["cacheprefix"], pieces, settings,
                     not backup, lambda: ""))
    outcome = run_channels(jobs, record)
    for name in sorted(outcome):
        record.add("channel", "%s %s" % (name, outcome[name]))
    if "cancelled" in outcome.values():
        write_log(ERROR_STACK + "RMAN-03099: job cancelled at user request\n")
        finish(record, 1)
    if "failed" in outcome.values():
        write_log(ERROR_STACK + "RMAN-03009: failure on channel\n")
        finish(record, 1)
    if listed:
        log.append(listing(sid))
    if backup:
        log.append("Finished backup\n")
    log.append("Recovery Manager complete.\n")
    write_log("")
    if validate:
        finish(record, switch_int("validate_exit", 0))
    finish(record, sid_exit(sid))


def sid_exit(sid):
    """Switch "exit_sids" ("PROD=1,TEST=3") gives some databases a code of
    their own; the others end with switch "exit" (0)."""
    for item in switch("exit_sids").split(","):
        name, _, code = item.partition("=")
        if name and name == sid:
            return int(code)
    return switch_int("exit", 0)


def rman_main(record, argv):
    args = argv[1:]
    if len(args) == 1 and args[0].startswith("cmdfile="):
        rman_test_run(record, args[0][len("cmdfile="):])
    if (len(args) == 2 and args[0].startswith("log=")
            and args[1].startswith("cmdfile=")):
        rman_real_run(record, args[0][len("log="):],
                      args[1][len("cmdfile="):])
    record.add("unknown", " ".join(args))
    finish(record, 2)


# ---------------------------------------------------------------------------
# sqlplus

SQLPLUS_BANNER = "\nSQL*Plus: Release {release} - Production\nVersion {release}\n\n"
RMAN_WHERE = r" (?: where COMMAND_ID='([^']*)')?"
SQL_LINES = [
    ("connect", re.compile(r"connect / as sysdba;$")),
    ("connect", re.compile(r"connect [^/\s]+/\S*@\S+ as (sysdba|sysbackup);$")),
    ("version", re.compile(r"select version from v\$instance;$")),
    ("instance_name", re.compile(r"select instance_name from v\$instance;$")),
    ("db_unique_name", re.compile(
        r"select db_unique_name from v\$database;$")),
    ("status", re.compile(r"select status from v\$instance;$")),
    ("rman_output", re.compile(
        r"select output from v\$rman_output where SESSION_STAMP=\(select "
        r"SESSION_STAMP from v\$rman_status where RECID=\(select max\(RECID\) "
        r"from v\$rman_status" + RMAN_WHERE + r"\)\);$")),
    ("rman_status", re.compile(
        r"select RECID,COMMAND_ID,status as \"Summary\" from v\$rman_status "
        r"where RECID=\(select max\(RECID\) from v\$rman_status" + RMAN_WHERE +
        r"\);$")),
    ("quit", re.compile(r"quit;$")),
]


def column(header, width, value):
    return "\n%s\n%s\n%s\n\n" % (header, "-" * width, value)


def sql_answer(kind, match, sid):
    if kind == "connect":
        return "Connected.\n"
    if kind == "version":
        return column("VERSION", 17, switch("db_version", "19.0.0.0.0"))
    if kind == "instance_name":
        return column("INSTANCE_NAME", 16, switch("instance", sid))
    if kind == "db_unique_name":
        return column("DB_UNIQUE_NAME", 30, switch("unique_name", sid))
    if kind == "status":
        state = switch("db_status", "OPEN")
        if state == "ERROR":
            return "ERROR:\nORA-01034: ORACLE not available\n\n"
        return column("STATUS", 12, state)
    if kind == "rman_output":
        rows = switch("rman_output",
                      "Starting backup|Finished backup").split("|")
        return ("\nOUTPUT\n" + "-" * 80 + "\n" + "".join(r + "\n" for r in rows)
                + "\n%d rows selected.\n\n" % len(rows))
    if kind == "rman_status":
        return ("\n     RECID COMMAND_ID        Summary\n"
                "---------- ----------------- -----------------------\n"
                "        42 %-17s %s\n\n" % (match.group(1) or
                                             switch("command_id", "2025-01-06"),
                                             switch("rman_status",
                                                    "COMPLETED")))
    return ""


def sqlplus_main(record, argv):
    args = argv[1:]
    release = switch("sqlplus_release", "19.0.0.0.0")
    if args == ["-V"]:
        if switch("sqlplus_v") == "fail":
            sys.stderr.write("sqlplus: error while loading shared libraries\n")
            finish(record, 127)
        sys.stdout.write("\nSQL*Plus: Release %s - Production\n" % release)
        finish(record, 0)
    if args != ["/nolog"]:
        record.add("unknown", " ".join(args))
        sys.stdout.write("SP2-0306: Invalid option.\n")
        finish(record, 1)
    sys.stdout.write(SQLPLUS_BANNER.format(release=release))
    sid = os.environ.get("ORACLE_SID", "ORCL")
    read = []
    failed = False
    for raw_bytes in sys.stdin.buffer:
        raw = raw_bytes.decode("utf-8", "surrogateescape")
        read.append(raw)
        line = raw.strip()
        sys.stdout.write("SQL> ")
        if not line:
            continue
        kind = match = None
        for name, pattern in SQL_LINES:
            match = pattern.match(line)
            if match:
                kind = name
                break
        if kind is None:
            record.add("unknown", line)
            failed = True
            sys.stdout.write("SP2-0734: unknown command beginning \"%s...\" - "
                             "rest of line ignored.\n" % line[:10])
            continue
        record.add("sql", kind)
        if kind == "quit":
            sys.stdout.write("Disconnected from Oracle Database\n")
            break
        sys.stdout.write(sql_answer(kind, match, sid))
    record.add("input", "".join(read))
    finish(record, 1 if failed else switch_int("sqlplus_exit", 0))


# ---------------------------------------------------------------------------
# srvctl

def srvctl_main(record, argv):
    args = argv[1:]
    host = socket.gethostname().split(".")[0]
    if len(args) == 4 and args[:3] == ["status", "database", "-d"]:
        db = args[3]
        spec = switch("instances", "%s1@%s" % (db, host))
        for entry in spec.split(","):
            name, _, node = entry.partition("@")
            sys.stdout.write("Instance %s is running on node %s\n" %
                             (name, node or host))
        finish(record, 0)
    if args == ["config", "database"]:
        for name in switch("databases", "ORCL").split(","):
            sys.stdout.write(name + "\n")
        finish(record, 0)
    record.add("unknown", " ".join(args))
    sys.stdout.write("PRKO-2002 : Invalid command line option: %s\n" %
                     " ".join(args))
    finish(record, 1)


# ---------------------------------------------------------------------------
# Ad-hoc SBT library: finds the plug-in through the task's port file

PORT_RECORD = struct.Struct("<iiii256s")


def sbtlib_main(record, argv):
    options = dict(a[2:].split("=", 1) for a in argv[1:]
                   if a.startswith("--") and "=" in a)
    try:
        with open(options["portfile"], "rb") as f:
            raw = f.read()
        fields = PORT_RECORD.unpack(raw)
    except (KeyError, OSError, struct.error) as err:
        record.add("unknown", "portfile %s" % err)
        finish(record, 2)
    port, ctlcallport = fields[2], fields[3]
    workorder = fields[4].split(b"\0", 1)[0].decode("utf-8", "replace")
    record.add("portfile", "%d %d %s" % (port, ctlcallport, workorder))
    count = int(options.get("channels", "1"))
    sid = options.get("sid", os.environ.get("ORACLE_SID", "ORCL"))
    restore = options.get("mode", "backup") == "restore"
    lock = threading.Lock()
    left = [count]

    def goodbye_param():
        with lock:
            left[0] -= 1
            if switch("sbt_goodbye") == "plain":
                return ""
            return "AllChannelsDone" if left[0] == 0 else ""

    if switch("sbt_hold"):
        hold_channels(port, count, sid, record)

    jobs = []
    for number in range(count):
        settings = {"ctlcallport": str(ctlcallport),
                    "bindir": options.get("bindir", ""),
                    "vardir": options.get("vardir", "")}
        pieces = [piece_name("%d_%U", sid, number, k + 1)
                  for k in range(int(options.get("pieces", "1")))]
        jobs.append(("c%d" % number, port, "%s_c%d" % (sid, number), pieces,
                     settings, restore, goodbye_param))
    outcome = run_channels(jobs, record)
    for name in sorted(outcome):
        record.add("channel", "%s %s" % (name, outcome[name]))
    finish(record, 0 if set(outcome.values()) == {"done"} else 1)


def hold_channel(name, port, ident, record, outcome):
    """Switch "sbt_hold": a channel that says hello and then waits, as
    RMAN's channel does while its session works, until the plug-in
    cancels it or closes the connection (at most sbt_hold seconds). With
    switch "sbt_held" (a file) the channel's name is appended to that file
    once its hello has been answered, so that a test knows when the plug-in
    serves every channel."""
    try:
        channel = SbtChannel(name, port, record)
        try:
            channel.ask("hello", ident)
            deadline = time.time() + float(switch("sbt_hold"))
            outcome[name] = "held"
            if switch("sbt_held"):
                with open(switch("sbt_held"), "a") as held:
                    held.write(name + "\n")
            while time.time() < deadline:
                if channel.readable(0.1):
                    channel.recv()
        finally:
            channel.close()
    except SbtCancelled:
        outcome[name] = "cancelled"
    except (OSError, SbtError) as err:
        record.add_locked("sbt_error", "%s %s" % (name, err))
        outcome[name] = "failed"


def hold_channels(port, count, sid, record):
    outcome = {}
    threads = [threading.Thread(target=hold_channel,
                                args=("c%d" % n, port, "%s_c%d" % (sid, n),
                                      record, outcome))
               for n in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for name in sorted(outcome):
        record.add("channel", "%s %s" % (name, outcome[name]))
    finish(record, 0 if set(outcome.values()) == {"cancelled"} else 1)


# ---------------------------------------------------------------------------
# pntar: only the data side (piece in, counted) until the engine stand-in
# speaks the control channel

def pntar_main(record, argv):
    data = b""
    if not os.isatty(0):
        data = sys.stdin.buffer.read()
    record.add("input", "%d bytes" % len(data))
    finish(record, switch_int("pntar_exit", 0))


def main(argv):
    role = os.path.basename(argv[0])
    if role not in ROLES and len(argv) > 1 and argv[1] in ROLES:
        argv = argv[1:]
        role = argv[0]
    if role not in ROLES:
        sys.stderr.write("oracle_peer: unknown role %s\n" % role)
        return 2
    # Bytes that are not UTF-8 pass through unchanged, whatever the locale.
    sys.stdout.reconfigure(errors="surrogateescape")
    sys.stderr.reconfigure(errors="surrogateescape")
    record = Record(role, argv)
    take_parent_priority()
    handler = {"rman": rman_main, "sqlplus": sqlplus_main,
               "srvctl": srvctl_main, "sbtlib": sbtlib_main,
               "pntar": pntar_main}[role]
    handler(record, argv)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
