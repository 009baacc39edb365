#!/usr/bin/env bash
# Scale benchmark: the real server with 1,000 and 10,000 idle authorized
# miners against bare floors in the same run (bench/scale_bench.cpp).
#
#   scripts/bench-scale.sh [scale_bench options, e.g. --reps=5 --coins=nexa]
#
# Builds a Release tree in build/rel, starts the private Redis and MariaDB
# (scripts/services.sh, POOL_* ports honoured) and runs the benchmark with a
# descriptor limit of 20,000 or more.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
BUILD=${POOL_BENCH_BUILD:-build/rel}

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPOOL_TESTS=ON -DPOOL_BENCH=ON >/dev/null
cmake --build "$BUILD" -j"${POOL_JOBS:-4}" --target scale_bench server_bin

bash scripts/services.sh start
# shellcheck disable=SC1091
source .run/env

want=20000
if [[ $(ulimit -Hn) != unlimited && $(ulimit -Hn) -lt $want ]]; then
  echo "bench-scale: the hard descriptor limit $(ulimit -Hn) is below $want" >&2
  exit 1
fi
ulimit -n "$(ulimit -Hn)"
exec "$BUILD/bench/scale_bench" "$@"
