#!/usr/bin/env bash
# Private Redis and MariaDB instances on 127.0.0.1 for tests and local runs.
#
#   scripts/services.sh start   # start both (idempotent), write .run/env
#   scripts/services.sh stop    # stop both
#   scripts/services.sh env     # print the environment the tests read
#
# Ports and credentials can be overridden through the POOL_* variables below.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
RUN=${POOL_RUN_DIR:-$ROOT/.run}
REDIS_PORT=${POOL_REDIS_PORT:-16379}
MYSQL_PORT=${POOL_MYSQL_PORT:-13306}
MYSQL_USER=${POOL_MYSQL_USER:-pool}
MYSQL_PASSWORD=${POOL_MYSQL_PASSWORD:-pool-local-pw}
DB_POOL=${POOL_MYSQL_DB_POOL:-pool}
DB_SHARES=${POOL_MYSQL_DB_SHARES:-shares}

MYSQL_DATA=$RUN/mysql
MYSQL_SOCK=$RUN/mysqld.sock
MYSQL_PID=$RUN/mysqld.pid
REDIS_DIR=$RUN/redis
REDIS_PID=$RUN/redis.pid

write_env() {
  cat > "$RUN/env" <<ENV
export POOL_REDIS_ADDR=127.0.0.1:$REDIS_PORT
export POOL_REDIS_HOST=127.0.0.1
export POOL_REDIS_PORT=$REDIS_PORT
export POOL_MYSQL_HOST=127.0.0.1
export POOL_MYSQL_PORT=$MYSQL_PORT
export POOL_MYSQL_USER=$MYSQL_USER
export POOL_MYSQL_PASSWORD=$MYSQL_PASSWORD
export POOL_MYSQL_DB_POOL=$DB_POOL
export POOL_MYSQL_DB_SHARES=$DB_SHARES
export POOL_MYSQL_SOCKET=$MYSQL_SOCK
export POOL_MYSQLD_PID_FILE=$MYSQL_PID
export POOL_SERVICES_SCRIPT=$ROOT/scripts/services.sh
ENV
}

alive() { [[ -f "$1" ]] && kill -0 "$(cat "$1")" 2>/dev/null; }

wait_for() {  # wait_for <what> <command...>
  local what=$1; shift
  for _ in $(seq 1 300); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "services: $what did not come up" >&2
  return 1
}

start_redis() {
  mkdir -p "$REDIS_DIR"
  if alive "$REDIS_PID"; then return 0; fi
  redis-server --bind 127.0.0.1 --port "$REDIS_PORT" --protected-mode yes \
    --dir "$REDIS_DIR" --save "" --appendonly no --daemonize yes \
    --pidfile "$REDIS_PID" --logfile "$REDIS_DIR/redis.log"
  wait_for redis redis-cli -h 127.0.0.1 -p "$REDIS_PORT" ping
}

mysqld_args() {
  echo --no-defaults --datadir="$MYSQL_DATA" --tmpdir="$RUN/tmp" --socket="$MYSQL_SOCK" \
    --pid-file="$MYSQL_PID" --port="$MYSQL_PORT" --bind-address=127.0.0.1 \
    --user="$(id -un)" --skip-name-resolve --log-error="$RUN/mysqld.err" \
    --innodb-buffer-pool-size=128M --innodb-log-file-size=48M \
    --innodb-flush-log-at-trx-commit=2 --max-connections=500 \
    --character-set-server=utf8mb4
}

start_mysql() {
  mkdir -p "$RUN" "$RUN/tmp"
  if alive "$MYSQL_PID"; then return 0; fi
  local fresh=0
  if [[ ! -d "$MYSQL_DATA/mysql" ]]; then
    fresh=1
    mkdir -p "$MYSQL_DATA" "$RUN/tmp"
    mariadb-install-db --no-defaults --datadir="$MYSQL_DATA" --tmpdir="$RUN/tmp" --user="$(id -un)" \
      --auth-root-authentication-method=socket --skip-test-db >"$RUN/install-db.log" 2>&1
  fi
  # shellcheck disable=SC2046
  nohup mariadbd $(mysqld_args) >/dev/null 2>&1 &
  wait_for mariadb mariadb-admin --no-defaults --socket="$MYSQL_SOCK" -uroot ping
  if ((fresh)); then
    mariadb --no-defaults --socket="$MYSQL_SOCK" -uroot <<SQL
CREATE USER IF NOT EXISTS '$MYSQL_USER'@'127.0.0.1' IDENTIFIED BY '$MYSQL_PASSWORD';
CREATE USER IF NOT EXISTS '$MYSQL_USER'@'localhost' IDENTIFIED BY '$MYSQL_PASSWORD';
GRANT ALL PRIVILEGES ON *.* TO '$MYSQL_USER'@'127.0.0.1';
GRANT ALL PRIVILEGES ON *.* TO '$MYSQL_USER'@'localhost';
CREATE DATABASE IF NOT EXISTS \`$DB_POOL\`;
CREATE DATABASE IF NOT EXISTS \`$DB_SHARES\`;
FLUSH PRIVILEGES;
SQL
  fi
  wait_for "mariadb over tcp" mariadb-admin --no-defaults -h127.0.0.1 -P"$MYSQL_PORT" \
    -u"$MYSQL_USER" -p"$MYSQL_PASSWORD" ping
}

stop_one() {  # stop_one <pidfile>
  local pidfile=$1
  if alive "$pidfile"; then
    local pid; pid=$(cat "$pidfile")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
}

case "${1:-}" in
  start)
    mkdir -p "$RUN"
    start_redis
    start_mysql
    write_env
    echo "services: redis 127.0.0.1:$REDIS_PORT, mariadb 127.0.0.1:$MYSQL_PORT (env in $RUN/env)"
    ;;
  start-mysql)  # used by tests that stop the database and bring it back
    start_mysql
    ;;
  stop-mysql)
    stop_one "$MYSQL_PID"
    ;;
  stop)
    stop_one "$REDIS_PID"
    stop_one "$MYSQL_PID"
    echo "services: stopped"
    ;;
  env)
    mkdir -p "$RUN"; write_env; cat "$RUN/env"
    ;;
  *)
    echo "usage: $0 start|stop|env" >&2
    exit 2
    ;;
esac
