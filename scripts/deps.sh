#!/usr/bin/env bash
# Installs every Debian package that building, testing and running velk need.
# Idempotent: it asks apt only for what is missing, and runs `apt-get update` only then.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ ccache pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libsqlite3-dev libcurl4-openssl-dev libarchive-dev libfmt-dev
  # libcrypto's headers: the HMAC of the agents' session tokens
  libssl-dev
  libgtest-dev libgmock-dev
  # tests and tools the daemon runs
  python3 python3-pytest python3-pytest-xdist python3-pytest-timeout python3-websocket
  python3-websockets python3-requests sqlite3 git
  # openssl makes the test certificates (fake GitLab, Engine TLS); a private Docker Engine for
  # the container tests, busybox for their FROM-scratch images
  openssl docker.io busybox-static
  # velk-agent's layer points its programs at its own loader; the tests' Debian base image
  patchelf debootstrap
  # the README's container command (deploy/compose.yaml)
  docker-compose
  # a real browser for the web UI tests (Playwright downloads none)
  chromium
  # the daemon's image takes this machine's CA bundle; its test reads the compose file
  ca-certificates python3-yaml
  # libFuzzer's runtime, for `make fuzz`
  libclang-rt-14-dev
)
# Node and npm build and test the web UI. Debian's (Node 18) serve; a node already on PATH,
# from wherever it came, is used as it is and brings its own npm.
if ! command -v node >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi
if [[ -n "${VELK_DEPS_EXTRA:-}" ]]; then
  read -r -a extra <<<"$VELK_DEPS_EXTRA"
  packages+=("${extra[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
echo "deps: installing ${missing[*]}" >&2
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
