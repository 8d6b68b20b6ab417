#!/usr/bin/env python3
"""Tests of scripts/check_layers.py: each case builds a small tree of layers in a temporary git
repository, runs the check on it and compares its exit status and the fault it names."""

import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                     "check_layers.py")

# A tree of three layers: base < mid < top, mid linking base, top linking mid.
TREE = {
    "CMakeLists.txt": "set(QL_LAYERS base mid top)\n",
    "base/CMakeLists.txt": "add_library(ql_base b.cc)\n",
    "base/b.h": "",
    "base/b.cc": '#include "base/b.h"\n',
    "mid/CMakeLists.txt": "add_library(ql_mid m.cc)\ntarget_link_libraries(ql_mid PUBLIC ql_base)\n",
    "mid/m.h": '#include "base/b.h"\n',
    "mid/m.cc": '#include "mid/m.h"\n',
    "top/CMakeLists.txt": "add_executable(top t.cc)\ntarget_link_libraries(top PRIVATE ql_mid)\n"
                          "add_executable(lone l.cc)\n",
    "top/t.cc": '#include "mid/m.h"\n#include "base/b.h"\n',  # base comes through ql_mid
    "top/l.cc": "",
    "tests/x_test.cc": '#include "top/t.h"\n#include "tests/y.h"\n',
}

CASES = [
    # (what, files changed or added, expected status, text the fault names)
    ("the tree as it is", {}, 0, "clean"),
    ("a lower layer includes a higher one", {"base/b.cc": '#include "mid/m.h"\n'}, 1,
     "base/b.cc: includes \"mid/m.h\" from 'mid', a higher layer than 'base'"),
    ("a header of a lower layer includes a higher one", {"base/b.h": '#include "top/t.h"\n'}, 1,
     "base/b.h: includes \"top/t.h\" from 'top'"),
    ("a program includes a folder it does not link", {"top/l.cc": '#include "mid/m.h"\n'}, 1,
     "top/l.cc: includes \"mid/m.h\" but its target (lone) does not link 'mid'"),
    ("a folder outside QL_LAYERS", {"web2/w.cc": '#include "base/b.h"\n'}, 1,
     "web2/w.cc: unknown folder 'web2'"),
    ("an include of a folder outside QL_LAYERS", {"mid/m.cc": '#include "config/c.h"\n'}, 1,
     "mid/m.cc: includes \"config/c.h\" from unknown folder 'config'"),
    ("a new layer added to QL_LAYERS", {
        "CMakeLists.txt": "set(QL_LAYERS base mid cfg top)\n",
        "cfg/CMakeLists.txt": "add_library(ql_cfg c.cc)\n",
        "cfg/c.cc": "",
    }, 0, "layers base < mid < cfg < top"),
]


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)) or root, exist_ok=True)
            with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                f.write(text)
        subprocess.run(["git", "init", "-q", root], check=True)
        subprocess.run(["git", "-C", root, "add", "-A"], check=True)
        r = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        return r.returncode, r.stderr


def main():
    failed = 0
    for what, change, status, text in CASES:
        files = dict(TREE)
        files.update(change)
        got, said = run(files)
        if got != status or text not in said:
            failed += 1
            print(f"FAIL {what}: status {got} (want {status}), output:\n{said}", file=sys.stderr)
    print(f"check_layers_test: {len(CASES) - failed} of {len(CASES)} cases pass", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
