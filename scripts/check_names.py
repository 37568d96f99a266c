#!/usr/bin/env python3
"""Keeps the naming rule of docs/style.md true for every C++ file in src/ and tests/.

Two passes:
- clang-tidy's readability-identifier-naming (configured in .clang-tidy) on
  every file of src/ and tests/ that a build compiles: the native build's files with the
  native compile database, the Windows-only files with the Windows build's
  (clang reading mingw-w64's headers);
- acronyms, which clang-tidy cannot see (it takes `baseURL` for camelCase): an
  identifier written in src/ or tests/ with two capitals in a row after a lower-case
  letter (`baseURL`, `EngineID`, `writeJSON`). Comments and string literals
  are skipped, and so are names the outside world gives us (Windows, libcurl).

Usage: scripts/check_names.py <native build dir> [<windows build dir>]
Exits 1 and lists every offending name when the rule is broken.
"""

import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
SRC = os.path.join(ROOT, "src")
# Our code: the programs and the tests written against them.
CHECKED = (os.path.join(ROOT, "src"), os.path.join(ROOT, "tests"))

# Names of other people's interfaces that a lower-case letter precedes a
# capital run in; they are spelt as their owners spell them.
FOREIGN = {
    "lpCurrentDirectory", "hStdInput", "hStdOutput", "hStdError", "dwFlags", "cbSize",
    "lpVerb", "lpFile", "lpParameters", "nShow", "fMask", "hwnd", "wShowWindow", "SetConsoleOutputCP",
}

IDENT = re.compile(r"\b[A-Za-z_][A-Za-z0-9_]*\b")
CAPITALS = re.compile(r"(?<=[a-z0-9])[A-Z]{2,}")


def acronym_in(word):
    """The first acronym written in capitals inside a camel-case word, or None.
    A run of capitals followed by a lower-case letter gives its last capital
    to the next word ("NotAWebSocket" holds the word "A"), unless that letter
    is a plural s ("engineIDs")."""
    for m in CAPITALS.finditer(word):
        run, rest = m.group(0), word[m.end():]
        if rest[:1].islower() and not (rest[0] == "s" and not rest[1:2].islower()):
            run = run[:-1]
        if len(run) >= 2:
            return run
    return None


def compiled_files(build_dir):
    path = os.path.join(build_dir, "compile_commands.json")
    with open(path) as f:
        entries = json.load(f)
    files = []
    for e in entries:
        name = os.path.realpath(os.path.join(e["directory"], e["file"]))
        if name.startswith(tuple(d + os.sep for d in CHECKED)):
            files.append(name)
    return sorted(set(files))


def mingw_args():
    """clang's own intrinsics headers, mingw-w64's C++ and C headers."""
    out = subprocess.run(["x86_64-w64-mingw32-g++-posix", "-xc++", "-E", "-v", "-"], input="",
                         capture_output=True, text=True).stderr
    dirs, inside = [], False
    for line in out.splitlines():
        if line.startswith("#include <...>"):
            inside = True
        elif line.startswith("End of search"):
            inside = False
        elif inside:
            d = line.strip()
            # gcc's own intrinsics clash with clang's builtins: clang brings its own.
            if not d.endswith("/include") and not d.endswith("include-fixed"):
                dirs.append(d)
    dirs.append("/usr/x86_64-w64-mingw32/include")
    args = ["--extra-arg=--target=x86_64-w64-mingw32"]
    return args + ["--extra-arg=-isystem" + os.path.realpath(d) for d in dirs]


def tidy(build_dir, extra, name):
    cmd = ["clang-tidy", "-p", build_dir, "--quiet", "--extra-arg=-Wno-unknown-warning-option"]
    r = subprocess.run(cmd + extra + [name], capture_output=True, text=True)
    found = [line for line in r.stdout.splitlines() if "[readability-identifier-naming" in line]
    if r.returncode != 0 and not found:
        found = ["%s: clang-tidy failed:\n%s%s" % (name, r.stdout[-2000:], r.stderr[-2000:])]
    return found


def strip_comments_and_literals(text):
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            out.append("\n" * text.count("\n", i, n if j < 0 else j))
            i = n if j < 0 else j + 2
        elif text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i)
            delim = ")" + text[i + 2:open_paren] + '"'
            j = text.find(delim, open_paren)
            out.append("\n" * text.count("\n", i, n if j < 0 else j))
            i = n if j < 0 else j + len(delim)
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def acronyms(name):
    with open(name, encoding="utf-8") as f:
        lines = strip_comments_and_literals(f.read()).splitlines()
    found = []
    for no, line in enumerate(lines, 1):
        if line.lstrip().startswith("#include"):
            continue
        for m in IDENT.finditer(line):
            word = m.group(0)
            if word in FOREIGN or word.isupper() or not acronym_in(word):
                continue
            found.append("%s:%d: acronym written in capitals: '%s' (write it as a word)" %
                         (os.path.relpath(name, ROOT), no, word))
    return found


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    if not shutil.which("clang-tidy"):
        sys.exit("clang-tidy is needed (scripts/deps.sh all installs it)")
    native = os.path.realpath(sys.argv[1])
    jobs = [(native, [], f) for f in compiled_files(native)]
    if len(sys.argv) > 2 and os.path.exists(os.path.join(sys.argv[2], "compile_commands.json")):
        windows = os.path.realpath(sys.argv[2])
        seen = {f for _, _, f in jobs}
        extra = mingw_args()
        jobs += [(windows, extra, f) for f in compiled_files(windows) if f not in seen]
    problems = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        for found in pool.map(lambda j: tidy(*j), jobs):
            problems += found
    sources = sorted(os.path.join(d, f) for top in CHECKED for d, dirs, fs in os.walk(top) for f in fs
                     if f.endswith((".cpp", ".hpp", ".h")) and "node_modules" not in d)
    for name in sources:
        problems += acronyms(name)
    problems = sorted(set(problems))
    for p in problems:
        print(p)
    print("%d files checked by clang-tidy, %d sources scanned for acronyms: %s" %
          (len(jobs), len(sources), "%d problems" % len(problems) if problems else "the names keep the rule"))
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
