#!/usr/bin/env python3
"""Keeps the rings of src/ true (see DEVELOPERS.md, Layout).

Reads every `#include "x/..."` in src/ and fails, naming the file and line,
on an include from a lower ring into a higher one, on two folders that
include each other, on a folder that has no ring yet, and on a header
outside src/platform and src/app that includes a platform header (a
feature's interface must read the same in both builds; see DEVELOPERS.md,
System code).

The folders of today are named below. A new feature folder says its ring
itself, in its CMakeLists.txt: `varn_module(<name> RING features ...)` (the
same mark makes the program link it); a folder with neither has no ring, and
a mark that disagrees with the list below is refused.

    tools/check-rings.py [SRC_DIR]
"""
import os
import re
import sys

# Lowest first. A folder may include its own ring and every ring below it.
RINGS = [
    ("util", ["util"]),
    ("json", ["json"]),
    ("config", ["config"]),
    ("net", ["net"]),
    ("core", ["core"]),
    # And every folder whose CMakeLists.txt marks it (marked_ring).
    ("features", ["agent_runtime", "applications", "clipboard", "cloud", "controlled_process", "desktop",
                  "folder_access", "framework", "miniapps", "shell_sessions", "wms", "platform/*"]),
    ("commands", ["commands"]),
    ("app", ["app"]),
]

FEATURES_RANK = [name for name, _ in RINGS].index("features")
RING_MARK = re.compile(r"\bvarn_module\(\s*[\w-]+\s+RING\s+(\w+)")

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE = re.compile(r"\.(c|cc|cpp|h|hpp)$")


def folder_of(path):
    """The folder a path below src/ belongs to: its first component, or
    platform/<os>/<facility> for the platform layer."""
    parts = path.split("/")
    if parts[0] == "platform":
        return "/".join(parts[:3]) if len(parts) > 3 else None
    return parts[0] if len(parts) > 1 else None


def marked_ring(src, folder):
    """The ring a folder's own CMakeLists.txt names with RING, or None."""
    try:
        with open(os.path.join(src, folder, "CMakeLists.txt"), encoding="utf-8", errors="replace") as f:
            marks = set(RING_MARK.findall(f.read()))
    except OSError:
        return None
    return marks.pop() if len(marks) == 1 else None


def named_ring(folder):
    for rank, (_, members) in enumerate(RINGS):
        for member in members:
            if member == folder or (member.endswith("/*") and folder.startswith(member[:-1])):
                return rank
    return None


def ring_of(folder, src):
    named = named_ring(folder)
    if named is not None:
        return named
    if "/" not in folder and marked_ring(src, folder) == "features":
        return FEATURES_RANK
    return None


def main():
    src = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src"))
    faults = []
    edges = {}  # (from, to) -> first "file:line"
    for entry in sorted(os.listdir(src)):
        mark = marked_ring(src, entry) if os.path.isdir(os.path.join(src, entry)) else None
        named = named_ring(entry)
        if mark is not None and (mark != "features" or (named is not None and named != FEATURES_RANK)):
            faults.append(f"src/{entry}/CMakeLists.txt: marks {entry} as ring {mark}, but "
                          + (f"it is in ring {RINGS[named][0]}" if named is not None
                             else "a folder of its own may be marked only as features"))
    for root, _, files in os.walk(src):
        for name in sorted(files):
            if not SOURCE.search(name):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            here = folder_of(rel)
            if here is None:
                faults.append(f"src/{rel}: a source file outside every folder")
                continue
            here_ring = ring_of(here, src)
            if here_ring is None:
                faults.append(f"src/{rel}: folder {here} has no ring (in tools/check-rings.py, or "
                              f"varn_module({here} RING features ...) in its CMakeLists.txt)")
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m or "/" not in m.group(1):
                        continue
                    there = folder_of(m.group(1))
                    if there is None or there == here:
                        continue
                    where = f"src/{rel}:{number}"
                    if (there.startswith("platform/") and rel.endswith((".h", ".hpp"))
                            and not here.startswith("platform/") and here != "app"):
                        faults.append(f"{where}: the header of {here} includes the system's {m.group(1)}")
                    there_ring = ring_of(there, src)
                    if there_ring is None:
                        if os.path.isdir(os.path.join(src, there)):
                            faults.append(f"{where}: includes {m.group(1)} from folder {there}, which has no ring")
                        continue
                    if there_ring > here_ring:
                        faults.append(f"{where}: {here} ({RINGS[here_ring][0]}) includes {m.group(1)} "
                                      f"from the higher ring {RINGS[there_ring][0]}")
                    edges.setdefault((here, there), where)
    for (a, b), where in sorted(edges.items()):
        if a < b and (b, a) in edges:
            faults.append(f"{where}: {a} includes {b}, and {edges[(b, a)]}: {b} includes {a}")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} ring fault(s)")
        return 1
    print(f"rings hold: {len({k[0] for k in edges})} folders, {len(edges)} include arrows")
    return 0


if __name__ == "__main__":
    sys.exit(main())
