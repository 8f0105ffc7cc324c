#!/usr/bin/env python3
"""The lock annotations checked by clang: every program file of a configured
build tree that sees them (it includes, at any depth, the annotations header)
read once with -Wthread-safety, its findings errors.

  thread_safety.py <clang++> <build dir>

Test files are left out: they take locks the way their test needs. The
test helpers under proxy/testing/ are read like program files (the fakes
other tests share guard their state as the programs do). Only syntax is
checked, nothing is built.
"""
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys

# libstdc++ 12 offers std::expected only to a compiler that reports the
# concepts of C++20 in full; clang reads it fine from 16 on but reports less.
CLANG_FLAGS = [
    "-fsyntax-only", "-Wno-everything", "-Wthread-safety", "-Werror=thread-safety",
    "-Wno-builtin-macro-redefined", "-U__cpp_concepts", "-D__cpp_concepts=202002L",
]


def program_file(path, root):
    rel = os.path.relpath(path, root)
    if rel.startswith("..") or not rel.startswith("proxy/"):
        return False  # generated sources and benchmarks
    base = os.path.basename(rel)
    return not (base.endswith("_test.cc") or base.startswith("test_"))


# Program files clang cannot read, with why; each is still built and tested
# by GCC, and leaves this list once clang reads it.
UNREADABLE = set()

INCLUDE = re.compile(r'^#include "(proxy/[^"]+)"', re.M)
ANNOTATIONS = "proxy/base/thread_annotations.h"


def sees_annotations(path, root, memo):
    """Whether `path` includes the annotations header, through our own headers."""
    if path in memo:
        return memo[path]
    memo[path] = False  # an include cycle adds nothing
    try:
        with open(os.path.join(root, path)) as f:
            includes = INCLUDE.findall(f.read())
    except OSError:
        return False
    memo[path] = any(i == ANNOTATIONS or sees_annotations(i, root, memo) for i in includes)
    return memo[path]


def clang_command(entry, clang):
    argv = shlex.split(entry["command"])
    out = [clang]
    skip = False
    for arg in argv[1:]:
        if skip:
            skip = False
            continue
        if arg in ("-o", "-c", "-include"):
            skip = arg != "-c"  # the precompiled header is GCC's, unreadable here
            continue
        if arg in (entry["file"], entry.get("batch")) or arg.startswith("-fsanitize") or \
                arg.startswith("-W"):
            continue
        out.append("-std=c++2b" if arg == "-std=c++23" else arg)
    return out + CLANG_FLAGS + [entry["file"]]


BATCHED = re.compile(r'^#include "([^"]+)"', re.M)


def each_source(entries, root):
    """The compile entries one per source file: a batch the build compiles
    as one unit (a generated file under batches/ that includes several
    sources by their paths in the tree) stands for each of its sources, with
    the batch's command."""
    for e in entries:
        if os.path.basename(os.path.dirname(e["file"])) != "batches":
            yield e
            continue
        with open(e["file"]) as f:
            for src in BATCHED.findall(f.read()):
                yield dict(e, file=os.path.join(root, src), batch=e["file"])


def main():
    clang, build = sys.argv[1], sys.argv[2]
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = [e for e in each_source(json.load(f), root) if program_file(e["file"], root)]
    memo = {}
    entries = [e for e in entries if sees_annotations(os.path.relpath(e["file"], root), root, memo)
               and os.path.relpath(e["file"], root) not in UNREADABLE]
    seen = set()
    jobs = []
    for e in entries:
        if e["file"] not in seen:
            seen.add(e["file"])
            jobs.append(e)

    def check(e):
        r = subprocess.run(clang_command(e, clang), cwd=e["directory"], capture_output=True,
                           text=True)
        return e["file"], r.returncode, r.stderr

    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        for path, rc, err in pool.map(check, jobs):
            if rc != 0:
                failed.append(os.path.relpath(path, root))
                sys.stderr.write(err)
    if failed:
        sys.stderr.write("ci: lock annotations not kept (or clang could not read) in: %s\n" %
                         ", ".join(failed))
        return 1
    print("ci: the lock annotations hold in the %d program files that use them" % len(jobs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
