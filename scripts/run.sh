#!/usr/bin/env bash
# Installs what is missing, builds velkd, the web UI and the worker image's context, and runs the
# daemon on local defaults that need no root: the database and checkouts under ./data, a token
# from VELK_TOKEN or one made once and kept in ./data/token. Spawned agents run on the local
# Docker Engine with host networking and connect back to 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELK_TESTS=OFF >/dev/null
ninja -C build/release velkd velk-agent
(cd web && npm ci --no-audit --no-fund --loglevel=error && npm run --silent build) >/dev/null
# The daemon builds velk-worker:latest from this context itself when the image is missing.
bash worker/assemble.sh build/worker build/release/agent/velk-agent >/dev/null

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
port=${addr##*:}
export VELK_DB=${VELK_DB:-$data/velk.db}
export VELK_REPO_DIR=${VELK_REPO_DIR:-$data/repos}
export VELK_WORKER_DOCKERFILE=${VELK_WORKER_DOCKERFILE:-$PWD/build/worker/docker/worker.Dockerfile}
export VELK_CONTAINER_NETWORK=${VELK_CONTAINER_NETWORK:-host}
export VELK_CONTAINER_VELK_URL=${VELK_CONTAINER_VELK_URL:-ws://127.0.0.1:${port:-8686}/agent/ws}

host=${addr%:*}
echo "velk: open http://${host:-localhost}:${port}/?token=$VELK_TOKEN"
exec build/release/daemon/main/velkd -addr "$addr" -db "$VELK_DB" \
  -webdist "${VELK_WEBDIST:-$PWD/web/dist}"
