#!/usr/bin/env bash
# Checks the lock rules of every library, program, benchmark and fuzz
# target with clang's thread-safety analysis: each source file is compiled
# with -fsyntax-only
# (no code generation, so it is quick) and -Wthread-safety -Werror, with
# the project's own warning flags. A guarded field touched without its
# lock, a function called without a lock it requires or with one it
# excludes, or a lock left held fails the check.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
JOBS=${POOL_JOBS:-$(nproc)}
CXX=${POOL_CLANGXX:-clang++-19}
CC=${POOL_CLANG:-clang-19}
BUILD=${POOL_CLANG_BUILD:-build/clang}
FUZZ_BUILD=${POOL_CLANG_FUZZ_BUILD:-build/clang-fuzz}

if ! command -v "$CXX" >/dev/null; then
  echo "thread-safety: $CXX not found (scripts/deps.sh installs it)" >&2
  exit 1
fi

# Only the compile databases are needed. Tests are configured (the scale
# benchmark builds on their support library) but not checked: they poke
# at guarded fields on purpose. The fuzz targets need a build of their
# own, of which only fuzz/ is checked.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_C_COMPILER="$CC" \
  -DCMAKE_BUILD_TYPE=Debug -DPOOL_TESTS=ON -DPOOL_BENCH=ON -DPOOL_WERROR=ON >/dev/null
cmake -S . -B "$FUZZ_BUILD" -G Ninja -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_C_COMPILER="$CC" \
  -DCMAKE_BUILD_TYPE=Debug -DPOOL_FUZZ=ON -DPOOL_TESTS=OFF -DPOOL_BENCH=OFF -DPOOL_WERROR=ON \
  >/dev/null

python3 - "$ROOT" "$BUILD/compile_commands.json" "$FUZZ_BUILD/compile_commands.json" "$JOBS" <<'PY'
import json, os, shlex, subprocess, sys
from concurrent.futures import ThreadPoolExecutor

root, db_path, fuzz_db_path, jobs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])


def rel(e):
    return os.path.relpath(os.path.join(e["directory"], e["file"]), root)


def is_test(path):
    return path.startswith("tests/") or path.endswith("_test.cpp")


entries = [e for e in json.load(open(db_path))
           if e["file"].endswith(".cpp") and not is_test(rel(e))]
entries += [e for e in json.load(open(fuzz_db_path))
            if e["file"].endswith(".cpp") and rel(e).startswith("fuzz/")]

def check(e):
    args = shlex.split(e["command"])
    # Drop the output: -fsyntax-only writes nothing.
    if "-o" in args:
        i = args.index("-o")
        del args[i:i + 2]
    args += ["-fsyntax-only", "-Wthread-safety", "-Wthread-safety-beta", "-Werror", "-ferror-limit=0"]
    r = subprocess.run(args, cwd=e["directory"], capture_output=True, text=True)
    return e["file"], r.returncode, r.stdout + r.stderr

failed = 0
with ThreadPoolExecutor(max_workers=jobs) as pool:
    for f, rc, out in pool.map(check, entries):
        if rc != 0:
            failed += 1
            sys.stderr.write(out)
print(f"thread-safety: {len(entries)} files, {failed} failed")
sys.exit(1 if failed else 0)
PY
