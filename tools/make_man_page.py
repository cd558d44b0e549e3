#!/usr/bin/env python3
"""Writes the manual page quillet(1), gzip-compressed, from the usage text the program prints.

Usage: make_man_page.py PROGRAM VERSION OUT.1.gz

The usage text is a title line ("Quillet — what it is"), a blank line, "USAGE:" with one
command a line (its description after a run of spaces, or on the next, deeper-indented line),
a blank line and the closing paragraphs. Anything else fails the build rather than making a
page that says less than the program does.
"""
import gzip
import os
import re
import subprocess
import sys


def roff(text):
    """Text as roff reads it: backslashes, minus signs and every non-ASCII character escaped."""
    out = []
    for ch in text:
        if ch == "\\":
            out.append("\\e")
        elif ch == "-":
            out.append("\\-")
        elif ord(ch) > 127:
            out.append("\\[u%04X]" % ord(ch))
        else:
            out.append(ch)
    line = "".join(out)
    # A line starting with a dot or an apostrophe would be read as a request.
    return "\\&" + line if line[:1] in (".", "'") else line


def fail(why):
    sys.exit("make_man_page: " + why)


def main():
    program, version, target = sys.argv[1:4]
    # A sanitizer build's leak report at exit is not the usage text.
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    run = subprocess.run([program, "--help"], capture_output=True, env=env, timeout=120)
    if run.returncode != 0:
        fail("%s --help exited with %d: %s" % (program, run.returncode, run.stderr.decode()))
    lines = run.stdout.decode("utf-8").rstrip("\n").split("\n")

    title = re.fullmatch(r"(\S+) — (.+)", lines[0])
    if not title or lines[1] != "" or lines[2] != "USAGE:":
        fail("the usage text does not start with its title line and USAGE:")
    name, summary = title.group(1).lower(), title.group(2)

    commands = []  # [command, description]
    i = 3
    while i < len(lines) and lines[i] != "":
        line = lines[i]
        entry = re.fullmatch(r"  (\S.*?)(?: {2,}(\S.*))?", line)
        if line.startswith("    ") and line.strip():  # the description of the command above
            if not commands or commands[-1][1]:
                fail("a description with no command: " + line)
            commands[-1][1] = line.strip()
        elif entry:
            commands.append([entry.group(1), entry.group(2) or ""])
        else:
            fail("unexpected line in USAGE: " + line)
        i += 1
    if not commands or any(not description for _, description in commands):
        fail("a command without its description")

    paragraphs = [[]]
    for line in lines[i + 1:]:
        if line == "":
            paragraphs.append([])
        else:
            paragraphs[-1].append(line)
    paragraphs = [p for p in paragraphs if p]

    page = [
        '.TH %s 1 "" "%s %s" "User Commands"' % (name.upper(), roff(title.group(1)), version),
        ".SH NAME",
        "%s \\- %s" % (roff(name), roff(summary)),
        ".SH SYNOPSIS",
    ]
    for command, description in commands:
        page += [".TP", ".B " + roff(command), roff(description)]
    if paragraphs:
        page.append(".SH DESCRIPTION")
        for n, paragraph in enumerate(paragraphs):
            if n:
                page.append(".PP")
            page += [roff(line) for line in paragraph]
    text = ("\n".join(page) + "\n").encode("ascii")
    # No name and no time stamp in the header: the same program always makes the same file.
    with open(target, "wb") as f:
        f.write(gzip.compress(text, compresslevel=9, mtime=0))


if __name__ == "__main__":
    main()
