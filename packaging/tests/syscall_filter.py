#!/usr/bin/env python3
"""Evaluates the SystemCallFilter= lines of a unit as systemd does, with the
groups expanded by `systemd-analyze syscall-filter`, and checks every row of
README's table of system calls (section "System-call filter") against it.
Usage: syscall_filter.py UNIT README
Prints one line per checked call; status 1 when any disagrees."""
import functools
import re
import subprocess
import sys


@functools.lru_cache(maxsize=None)
def expand(token):
    if not token.startswith("@"):
        return frozenset([token])
    out = subprocess.run(["systemd-analyze", "syscall-filter", token], capture_output=True, text=True, check=True)
    names = set()
    for line in out.stdout.splitlines()[1:]:
        item = line.strip()
        if item and not item.startswith("#"):
            names |= expand(item)
    return frozenset(names)


def unit_filter(path):
    """(mode, names): mode "allow" with the allowed names, "deny" with the
    refused ones, or None when the unit sets no filter."""
    mode, names = None, set()
    section = ""
    for raw in open(path, encoding="utf-8"):
        line = raw.strip()
        if line.startswith("["):
            section = line
            continue
        if section != "[Service]" or not line.startswith("SystemCallFilter="):
            continue
        value = line.split("=", 1)[1].strip()
        if not value:
            mode, names = None, set()
            continue
        deny = value.startswith("~")
        listed = set()
        for token in value.lstrip("~").split():
            listed |= expand(token.split(":")[0])
        if mode is None:
            mode = "deny" if deny else "allow"
        if (mode == "allow") != deny:
            names |= listed
        else:
            names -= listed
    return mode, names


def permits(mode, names, call):
    return mode is None or (call in names if mode == "allow" else call not in names)


def readme_rows(path):
    """(calls, allowed) for each row of the table under "System-call filter"."""
    rows, inside = [], False
    for line in open(path, encoding="utf-8"):
        if line.startswith("#"):
            inside = "System-call filter" in line
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")] if inside and line.startswith("|") else []
        if len(cells) < 2 or set(cells[1]) <= set("-"):
            continue
        if cells[1].startswith("allowed"):
            allowed = True
        elif cells[1].startswith("refused"):
            allowed = False
        else:
            continue
        calls = [c for c in re.findall(r"`([^`]+)`", cells[0]) if not c.startswith("@")]
        rows.append((calls, allowed))
    return rows


def main():
    unit, readme = sys.argv[1], sys.argv[2]
    mode, names = unit_filter(unit)
    rows = readme_rows(readme)
    if not rows:
        print("README has no table of system calls under \"System-call filter\"")
        return 1
    bad = 0
    for calls, allowed in rows:
        for call in calls:
            got = permits(mode, names, call)
            print(f"{call}: README says {'allowed' if allowed else 'refused'}, the unit {'permits' if got else 'refuses'} it")
            bad += got != allowed
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
