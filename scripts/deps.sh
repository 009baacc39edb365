#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and runs with.
# Idempotent: packages already present are left as they are.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build pkg-config
  libzmq3-dev libczmq-dev libsqlite3-dev libhiredis-dev libmariadb-dev
  libcurl4-openssl-dev libssl-dev libgmp-dev zlib1g-dev nlohmann-json3-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  redis-server mariadb-server mariadb-client openssl python3 curl
  strace
)

# Fuzz targets (scripts/fuzz.sh) and the lock check
# (scripts/check-thread-safety.sh): clang with the libFuzzer and sanitizer
# runtimes, and llvm-symbolizer for their reports. libstdc++ 12 needs
# clang 15 or later.
PKGS+=(clang-19 libclang-rt-19-dev llvm-19)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  echo "deps: installing ${missing[*]}"
  $SUDO apt-get update -qq
  # Keep the packaged services from starting system-wide; scripts/services.sh
  # runs private instances on loopback.
  DEBIAN_FRONTEND=noninteractive RUNLEVEL=1 $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "deps: all packages present"
fi
