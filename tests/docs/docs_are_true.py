#!/usr/bin/python3
"""Keeps README.md and docs/ true.

The tour: every `$` line of README's ```console blocks runs as printed (through bash, in a
scratch folder that holds the shipped examples/ and tests/fixtures/, with the built velkc first
on PATH) and must exit 0 and print, in order, every output line README shows under it (`...`
stands for lines left out). Every ```python block runs the same way with the built module on
PYTHONPATH, when the module is built.

The links: every relative link of README.md and docs/*.md must lead to a file that exists, and
an #anchor to a heading of that page; README must link every page of docs/.

The command line: docs/cli.md must name every subcommand and every option `velkc --help` lists.

  docs_are_true.py --source REPO --work SCRATCH --velkc PATH
                   [--python INTERPRETER --python-env NAME=VALUE ...]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

FENCE = re.compile(r"^```(\w*)\s*$")
LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
INLINE_CODE = re.compile(r"`[^`]*`")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
ELLIPSIS = "..."


def fenced_blocks(text):
    """The fenced code blocks of a Markdown text: (language, lines, first line number)."""
    blocks, language, lines, start = [], None, [], 0
    for number, line in enumerate(text.splitlines(), 1):
        match = FENCE.match(line)
        if language is None and match:
            language, lines, start = match.group(1), [], number + 1
        elif language is not None and line.strip() == "```":
            blocks.append((language, lines, start))
            language = None
        elif language is not None:
            lines.append(line)
    return blocks


def prose_lines(text):
    """The lines outside fenced code blocks, with their numbers."""
    inside = False
    for number, line in enumerate(text.splitlines(), 1):
        if FENCE.match(line) or (inside and line.strip() == "```"):
            inside = not inside
            continue
        if not inside:
            yield number, line


def console_commands(lines, start):
    """The commands of a console block: (command, expected output lines, line number)."""
    commands = []
    continuing = False
    for offset, line in enumerate(lines):
        if continuing:
            commands[-1][0] += "\n" + line
        elif line.startswith("$ "):
            commands.append([line[2:], [], start + offset])
        elif commands:
            commands[-1][1].append(line.rstrip())
        continuing = line.endswith("\\")
    return commands


def shows_in_order(expected, actual):
    """Every expected line (but `...`) is a line of `actual`, in the same order."""
    position = 0
    for line in expected:
        if line == ELLIPSIS or not line:
            continue
        while position < len(actual) and actual[position] != line:
            position += 1
        if position == len(actual):
            return line
        position += 1
    return None


def prepare_work_folder(source, work):
    shutil.rmtree(work, ignore_errors=True)
    (work / "tests").mkdir(parents=True)
    (work / "examples").symlink_to(source / "examples")
    (work / "tests" / "fixtures").symlink_to(source / "tests" / "fixtures")


def run_tour(arguments, readme_text, failures):
    work = Path(arguments.work)
    prepare_work_folder(Path(arguments.source).resolve(), work)
    shell_environment = dict(os.environ)
    velkc_folder = str(Path(arguments.velkc).resolve().parent)
    shell_environment["PATH"] = velkc_folder + os.pathsep + shell_environment.get("PATH", "")
    python_environment = dict(shell_environment)
    for entry in arguments.python_env:
        name, _, value = entry.partition("=")
        python_environment[name] = value
    commands = 0
    for language, lines, start in fenced_blocks(readme_text):
        if language == "console":
            for command, expected, number in console_commands(lines, start):
                commands += 1
                done = subprocess.run(["/bin/bash", "-c", command], cwd=work, env=shell_environment,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                actual = [line.rstrip() for line in done.stdout.splitlines()]
                if done.returncode != 0:
                    failures.append(f"README.md:{number}: `{command}` exited {done.returncode}:\n{done.stdout}")
                elif (missing := shows_in_order(expected, actual)) is not None:
                    failures.append(f"README.md:{number}: `{command}` did not print, in README's order:\n"
                                    f"  {missing}\nit printed:\n{done.stdout}")
        elif language == "python":
            if not arguments.python:
                print(f"README.md:{start}: the Python module is not built; its block is not run")
                continue
            commands += 1
            done = subprocess.run([arguments.python, "-"], input="\n".join(lines) + "\n", cwd=work,
                                  env=python_environment, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  text=True)
            if done.returncode != 0:
                failures.append(f"README.md:{start}: the python block exited {done.returncode}:\n{done.stdout}")
    if commands == 0:
        failures.append("README.md: the tour has no console or python block")
    return commands


def slug(heading):
    """The anchor a heading gets: lower case, punctuation dropped, spaces as hyphens."""
    text = INLINE_CODE.sub(lambda match: match.group(0)[1:-1], heading)
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = re.sub(r"[^\w\- ]", "", text.lower())
    return text.replace(" ", "-")


def anchors(text):
    seen, found = {}, set()
    for _, line in prose_lines(text):
        match = HEADING.match(line)
        if not match:
            continue
        base = slug(match.group(2))
        count = seen.get(base, 0)
        seen[base] = count + 1
        found.add(base if count == 0 else f"{base}-{count}")
    return found


def check_links(source, pages, failures):
    linked = {}
    for page in pages:
        text = page.read_text(encoding="utf-8")
        targets = set()
        for number, line in prose_lines(text):
            for match in LINK.finditer(INLINE_CODE.sub("", line)):
                target = match.group(1)
                if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                    continue  # a URL
                path, _, anchor = target.partition("#")
                resolved = (page.parent / path).resolve() if path else page.resolve()
                place = f"{page.relative_to(source)}:{number}"
                if not resolved.exists():
                    failures.append(f"{place}: {target} leads to no file")
                    continue
                targets.add(resolved)
                if anchor and resolved.suffix == ".md":
                    if anchor not in anchors(resolved.read_text(encoding="utf-8")):
                        failures.append(f"{place}: {target}: {resolved.name} has no heading #{anchor}")
        linked[page.resolve()] = targets
    return linked


def check_cli_page(source, velkc, failures):
    """Every subcommand of `velkc --help` and every option of its own --help is in docs/cli.md."""
    page = (source / "docs" / "cli.md").read_text(encoding="utf-8")
    overview = subprocess.run([velkc, "--help"], stdout=subprocess.PIPE, text=True).stdout
    subcommands = re.findall(r"^  ([a-z]+) {2,}", overview.split("Subcommands:")[-1], re.MULTILINE)
    if not subcommands:
        failures.append("velkc --help lists no subcommands")
    for subcommand in subcommands:
        if f"velkc {subcommand}" not in page:
            failures.append(f"docs/cli.md: no `velkc {subcommand}`")
        usage = subprocess.run([velkc, subcommand, "--help"], stdout=subprocess.PIPE, text=True).stdout
        for option in sorted(set(re.findall(r"^  (?:-h,)?(--[a-z-]+)", usage, re.MULTILINE)) - {"--help"}):
            if f"`{option}" not in page:
                failures.append(f"docs/cli.md: velkc {subcommand} {option} is not described")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--velkc", required=True)
    parser.add_argument("--python")
    parser.add_argument("--python-env", action="append", default=[])
    arguments = parser.parse_args()

    source = Path(arguments.source).resolve()
    readme = source / "README.md"
    docs = sorted((source / "docs").glob("*.md"))
    failures = []
    commands = run_tour(arguments, readme.read_text(encoding="utf-8"), failures)
    linked = check_links(source, [readme] + docs, failures)
    check_cli_page(source, arguments.velkc, failures)
    for page in docs:
        if page.resolve() not in linked[readme.resolve()]:
            failures.append(f"README.md: links no docs/{page.name}")
    for failure in failures:
        print(failure, file=sys.stderr)
    print(f"{commands} tour commands run; {len(docs) + 1} pages' links checked; {len(failures)} problems")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
