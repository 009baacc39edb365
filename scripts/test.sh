#!/usr/bin/env bash
# Builds the project with AddressSanitizer + UndefinedBehaviorSanitizer and
# runs the whole suite against private Redis and MariaDB instances; then
# builds with ThreadSanitizer and runs the suites labelled "concurrency";
# then runs the fuzz targets for a short time. The declared package
# dependencies and the lock rules (clang's thread-safety analysis) are
# checked first, as they fail quickest.
# Sets up everything it needs on a fresh machine.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
JOBS=${POOL_JOBS:-$(nproc)}

bash scripts/deps.sh
bash scripts/services.sh start
# shellcheck disable=SC1091
source .run/env

# Declared package dependencies, then the lock rules (a syntax-only clang
# pass): both quick to fail.
python3 scripts/check-includes.py
bash scripts/check-thread-safety.sh

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# Sanitizer builds: optimised, with line tables only (full debug info
# roughly doubles the compile time and sanitizer reports need only lines).
SAN_FLAGS=(-DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS=-O2 -g1 -DNDEBUG")

cmake -S . -B build/asan -G Ninja "${SAN_FLAGS[@]}" \
  -DPOOL_SANITIZE=ON -DPOOL_WERROR=ON -DPOOL_BENCH=ON >/dev/null
cmake --build build/asan -j "$JOBS"
ctest --test-dir build/asan -j "$JOBS" --output-on-failure --timeout 600

if [[ "${POOL_SKIP_TSAN:-0}" != 1 ]]; then
  cmake -S . -B build/tsan -G Ninja "${SAN_FLAGS[@]}" \
    -DPOOL_TSAN=ON -DPOOL_WERROR=ON -DPOOL_BENCH=OFF >/dev/null
  # Only the concurrency suites run under ThreadSanitizer: build just those.
  mapfile -t CONC < <(ninja -C build/tsan -t targets all | sed -n 's/^\([A-Za-z0-9_]*_concurrency_test\): .*/\1/p' | sort -u)
  cmake --build build/tsan -j "$JOBS" --target "${CONC[@]}"
  ctest --test-dir build/tsan -j "$JOBS" -L concurrency --output-on-failure --timeout 600 \
    --no-tests=ignore
fi

# Fuzz stage: the libFuzzer targets under fuzz/, built alone with clang in
# build/fuzz and run several at once, each up to 30 s and all within about
# two minutes of fuzzing whatever the number of cores. A crash, leak,
# sanitizer report or hang fails the run.
if [[ "${POOL_SKIP_FUZZ:-0}" != 1 ]]; then
  POOL_FUZZ_BUDGET=${POOL_FUZZ_BUDGET:-120} bash scripts/fuzz.sh "${POOL_FUZZ_SECONDS:-30}"
fi
