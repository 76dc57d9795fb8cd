#!/usr/bin/env python3
"""Checks that the documents name only what exists, so that a rename breaks
this check instead of misleading a reader.

    scripts/docs_check.py --root DIR --pnoracle PATH

Documents: README.md, docs/ARCHITECTURE.md and the README.md of every folder
under src/, plugins/ and tests/. In them:

- paths in code (`src/pnclient/`, `fuzz/*_fuzz.cpp`) must exist; a folder
  README's bare file names are looked up in its own folder and below,
  include paths ("pnclient/ctl_man.h") under src/ and plugins/. Paths
  under build/ must end in a program the build makes. Paths that begin with
  "/", "~", "<" or "$", or hold "<", are the running program's files and
  are left alone;
- every --option written alone or on a pnoracle command line must be an
  option or alias of `pnoracle` (its --helpxml and --helpx); options on the
  command lines of other tools (cmake, ctest, a test or benchmark program)
  are theirs;
- a table with the columns Option and Default gives the default that
  `pnoracle --helpxml` reports for the first option of each row;
- EXIT_* names must be exit codes of src/common/log/exitcodes.h, with the
  number that a Code column beside them gives;
- PN_*, PNORACLE_* and PLENOR_* names must occur in the sources or build
  files (PN_ENGINE_* stands for every name with that prefix);
- a table with the columns File and Read first names, in each row, a
  function that the file defines; any other qualified name in code
  (`pnoracle_app::run`) must be defined in some source file.

Exits 0 when everything named exists, 1 with one line per problem otherwise.
"""
import argparse
import glob
import os
import re
import subprocess
import sys

TOP_DOCS = ["README.md", "docs/ARCHITECTURE.md"]
FOLDER_DOC_ROOTS = ["src", "plugins", "tests"]
SOURCE_SUFFIXES = (".cpp", ".h", ".py", ".sh", ".md", ".txt", ".supp", ".transcript", ".xml")
# Command words whose options belong to another tool.
FOREIGN_COMMANDS = {"cmake", "ctest", "ls", "cd", "(cd", "git", "make", "ninja"}

problems = []


def problem(doc, line, text):
    problems.append("%s:%d: %s" % (doc, line, text))


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


# ---- the documents' code ----

def split_code(text):
    """(fenced block lines, inline code spans, prose), each with line
    numbers. Continuation lines of a fenced block (after a backslash) are
    joined to their command."""
    blocks, spans, prose = [], [], []
    lines = text.split("\n")
    in_block = False
    pending = None
    outside = []
    for no, line in enumerate(lines, 1):
        if line.lstrip().startswith("```"):
            in_block = not in_block
            pending = None
            outside.append((no, ""))
            continue
        if in_block:
            if pending is not None:
                pending[1] += " " + line.strip().rstrip("\\").strip()
            else:
                pending = [no, line.strip().rstrip("\\").strip()]
                blocks.append(pending)
            if not line.rstrip().endswith("\\"):
                pending = None
            outside.append((no, ""))
        else:
            outside.append((no, line))
    # Inline spans may run over a line end within a paragraph.
    joined = "\n".join(l for _, l in outside)
    for m in re.finditer(r"`([^`]+)`", joined):
        no = joined.count("\n", 0, m.start()) + 1
        spans.append((no, m.group(1).replace("\n", " ")))
    prose_text = re.sub(r"`[^`]+`", lambda m: "\n" * m.group(0).count("\n"), joined)
    for no, line in enumerate(prose_text.split("\n"), 1):
        prose.append((no, line))
    return [(b[0], b[1]) for b in blocks], spans, prose


def commands(blocks, spans):
    """Every piece of code as a list of words, with its line."""
    out = []
    for no, text in blocks + spans:
        out.append((no, text.split()))
    return out


# ---- what exists ----

def build_targets(root):
    names = set()
    for cm in glob.glob(os.path.join(root, "**", "CMakeLists.txt"), recursive=True):
        for m in re.finditer(r"add_(?:executable|library)\(\s*([A-Za-z0-9_]+)", read(cm)):
            names.add(m.group(1))
    for pattern, suffix in (("tests/**/*_test.cpp", ".cpp"), ("fuzz/*_fuzz.cpp", ".cpp"),
                            ("bench/*_bench.cpp", ".cpp")):
        for f in glob.glob(os.path.join(root, pattern), recursive=True):
            names.add(os.path.basename(f)[: -len(suffix)])
    return names


def source_text(root):
    """Every source and build file but the documents, as one text."""
    parts = []
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        if rel.split(os.sep)[0] in ("build", ".git"):
            dirnames[:] = []
            continue
        for name in filenames:
            if name.endswith(".md") or "corpus" in rel.split(os.sep):
                continue
            if name == "CMakeLists.txt" or name.endswith((".cpp", ".h", ".py", ".sh", ".cmake")):
                try:
                    parts.append(read(os.path.join(dirpath, name)))
                except UnicodeDecodeError:
                    pass
    return "\n".join(parts)


def pnoracle_options(program):
    """Names and aliases of the program's options, and the defaults that
    --helpxml reports (name -> (type, value or None))."""
    def run(flag):
        r = subprocess.run([program, "--ignoreconfig", flag], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, cwd="/", timeout=120)
        return r.stdout.decode("utf-8", "replace")
    xml = run("--helpxml")
    defaults = {}
    for m in re.finditer(r"<flag [^>]*>", xml):
        tag = m.group(0)
        name = re.search(r'\bname="([^"]+)"', tag)
        kind = re.search(r'\btype="([^"]+)"', tag)
        value = re.search(r'\bvalue="\[([^"]*)\]"', tag)
        if name:
            defaults[name.group(1)] = (kind.group(1) if kind else "",
                                       unescape(value.group(1)) if value else None)
    names = set(defaults)
    for line in run("--helpx").splitlines():
        if line.startswith("--"):
            names.update(re.findall(r"--([A-Za-z][\w-]*)", line))
    if not names:
        sys.exit("docs_check: %s printed no options" % program)
    return names, defaults


def unescape(text):
    return (text.replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", '"')
            .replace("&apos;", "'").replace("&amp;", "&"))


def exit_codes(root):
    text = read(os.path.join(root, "src/common/log/exitcodes.h"))
    return {m.group(1): int(m.group(2)) for m in re.finditer(r"\b(EXIT_[A-Z0-9_]+)\s*=\s*(\d+)", text)}


# ---- the checks ----

PATHLIKE = re.compile(r"^[A-Za-z0-9_.\-/*]+$")


def strip_word(word):
    return word.strip("\"'(),;:").rstrip(".")


def check_path(doc, no, word, root, docdir, targets):
    if not word or word[0] in "/~<$-" or "<" in word or "=" in word or "://" in word:
        return
    if not PATHLIKE.match(word):
        return
    top = word.split("/")[0]
    folder_doc = docdir != root
    # A bare name is a file only in a folder README, and only with a source suffix.
    if "/" not in word and not (folder_doc and word.endswith(SOURCE_SUFFIXES)):
        return
    if top == "build":
        parts = [p for p in word.split("/") if p]
        last = parts[-1] if parts else ""
        if word.endswith("/") or len(parts) <= 2:
            inner = os.path.join(root, *parts[2:]) if len(parts) > 2 else root
            if not os.path.isdir(inner):
                problem(doc, no, "build folder %s has no source folder %s" % (word, "/".join(parts[2:])))
        elif last not in targets:
            problem(doc, no, "%s: the build makes no program %s" % (word, last))
        return
    candidates = [os.path.join(docdir, word)] if folder_doc else []
    # Include paths are written from src/ and plugins/.
    candidates += [os.path.join(root, word), os.path.join(root, "src", word), os.path.join(root, "plugins", word)]
    if folder_doc and "/" not in word:
        candidates += glob.glob(os.path.join(docdir, "**", word), recursive=True)
    for c in candidates:
        if ("*" in c and glob.glob(c)) or os.path.exists(c.rstrip("/") if c.endswith("/") else c):
            if c.endswith("/") and not os.path.isdir(c):
                continue
            return
    if folder_doc or top in os.listdir(root) or top in os.listdir(os.path.join(root, "src")):
        problem(doc, no, "no such path: %s" % word)


def option_names(text):
    return [m.group(1) for m in re.finditer(r"(?<![\w-])--([A-Za-z][\w-]*)", text)]


def is_pnoracle_command(words):
    first = words[0] if words else ""
    return first == "pnoracle" or first.endswith("/pnoracle")


def check_options(doc, blocks, spans, prose, options):
    for no, text in blocks + spans:
        words = text.split()
        if not words:
            continue
        first = strip_word(words[0])
        foreign = (first in FOREIGN_COMMANDS or "/" in first and not is_pnoracle_command(words)
                   or first.endswith(".sh"))
        if foreign:
            continue
        for name in option_names(text):
            if name not in options:
                problem(doc, no, "pnoracle has no option --%s" % name)
    for no, line in prose:
        for name in option_names(line):
            if name not in options:
                problem(doc, no, "pnoracle has no option --%s" % name)


def table_rows(text):
    """Every table as (header cells, [(line, cells)])."""
    tables = []
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        if lines[i].startswith("|") and i + 1 < len(lines) and re.match(r"^\|[-| :]+\|$", lines[i + 1]):
            header = [c.strip() for c in lines[i].strip("|").split("|")]
            rows = []
            j = i + 2
            while j < len(lines) and lines[j].startswith("|"):
                rows.append((j + 1, [c.strip() for c in re.split(r"(?<!\\)\|", lines[j].strip().strip("|"))]))
                j += 1
            tables.append((header, rows))
            i = j
        else:
            i += 1
    return tables


def normal_default(kind, value):
    if value is None:
        return {"checkbox": "false", "integer": "0"}.get(kind, "")
    if kind == "checkbox":
        return value.lower()
    return value


def check_tables(doc, text, root, defaults, codes):
    for header, rows in table_rows(text):
        lower = [h.lower() for h in header]
        if "option" in lower and "default" in lower:
            oi, di = lower.index("option"), lower.index("default")
            for no, cells in rows:
                names = option_names(cells[oi]) if oi < len(cells) else []
                if not names or di >= len(cells):
                    continue
                name = names[0]
                if name not in defaults:
                    continue  # reported by the option check
                written = cells[di]
                written = "" if written == "(empty)" else written.strip("`")
                expected = normal_default(*defaults[name])
                if written != expected:
                    problem(doc, no, "--%s: the table gives the default %r, pnoracle has %r"
                            % (name, written, expected))
        if "code" in lower and "name" in lower:
            ci, ni = lower.index("code"), lower.index("name")
            for no, cells in rows:
                m = re.search(r"EXIT_[A-Z0-9_]+", cells[ni]) if ni < len(cells) else None
                if m and m.group(0) in codes and cells[ci].strip() != str(codes[m.group(0)]):
                    problem(doc, no, "%s is %d, the table gives %s" % (m.group(0), codes[m.group(0)], cells[ci]))
        if "file" in lower and "read first" in lower:
            fi, ri = lower.index("file"), lower.index("read first")
            for no, cells in rows:
                path = re.search(r"`([^`]+)`", cells[fi]) if fi < len(cells) else None
                func = re.search(r"`([^`]+)`", cells[ri]) if ri < len(cells) else None
                if not path or not func:
                    problem(doc, no, "a road stop without a file or a function")
                    continue
                check_function(doc, no, root, path.group(1), func.group(1))


def check_function(doc, no, root, path, func):
    full = os.path.join(root, path)
    if not os.path.isfile(full):
        return  # reported by the path check
    name = func.rstrip("()")
    text = read(full)
    last = name.split("::")[-1]
    if name in text and re.search(re.escape(name) + r"\s*\(", text):
        return
    # Unqualified, or qualified by a namespace the file opens.
    qualifier = name.rsplit("::", 1)[0] if "::" in name else None
    in_scope = qualifier is None or re.search(r"\bnamespace\s+" + re.escape(qualifier) + r"\b", text)
    if in_scope and re.search(r"\b" + re.escape(last) + r"\s*\(", text):
        return
    problem(doc, no, "%s defines no %s" % (path, name))


QUALIFIED = re.compile(r"^([A-Za-z_]\w*(?:::[A-Za-z_~]\w*)+)(?:\(\))?$")


def check_qualified(doc, spans, sources):
    for no, span in spans:
        m = QUALIFIED.match(span.strip())
        if not m:
            continue
        name = m.group(1)
        qualifier, last = name.rsplit("::", 1)
        if re.search(re.escape(name) + r"\s*\(", sources):
            continue
        scope = qualifier.split("::")[-1]
        opened = re.search(r"\b(?:namespace|class|struct)\s+" + re.escape(scope) + r"\b", sources)
        if opened and re.search(r"\b" + re.escape(last) + r"\s*\(", sources):
            continue
        problem(doc, no, "no source file defines %s" % name)


def check_names(doc, text, sources, codes):
    seen = set()
    for m in re.finditer(r"\b(EXIT_[A-Z0-9_]+|PN_[A-Z0-9_]+\*?|PNORACLE_[A-Z0-9_]+|PLENOR_[A-Z0-9_]+\*?)", text):
        name = m.group(1)
        if name in seen:
            continue
        seen.add(name)
        no = text.count("\n", 0, m.start()) + 1
        if name.startswith("EXIT_"):
            if name not in codes:
                problem(doc, no, "no exit code %s in src/common/log/exitcodes.h" % name)
            continue
        if name.endswith("*") or name.endswith("_"):
            found = name.rstrip("*") in sources
        else:
            found = re.search(r"\b" + re.escape(name) + r"\b", sources) is not None
        if not found:
            problem(doc, no, "%s occurs in no source or build file" % name)


def documents(root):
    docs = [d for d in TOP_DOCS if os.path.isfile(os.path.join(root, d))]
    for top in FOLDER_DOC_ROOTS:
        for f in sorted(glob.glob(os.path.join(root, top, "**", "README.md"), recursive=True)):
            docs.append(os.path.relpath(f, root))
    return docs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--pnoracle", required=True)
    args = ap.parse_args()
    root = os.path.abspath(args.root)

    for d in TOP_DOCS:
        if not os.path.isfile(os.path.join(root, d)):
            problems.append("%s is missing" % d)
    options, defaults = pnoracle_options(os.path.abspath(args.pnoracle))
    targets = build_targets(root)
    sources = source_text(root)
    codes = exit_codes(root)

    for doc in documents(root):
        text = read(os.path.join(root, doc))
        docdir = root if doc in TOP_DOCS else os.path.dirname(os.path.join(root, doc))
        blocks, spans, prose = split_code(text)
        for no, words in commands(blocks, spans):
            for w in words:
                check_path(doc, no, strip_word(w), root, docdir, targets)
        check_options(doc, blocks, spans, prose, options)
        check_tables(doc, text, root, defaults, codes)
        check_names(doc, text, sources, codes)
        check_qualified(doc, spans, sources)

    for p in problems:
        print(p)
    if problems:
        print("docs_check: %d problem(s)" % len(problems))
        return 1
    print("docs_check: every path, option and name the documents give exists")
    return 0


if __name__ == "__main__":
    sys.exit(main())
