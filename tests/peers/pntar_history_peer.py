#!/usr/bin/python3
"""Stand-in for the archiving engine's command-line runs of the Oracle
plug-in: the history query and the list-mode run.

Tests copy this file into a scratch bindir as "pntar". Every run appends one
record to "record" beside it (the test bed's record format: "run
pntar_history", then "key value" lines with %XX escapes, then "end"):
argv, the flag file's mode and lines, and the session-ticket file it names
(mode and content), read while the run lasts. Its answer comes from files
beside it: "answer" (printed on standard output when present), "stderr"
(printed on standard error), "exit" (the exit status, 0 when absent) and
"sleep" (seconds to wait after recording, before answering).
"""

import fcntl
import os
import stat
import sys
import time

HERE = os.path.dirname(os.path.realpath(__file__))


def escape(text):
    if isinstance(text, str):
        text = text.encode("utf-8", "surrogateescape")
    return "".join("%%%02X" % b if b == 0x25 or b < 0x20 or b >= 0x7F else chr(b) for b in text)


def beside(name):
    path = os.path.join(HERE, name)
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def unquote(value):
    return value[1:-1] if len(value) >= 2 and value[0] == '"' and value[-1] == '"' else value


def describe_file(lines, key, path):
    try:
        st = os.lstat(path)
    except OSError:
        lines.append((key + "mode", "missing"))
        return None
    lines.append((key + "mode", "%o" % stat.S_IMODE(st.st_mode)))
    lines.append((key + "type", "file" if stat.S_ISREG(st.st_mode) else "other"))
    with open(path, "rb") as f:
        return f.read()


def take_parent_priority():
    """The plug-in starts its engine runs ten steps below its own priority;
    on a busy machine that leaves the stand-in almost no processor time. It
    goes back to its parent's priority where the system allows that (a
    privileged test run)."""
    try:
        os.setpriority(os.PRIO_PROCESS, 0, os.getpriority(os.PRIO_PROCESS, os.getppid()))
    except OSError:
        pass


def main():
    take_parent_priority()
    lines = [("run", "pntar_history")]
    for i, arg in enumerate(sys.argv):
        lines.append(("argv", "%d %s" % (i, arg)))
    for arg in sys.argv[1:]:
        if not arg.startswith("--flagfile="):
            continue
        content = describe_file(lines, "flag", unquote(arg[len("--flagfile="):]))
        if content is None:
            continue
        for line in content.split(b"\n"):
            lines.append(("flag", line))
            text = line.decode("utf-8", "surrogateescape")
            if text.startswith("--sessionticket="):
                value = unquote(text[len("--sessionticket="):])
                if value and not value.startswith("@"):
                    ticket = describe_file(lines, "ticket", value)
                    if ticket is not None:
                        lines.append(("ticket", ticket))
    text = "".join("%s %s\n" % (k, escape(v)) for k, v in lines) + "end\n"
    fd = os.open(os.path.join(HERE, "record"), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        os.write(fd, text.encode("ascii"))
    finally:
        os.close(fd)

    pause = beside("sleep")
    if pause:
        time.sleep(float(pause))
    answer = beside("answer")
    if answer is not None:
        sys.stdout.buffer.write(answer)
    err = beside("stderr")
    if err is not None:
        sys.stderr.buffer.write(err)
    code = beside("exit")
    sys.stdout.flush()
    sys.exit(int(code) if code else 0)


if __name__ == "__main__":
    main()
