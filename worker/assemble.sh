#!/usr/bin/env bash
# Lays out the worker image's build context in OUTDIR, from what the build makes here and nothing
# downloaded:
#   OUTDIR/docker/worker.Dockerfile   the Dockerfile: velk-agent's layer on a base
#   OUTDIR/layer/                     velk-agent's layer, copied to /opt/velk (worker/layer.sh)
#   OUTDIR/base/                      the default base's files: busybox and a minimal /etc
# The daemon's defaults fit this layout: VELK_WORKER_DOCKERFILE=/app/build/docker/worker.Dockerfile
# with the context two levels up, /app/build.
#
# usage: worker/assemble.sh OUTDIR [VELK_AGENT_BINARY]
# Without a binary, a release build of velk-agent is made in build/release. VELK_BUSYBOX names
# the busybox to use (default /bin/busybox, which must be the static one of busybox-static);
# VELK_CA_BUNDLE the CA bundle the layer carries.
#
# The context holds regular files and directories only, whoever archives it (the docker CLI or
# the daemon): the busybox applet links are made by the Dockerfile.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: worker/assemble.sh OUTDIR [VELK_AGENT_BINARY]}
agent=${2:-}
busybox=${VELK_BUSYBOX:-/bin/busybox}

die() {
  echo "assemble: $*" >&2
  exit 1
}

if [[ -z "$agent" ]]; then
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVELK_TESTS=OFF >/dev/null
  ninja -C "$root/build/release" velk-agent
  agent=$root/build/release/agent/velk-agent
fi
[[ -x "$busybox" ]] || die "no busybox at $busybox (Debian package busybox-static)"
# ldd fails on a static program; a dynamic busybox would need libraries the base lacks.
if ldd "$busybox" >/dev/null 2>&1; then
  die "$busybox is linked dynamically; install busybox-static"
fi

rm -rf "$out"
mkdir -p "$out/docker" "$out/base/bin" "$out/base/etc"
bash "$root/worker/layer.sh" "$out/layer" "$agent"

install -m 0755 "$busybox" "$out/base/bin/busybox"
cat >"$out/base/etc/passwd" <<'PASSWD'
root:x:0:0:root:/root:/bin/sh
nobody:x:65534:65534:nobody:/nonexistent:/bin/false
PASSWD
cat >"$out/base/etc/group" <<'GROUP'
root:x:0:
nogroup:x:65534:
GROUP
# Read by the layer's C library: host names from /etc/hosts first, then DNS.
cat >"$out/base/etc/nsswitch.conf" <<'NSS'
passwd: files
group:  files
hosts:  files dns
NSS
chmod 0644 "$out/base/etc/passwd" "$out/base/etc/group" "$out/base/etc/nsswitch.conf"

install -m 0644 "$root/worker/worker.Dockerfile" "$out/docker/worker.Dockerfile"

links=$(find "$out" -type l)
[[ -z "$links" ]] || die "the context holds symbolic links: $links"
echo "assemble: worker image context in $out"
