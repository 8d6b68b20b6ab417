#!/usr/bin/env python3
"""Include-graph check: every #include "folder/..." of a library or program folder points down
the layers and into a folder that the file's own target links.

The layers are QL_LAYERS in the root CMakeLists.txt, lowest first: a new library folder is added
there (which also builds it) and this check follows. The targets, their sources and their links
are read from each folder's CMakeLists.txt (add_library, add_executable, target_link_libraries).
tests/, bench/ and fuzz/ may include any layer, but only folders that exist in the table.
Usage: scripts/check_layers.py [repository root]. Exit 0 when clean, 1 with one line per fault.
"""

import os
import re
import subprocess
import sys

# Folders that are not layers: they sit on top of all of them.
TOP_FOLDERS = ("tests", "bench", "fuzz")
# Folders without C++ code.
OTHER_FOLDERS = ("scripts", "docs", "web", "packaging", ".ci")

# Known breaches, each (file, folder) with the reason; remove a line with its fix (the check
# reports a line that no longer matches anything).
KNOWN = set()

COMMAND = re.compile(r"([A-Za-z_]\w*)\s*\(((?:[^()]|\([^()]*\))*)\)", re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
SOURCE_EXT = (".cc", ".cpp", ".c", ".h", ".hpp")


def commands(path):
    """The commands of one CMakeLists.txt as (name, [arguments])."""
    with open(path, encoding="utf-8") as f:
        text = re.sub(r"#[^\n]*", "", f.read())
    return [(m.group(1).lower(), m.group(2).split()) for m in COMMAND.finditer(text)]


def read_layers(root):
    for name, args in commands(os.path.join(root, "CMakeLists.txt")):
        if name == "set" and args and args[0] == "QL_LAYERS":
            return args[1:]
    sys.exit("check_layers: no set(QL_LAYERS ...) in CMakeLists.txt")


def read_targets(root, layers):
    """name -> {folder, sources, public, private} for every target the layer folders define."""
    targets = {}
    for folder in layers:
        path = os.path.join(root, folder, "CMakeLists.txt")
        if not os.path.exists(path):
            continue
        for name, args in commands(path):
            if name in ("add_library", "add_executable") and args:
                sources = {a for a in args[1:] if a.endswith(SOURCE_EXT)}
                targets[args[0]] = {"folder": folder, "sources": sources,
                                    "public": set(), "private": set()}
            elif name == "target_link_libraries" and args and args[0] in targets:
                scope = "public"
                for a in args[1:]:
                    if a in ("PUBLIC", "INTERFACE"):
                        scope = "public"
                    elif a == "PRIVATE":
                        scope = "private"
                    else:
                        targets[args[0]][scope].add(a)
    return targets


def reachable_folders(target, targets):
    """The folders whose headers `target` may include: its own and those of everything it
    links, directly or through the public links of what it links."""
    seen, folders = set(), {targets[target]["folder"]}
    todo = [l for l in targets[target]["public"] | targets[target]["private"] if l in targets]
    while todo:
        t = todo.pop()
        if t in seen:
            continue
        seen.add(t)
        folders.add(targets[t]["folder"])
        todo.extend(l for l in targets[t]["public"] if l in targets)
    return folders


def owners(path, targets):
    """The targets that compile `path`: those listing it, or for a header those listing its
    .cc; a header of its own (no .cc) belongs to every target of its folder."""
    folder, base = path.split("/", 1)
    stem = os.path.splitext(base)[0]
    mine = [t for t, d in targets.items() if d["folder"] == folder]
    listed = [t for t in mine if base in targets[t]["sources"]]
    if listed:
        return listed
    by_stem = [t for t in mine
               if any(os.path.splitext(s)[0] == stem for s in targets[t]["sources"])]
    return by_stem or mine


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    layers = read_layers(root)
    rank = {folder: i for i, folder in enumerate(layers)}
    targets = read_targets(root, layers)
    files = subprocess.run(["git", "-C", root, "ls-files", "--", *("*" + e for e in SOURCE_EXT)],
                           check=True, capture_output=True, text=True).stdout.split()
    faults, used = [], set()
    for path in files:
        if "/" not in path:
            continue
        folder = path.split("/", 1)[0]
        if folder in OTHER_FOLDERS:
            continue
        if folder not in rank and folder not in TOP_FOLDERS:
            faults.append(f"{path}: unknown folder '{folder}': add it to QL_LAYERS in "
                          "CMakeLists.txt (in its layer's place) or to TOP_FOLDERS here")
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            includes = INCLUDE.findall(f.read())
        allowed = None
        if folder in rank:
            mine = owners(path, targets)
            allowed = set().union(*(reachable_folders(t, targets) for t in mine)) if mine \
                else {folder}
        for inc in includes:
            if "/" not in inc:
                continue  # a header beside the file
            dep = inc.split("/", 1)[0]
            if dep == folder:
                continue
            if dep not in rank and dep not in TOP_FOLDERS:
                faults.append(f"{path}: includes \"{inc}\" from unknown folder '{dep}': add it "
                              "to QL_LAYERS in CMakeLists.txt")
            elif folder in TOP_FOLDERS:
                continue
            elif dep not in rank or rank[dep] > rank[folder]:
                faults.append(f"{path}: includes \"{inc}\" from '{dep}', a higher layer than "
                              f"'{folder}' (QL_LAYERS: {' < '.join(layers)})")
            elif dep not in allowed and (path, dep) in KNOWN:
                used.add((path, dep))
            elif dep not in allowed:
                faults.append(f"{path}: includes \"{inc}\" but its target "
                              f"({', '.join(owners(path, targets)) or folder}) does not link "
                              f"'{dep}': add the library to target_link_libraries or drop "
                              "the include")
    for path, dep in sorted(KNOWN - used):
        faults.append(f"{path}: no longer includes from '{dep}' unlinked: remove its line from "
                      "KNOWN in scripts/check_layers.py")
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"check_layers: {len(faults)} include(s) break the layers", file=sys.stderr)
        return 1
    print(f"check_layers: {len(files)} files, layers {' < '.join(layers)}: clean",
          file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
