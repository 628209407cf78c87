#!/usr/bin/env python3
"""Fails when a subsystem folder includes a folder it may not depend on.

Every folder may use base/ and proto/ besides the folders listed for it; programs (apps/), tests and
benchmarks may use everything. Usage: check-layering.py <repository root>
"""
import os
import re
import sys

ALLOWED = {
    "connect": {"account", "online", "ui", "shell", "foundation"},
    "elevation": {"online", "shell", "foundation"},
    "crashreporter": {"netsdk", "ui", "online", "shell", "crash", "foundation"},
    "account": {"ui", "online", "shell", "foundation"},
    "ui": {"online", "shell", "foundation"},
    "online": {"shell", "foundation"},
    "shell": {"crash", "foundation"},
    "crash": {"foundation"},
    "foundation": set(),
    "netsdk": set(),
    "base": set(),
    "proto": set(),
}
EVERYONE = {"base", "proto"}
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')


def edges(root):
    for folder in sorted(ALLOWED):
        top = os.path.join(root, folder)
        for dirpath, _, files in os.walk(top):
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for lineno, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = m.group(1).split("/", 1)[0]
                        if "/" in m.group(1) and target in ALLOWED and target != folder:
                            yield folder, target, os.path.relpath(path, root), lineno


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    bad = [(f, t, p, n) for f, t, p, n in edges(root) if t not in ALLOWED[f] | EVERYONE]
    for f, t, p, n in bad:
        print(f"{p}:{n}: {f}/ may not include {t}/")
    if bad:
        print(f"{len(bad)} include(s) break the layering")
        return 1
    print("layering: every include follows the dependency graph")
    return 0


if __name__ == "__main__":
    sys.exit(main())
