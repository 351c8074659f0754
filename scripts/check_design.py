#!/usr/bin/env python3
"""Checks docs/design.md against the code, so the document cannot drift from it unnoticed:

  1. every function, type, constant and file it names exists in src/ (or, for a path with a
     folder, in the tree);
  2. the platform headers its layer drawing lists are the headers platform/ has;
  3. each layer's code lives in the namespace of its folder (archive/zip/ in zip);
  4. no name written on disk (src/disk_names.h) is spelled as a literal anywhere else in src/.

Prints each finding and exits 1 if there is any. Run from anywhere: python3 scripts/check_design.py
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC = os.path.join(ROOT, "src")
DESIGN = os.path.join(ROOT, "docs", "design.md")

# What the document names that is the language's or the standard library's, or an example of a
# name rather than one.
NOT_OURS = {"lowerCamel", "std::expected", "std::variant", "[[nodiscard]]", "(void)", "Result<T>", "log/", "src/",
            "build/layers/<layer>/", "<name>.partial", ".partial"}
# A folder is a layer, and its code lives in this namespace (the folder's own name otherwise);
# a file named here keeps a namespace of its own, as design.md says.
NAMESPACE_OF = {"archive/zip": "zip", "platform/path.h": "path", "platform/path.cpp": "path"}
# Files that still declare at global scope, each with its reason.
GLOBAL_FILES = {
    # formatDateTime, formatStamp and formatNow, the time stamps' text, used by four layers:
    # not yet moved into platform::.
    "platform/clock.h", "platform/clock.cpp",
}
IDENTIFIER = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*(::[A-Za-z_][A-Za-z0-9_]*)*(\(\))?$")
# A name in running text that is plainly code: lowerCamel with a capital inside (createBackupZip),
# UpperCamel with a capital inside (InterruptExit), or a constant (kIoWorkers).
CODE_WORD = re.compile(r"(?<![\w./-])((?:[A-Z][a-z0-9]+[A-Z]|[a-z][a-z0-9]*[A-Z]|k[A-Z])[A-Za-z0-9_]*"
                       r"(?:::[A-Za-z_][A-Za-z0-9_]*)*)(?![\w/])")


def source_files():
    for folder, _, names in os.walk(SRC):
        for name in sorted(names):
            if name.endswith((".h", ".cpp")):
                yield os.path.join(folder, name)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def without_comments(code):
    """The code with comments blanked out (string literals kept)."""
    out = []
    i = 0
    n = len(code)
    while i < n:
        c = code[i]
        if c == '"' or c == "'":
            j = i + 1
            while j < n and code[j] != c:
                j += 2 if code[j] == "\\" else 1
            out.append(code[i:j + 1])
            i = j + 1
        elif code.startswith("//", i):
            j = code.find("\n", i)
            i = n if j < 0 else j
        elif code.startswith("/*", i):
            j = code.find("*/", i + 2)
            i = n if j < 0 else j + 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def named_in_design(text):
    """(name, line number) of every code name the document gives."""
    names = []
    for number, line in enumerate(text.splitlines(), 1):
        for token in re.findall(r"`([^`]+)`", line):
            names.append((token, number))
        for word in CODE_WORD.findall(re.sub(r"`[^`]*`", " ", line)):
            names.append((word, number))
    return names


def check_names(design, code_words):
    problems = []
    for token, line in named_in_design(design):
        if token in NOT_OURS:
            continue
        if "/" in token or token.endswith((".h", ".cpp", ".md")):
            if " " in token or '"' in token:
                continue  # a line of code quoted, not a name
            candidates = [os.path.join(ROOT, token), os.path.join(SRC, token)]
            if "/" not in token:  # a file named alone: anywhere in src/
                candidates += [os.path.join(folder, token) for folder, _, _ in os.walk(SRC)]
            if not any(os.path.exists(c) for c in candidates):
                problems.append("design.md:%d: no file or folder %s" % (line, token))
            continue
        if not IDENTIFIER.match(token):
            continue  # a snippet of code (a call with arguments, a statement)
        parts = token.removesuffix("()").split("::")
        missing = [p for p in parts if p not in code_words]
        if missing:
            problems.append("design.md:%d: %s is not in src/ (%s)" % (line, token, ", ".join(missing)))
    return problems


def check_platform_headers(design):
    for m in re.finditer(r"^\s+platform/\s[^(\n]*\(([^)]*)\)", design, re.M):
        number = design.count("\n", 0, m.start()) + 1
        listed = {name.strip() for name in m.group(1).split(",")}
        have = {name[:-2] for name in os.listdir(os.path.join(SRC, "platform")) if name.endswith(".h")}
        if listed != have:
            return ["design.md:%d: the platform headers listed (%s) are not those in src/platform/ (%s)"
                    % (number, ", ".join(sorted(listed)), ", ".join(sorted(have)))]
        return []
    return ["design.md: the layer drawing lists no platform headers"]


def outer_namespaces(code):
    """The namespaces opened at file scope, and whether anything else is declared there."""
    code = re.sub(r'"(?:[^"\\\n]|\\.)*"|\'(?:[^\'\\\n]|\\.)*\'', '""', without_comments(code))
    code = re.sub(r"^\s*#.*$", "", code, flags=re.M)  # preprocessor lines
    opened, loose = [], False
    depth, i = 0, 0
    ns = re.compile(r"namespace(?:\s+([A-Za-z_][A-Za-z0-9_:]*))?\s*\{")
    while i < len(code):
        if depth == 0:
            m = ns.match(code, i)
            if m:
                opened.append(m.group(1) or "")
                i = m.end()
                depth = 1
                continue
            if code[i] not in " \t\n;}":
                loose = True
        if code[i] == "{":
            depth += 1
        elif code[i] == "}":
            depth -= 1
        i += 1
    return opened, loose


def check_namespaces():
    problems = []
    for path in source_files():
        rel = os.path.relpath(path, SRC)
        folder = os.path.dirname(rel)
        if not folder:
            continue  # the vocabulary at the bottom (error.h, disk_names.h, io_chunk.h) and main
        if rel.replace(os.sep, "/") in GLOBAL_FILES:
            continue
        want = NAMESPACE_OF.get(rel.replace(os.sep, "/"), NAMESPACE_OF.get(folder, folder.split(os.sep)[0]))
        opened, loose = outer_namespaces(read(path))
        if loose:
            problems.append("%s: declares something outside every namespace (its layer's is %s)" % (rel, want))
        for ns in opened:
            if ns and ns.split("::")[0] != want:
                problems.append("%s: namespace %s in the folder of namespace %s" % (rel, ns, want))
    return problems


def disk_names():
    names = {}
    for m in re.finditer(r"inline constexpr [^=]*\b(k[A-Za-z0-9]+)\b[^=]*=\s*\"([^\"]+)\"", read(
            os.path.join(SRC, "disk_names.h"))):
        names[m.group(1)] = m.group(2)
    return names


# Literals that hold a name of disk_names.h for another thing than that file or folder, each
# with its reason (as disk_names.h says).
NOT_A_DISK_NAME = {
    # the host application's image name and the process name without ".exe": a process, not a file
    ("hostenv/process_check.cpp", "kuv-desktop.exe"),
    ("hostenv/process_check.cpp", "kuv-desktop"),
}


def check_disk_names():
    problems = []
    names = disk_names()
    if not names:
        return ["src/disk_names.h: no names found"]
    for path in source_files():
        rel = os.path.relpath(path, SRC).replace(os.sep, "/")
        if rel == "disk_names.h":
            continue
        for literal in re.findall(r'"((?:[^"\\\n]|\\.)*)"', without_comments(read(path))):
            if (rel, literal) in NOT_A_DISK_NAME:
                continue
            for constant, name in names.items():
                if spells_as_path(name, literal):
                    problems.append('%s: "%s" spells %s again (%s in disk_names.h)' % (rel, literal, name, constant))
    return problems


def spells_as_path(name, literal):
    """The literal is the name, or a path made of it ("log/", ".kuvbr-lock.tmp"). A text the
    user reads keeps its names literally (disk_names.h), so a name inside a sentence is none."""
    if name not in literal:
        return False
    rest = literal.replace(name, "")
    if not re.fullmatch(r"[A-Za-z0-9_./\\-]*", rest):
        return False
    if re.fullmatch(r"[a-z]+", name):
        # A short word ("log", "data") counts only as a whole path element.
        return re.search(r"(^|[/\\])%s($|[/\\.])" % re.escape(name), literal) is not None
    return True


def main():
    design = read(DESIGN)
    code_words = set()
    for path in source_files():
        code_words.update(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", read(path)))
    problems = (check_names(design, code_words) + check_platform_headers(design) + check_namespaces() +
                check_disk_names())
    for p in problems:
        print(p)
    if problems:
        print("%d finding(s): make docs/design.md and src/ agree" % len(problems))
        return 1
    print("docs/design.md agrees with src/")
    return 0


if __name__ == "__main__":
    sys.exit(main())
