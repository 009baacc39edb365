#!/usr/bin/env python3
"""Runs scripts/check-includes.py on a small tree of three packages and a
benchmark folder: clean as written, and failing with the expected message
for each fault put into it. Exits 1 when a case goes otherwise."""
import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-includes.py")

# a: its header exposes GMP, its source uses zlib. b builds on a. c stands
# alone. x is a folder of no package. bench/ holds one program.
TREE = {
    "CMakeLists.txt": "set(POOL_DIRS\n  internal/a\n  internal/b\n  internal/c)\n",
    "internal/a/CMakeLists.txt": "pool_package(a\n  PUBLIC PkgConfig::GMP\n  PRIVATE ZLIB::ZLIB)\n",
    "internal/a/a.h": "#include <gmp.h>\n",
    "internal/a/a.cpp": '#include "internal/a/a.h"\n#include <zlib.h>\n',
    "internal/b/CMakeLists.txt": "pool_package(b\n  PUBLIC a\n  TEST_DEPS c)\n",
    "internal/b/b.h": '#include "internal/a/a.h"\n',
    "internal/b/b.cpp": '#include "internal/b/b.h"\n#include <string>\n',
    "internal/b/b_test.cpp": '#include "internal/b/b.h"\n#include "internal/c/c.h"\n',
    "internal/c/CMakeLists.txt": "pool_package(c)\n",
    "internal/c/c.h": "int c();\n",
    "internal/c/c.cpp": '#include "internal/c/c.h"\n',
    "internal/x/x.h": "int x();\n",
    "bench/CMakeLists.txt": "pool_bench(b_bench DEPS b)\n",
    "bench/b_bench.cpp": '#include "internal/b/b.h"\n',
}

# (what goes wrong, files changed (None removes one), text the report must hold)
CASES = [
    ("package not declared", {"internal/b/b.cpp": '#include "internal/c/c.h"\n'},
     "internal/b/b.cpp: includes internal/c/c.h, but b does not declare c"),
    ("library not declared", {"internal/b/b.cpp": "#include <hiredis/hiredis.h>\n"},
     "does not declare PkgConfig::HIREDIS"),
    ("a PRIVATE library in a public header",
     {"internal/a/a.h": "#include <gmp.h>\n#include <zlib.h>\n"},
     "internal/a/a.h: a public header of a, includes <zlib.h>, so ZLIB::ZLIB must be PUBLIC"),
    ("PUBLIC that no header needs",
     {"internal/a/CMakeLists.txt": "pool_package(a\n  PUBLIC PkgConfig::GMP ZLIB::ZLIB)\n"},
     "ZLIB::ZLIB is PUBLIC, but no public header of a includes it: make it PRIVATE"),
    ("declared and unused",
     {"internal/a/CMakeLists.txt":
      "pool_package(a\n  PUBLIC PkgConfig::GMP\n  PRIVATE ZLIB::ZLIB PkgConfig::CURL)\n"},
     "a declares PkgConfig::CURL, but none of its files includes it"),
    ("test dependency unused", {"internal/b/b_test.cpp": '#include "internal/b/b.h"\n'},
     "TEST_DEPS of b name c, but no test includes it"),
    ("test dependency missing",
     {"internal/b/b_test.cpp": '#include "internal/b/b.h"\n#include "internal/c/c.h"\n'
                               "#include <zlib.h>\n"},
     "includes <zlib.h>, but b does not declare ZLIB::ZLIB in TEST_DEPS"),
    ("a package folder that is gone", {"internal/c/CMakeLists.txt": None},
     "internal/c: package folder without a CMakeLists.txt"),
    ("a folder that is no package", {"internal/b/b.cpp": '#include "internal/x/x.h"\n'},
     "includes internal/x/x.h, but internal/x is no package"),
    ("a header that does not exist", {"internal/b/b.cpp": '#include "internal/a/gone.h"\n'},
     "includes internal/a/gone.h, which does not exist"),
    ("DEPS instead of PUBLIC and PRIVATE", {"internal/b/CMakeLists.txt": "pool_package(b\n  DEPS a)\n"},
     "pool_package(b) has DEPS"),
    ("a dependency of no known name",
     {"internal/b/CMakeLists.txt": "pool_package(b\n  PUBLIC a Bogus::Lib\n  TEST_DEPS c)\n"},
     "declares Bogus::Lib, which is no package and no known library"),
    ("a program's package not declared",
     {"bench/b_bench.cpp": '#include "internal/b/b.h"\n#include "internal/c/c.h"\n'},
     "bench/b_bench.cpp: includes internal/c/c.h, but its target does not declare c"),
    ("a program's dependency unused", {"bench/CMakeLists.txt": "pool_bench(b_bench DEPS b c)\n"},
     "bench: b_bench declares c, but none of its files includes it"),
]


def write_tree(root, changes):
    files = dict(TREE)
    files.update(changes)
    for path, text in files.items():
        if text is None:
            continue
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)


def run(changes):
    with tempfile.TemporaryDirectory() as root:
        write_tree(root, changes)
        r = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        return r.returncode, r.stdout + r.stderr


def main():
    failed = 0
    rc, out = run({})
    if rc != 0:
        print(f"clean tree: exit {rc}\n{out}")
        failed += 1
    for name, changes, want in CASES:
        rc, out = run(changes)
        if rc != 1 or want not in out:
            print(f"{name}: exit {rc}, wanted 1 and {want!r}; got:\n{out}")
            failed += 1
    print(f"check_includes_test: {'FAILED' if failed else 'ok'}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
