#!/usr/bin/env bash
# Installs what is missing, builds velkd and runs it on local defaults that need no root: the
# database and checkouts under ./data, a token from VELK_TOKEN or one made once and kept in
# ./data/token.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELK_TESTS=OFF >/dev/null
ninja -C build/release velkd

data=${VELK_DATA:-$PWD/data}
mkdir -p "$data"
if [[ -z "${VELK_TOKEN:-}" ]]; then
  if [[ ! -s "$data/token" ]]; then
    (umask 077 && head -c 24 /dev/urandom | base64 | tr -d '/+=' >"$data/token")
  fi
  VELK_TOKEN=$(<"$data/token")
  export VELK_TOKEN
fi
addr=${VELK_ADDR:-127.0.0.1:8686}
export VELK_DB=${VELK_DB:-$data/velk.db}
export VELK_REPO_DIR=${VELK_REPO_DIR:-$data/repos}

echo "velk: open http://${addr/#:/localhost:}/?token=$VELK_TOKEN"
exec build/release/daemon/main/velkd -addr "$addr" -db "$VELK_DB" -webdist "${VELK_WEBDIST:-}"
