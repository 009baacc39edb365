#!/usr/bin/env bash
# Builds `server` and runs it in the foreground against private Redis and
# MariaDB instances on 127.0.0.1, in the working directory run/<coin>/
# (created with example server.conf and db.conf when missing).
#
#   bash scripts/run-local.sh          # coin "nexa"
#   COIN=alph bash scripts/run-local.sh
#
# The server subscribes for jobs on tcp://127.0.0.1:15555 and publishes
# block candidates on tcp://127.0.0.1:15556; miners connect to
# 127.0.0.1:7777. Stop it with Ctrl-C.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
COIN=${COIN:-nexa}

bash scripts/deps.sh
bash scripts/services.sh start
# shellcheck disable=SC1091
source .run/env

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DPOOL_TESTS=OFF -DPOOL_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target server_bin

WD=$ROOT/run/$COIN
mkdir -p "$WD"
if [[ ! -f "$WD/server.conf" ]]; then
  sed -e "s/\"coin\": \"nexa\"/\"coin\": \"$COIN\"/" \
      -e "s/127.0.0.1:16379/$POOL_REDIS_ADDR/" configs/server.conf.example >"$WD/server.conf"
fi
if [[ ! -f "$WD/db.conf" ]]; then
  sed -e "s/\"port\": 13306/\"port\": $POOL_MYSQL_PORT/" \
      -e "s/\"password\": \"pool-local-pw\"/\"password\": \"$POOL_MYSQL_PASSWORD\"/" \
      configs/db.conf.example >"$WD/db.conf"
  chmod 600 "$WD/db.conf"
fi

cd "$WD"
echo "run-local: starting server for $COIN in $WD"
exec "$ROOT/build/release/cmd/server/server"
