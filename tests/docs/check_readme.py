#!/usr/bin/env python3
"""Checks the README's set-up and layout sections against the sources: every
path, script and program they name exists, and every command line of their
code blocks parses with `bash -n`.  Runs none of the commands.

Usage: check_readme.py SOURCE_DIR [README]   (README: SOURCE_DIR/README.md)
Prints each finding as README:LINE: TEXT; exits 1 when there is one.

What counts as named, in the sections whose headings begin with "Set-up"
and "Layout" (both must be there):
  - a code block (indented four blanks, or fenced as bash or sh): its lines
    must parse; the first word of each command must be a program on PATH or
    a file of the sources, and a script given to bash must exist;
  - a word in backquotes that is a relative path (holds a "/"): it must
    exist below SOURCE_DIR, unless the set-up makes it (build-*, ~) or it is
    a placeholder (<...>) or a pattern;
  - a word in backquotes that is a file name (NAME.EXT): some file of the
    sources must have that name;
  - a program of the project (qel-*, kov-*): a folder of tools/ or a target
    of the build must have that name; a library (libNAME.so...): a target
    NAME of the build.
Absolute paths are the device's or the system's and are not checked.
"""
import os
import re
import shlex
import subprocess
import sys

SECTIONS = ("Set-up", "Layout")
EXTENSIONS = ("c", "cpp", "h", "sh", "py", "json", "yar", "spec", "cmake", "md", "map", "txt")


def sections(lines):
    """(heading, [(line number, text), ...]) of the wanted level-2 sections."""
    found = {}
    current = None
    for number, text in enumerate(lines, 1):
        if text.startswith("## "):
            title = text[3:].strip()
            current = next((s for s in SECTIONS if title.startswith(s)), None)
            if current is not None:
                found[current] = []
            continue
        if current is not None:
            found[current].append((number, text))
    return found


def code_blocks(body):
    """[(first line number, [lines])] of the indented and the shell-fenced blocks."""
    blocks = []
    block = None
    fence = None
    for number, text in body:
        if fence is not None:
            if text.strip().startswith("```"):
                if fence in ("bash", "sh", "shell"):
                    blocks.append(block)
                fence, block = None, None
            else:
                block[1].append(text)
            continue
        if text.strip().startswith("```"):
            fence = text.strip()[3:].strip()
            block = (number + 1, [])
            continue
        if text.startswith("    ") and (block is not None or text.strip()):
            if block is None:
                block = (number, [])
            block[1].append(text[4:])
        elif block is not None and not text.strip():
            block[1].append("")
        else:
            if block is not None:
                blocks.append(block)
            block = None
    if block is not None and fence is None:
        blocks.append(block)
    return blocks


def targets(source):
    """Names of the build's executables and libraries."""
    names = set()
    pattern = re.compile(r"add_(?:executable|library)\(\s*([A-Za-z0-9_.+-]+)")
    for folder, dirs, files in os.walk(source):
        dirs[:] = [d for d in dirs if not d.startswith(("build-", ".git"))]
        for name in files:
            if name == "CMakeLists.txt" or name.endswith(".cmake"):
                with open(os.path.join(folder, name), encoding="utf-8") as f:
                    names.update(pattern.findall(f.read()))
    return names


def file_names(source):
    names = set()
    for folder, dirs, files in os.walk(source):
        dirs[:] = [d for d in dirs if not d.startswith(("build-", ".git"))]
        names.update(files)
        names.update(dirs)
    return names


def commands(script):
    """The first words of the commands of a shell text (after | && || ; and
    at line starts), with the words that follow each."""
    words = []
    lexer = shlex.shlex(script, posix=True, punctuation_chars=True)
    lexer.whitespace_split = True
    lexer.commenters = "#"
    current = []
    try:
        for token in lexer:
            if token in ("|", "||", "&&", ";", "&", "\n"):
                if current:
                    words.append(current)
                current = []
            else:
                current.append(token)
    except ValueError:
        return words
    if current:
        words.append(current)
    return words


def main():
    source = os.path.abspath(sys.argv[1])
    readme = sys.argv[2] if len(sys.argv) > 2 else os.path.join(source, "README.md")
    with open(readme, encoding="utf-8") as f:
        lines = f.read().split("\n")
    findings = []

    def finding(number, text):
        findings.append((number, "%s:%d: %s" % (readme, number, text)))

    found = sections(lines)
    for wanted in SECTIONS:
        if wanted not in found:
            finding(0, "no section whose heading begins with \"%s\"" % wanted)
    build_targets = targets(source)
    names = file_names(source)
    tools = set(os.listdir(os.path.join(source, "tools"))) if os.path.isdir(
        os.path.join(source, "tools")) else set()

    for title, body in found.items():
        for first, block in code_blocks(body):
            script = "\n".join(block).strip("\n")
            if not script:
                continue
            parsed = subprocess.run(["bash", "-n"], input=script, text=True,
                                    capture_output=True)
            if parsed.returncode != 0:
                finding(first, "does not parse: " + parsed.stderr.strip().replace("\n", " "))
                continue
            # Commands are checked line by line; a line ending in "\" goes on.
            for words in commands(script.replace("\\\n", " ").replace("\n", " ; ")):
                while words and re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", words[0]):
                    words = words[1:]  # VAR=value before the program
                if not words:
                    continue
                program = words[0]
                if "/" in program:
                    if not os.path.exists(os.path.join(source, program)):
                        finding(first, "no program %s in the sources" % program)
                elif subprocess.run(["bash", "-c", "command -v " + shlex.quote(program)],
                                    capture_output=True).returncode != 0:
                    finding(first, "no program %s on PATH" % program)
                if program in ("bash", "sh") and len(words) > 1 and not words[1].startswith("-"):
                    if not os.path.isfile(os.path.join(source, words[1])):
                        finding(first, "no script %s in the sources" % words[1])

        in_fence = False
        for number, text in body:
            if text.strip().startswith("```"):
                in_fence = not in_fence
            if in_fence or text.startswith("    "):
                continue
            for word in re.findall(r"`([^`\s]+)`", text):
                check_word(word, number, source, names, build_targets, tools, finding)

    for _, line in sorted(findings, key=lambda f: f[0]):
        print(line)
    if findings:
        return 1
    print("%s: the set-up and layout sections name only what exists" % readme)
    return 0


def check_word(word, number, source, names, build_targets, tools, finding):
    word = word.rstrip(".,;:")
    if any(c in word for c in "<>*?[]{}$|\"'") or word.startswith(("~", "-", "/", "build-")):
        return
    if "/" in word:
        if word.startswith(("./", "../")) or ".." in word.split("/"):
            finding(number, "%s climbs out of the sources" % word)
        elif not os.path.exists(os.path.join(source, word)):
            finding(number, "no path %s in the sources" % word)
        return
    library = re.match(r"^lib([A-Za-z0-9_+-]+)\.so(\.[0-9]+)*$", word)
    if library:
        if library.group(1) not in build_targets:
            finding(number, "no target %s builds %s" % (library.group(1), word))
        return
    if re.match(r"^(qel|kov)-[a-z0-9-]+$", word):
        if word not in tools and word not in build_targets:
            finding(number, "no program %s among the tools and targets" % word)
        return
    name = re.match(r"^[A-Za-z0-9_+-]+\.(%s)$" % "|".join(EXTENSIONS), word)
    if name and word not in names:
        finding(number, "no file named %s in the sources" % word)


if __name__ == "__main__":
    sys.exit(main())
