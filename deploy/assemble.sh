#!/usr/bin/env bash
# Lays out the build context of the daemon's image, velk:latest, in OUTDIR, from what this
# machine has and nothing downloaded:
#   OUTDIR/Dockerfile         deploy/Dockerfile (FROM scratch)
#   OUTDIR/rootfs/            the image's files: velkd; git with its HTTP(S) helper and templates;
#                             the shared libraries all of them load (found with ldd) and the
#                             name-service modules; the CA certificates; a minimal /etc; the web
#                             UI at /app/web-dist; the worker image's context at /app/build, with
#                             velk-agent's layer (worker/assemble.sh)
#   OUTDIR/home/, OUTDIR/data/ empty directories the Dockerfile gives to the velk user
#
# usage: deploy/assemble.sh OUTDIR [VELKD_BINARY [VELK_AGENT_BINARY]]
# Without binaries, a release build of velkd and velk-agent is made in build/release.
# VELK_WEBDIST names a built web UI to take as it is; without it the UI in web/ is built (npm ci
# first when web/node_modules is missing or older than the lock file).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: deploy/assemble.sh OUTDIR [VELKD_BINARY [VELK_AGENT_BINARY]]}
velkd=${2:-}
agent=${3:-}
webdist=${VELK_WEBDIST:-}

die() {
  echo "assemble: $*" >&2
  exit 1
}
# shellcheck source=worker/libraries.sh
source "$root/worker/libraries.sh"

if [[ -z "$velkd" || -z "$agent" ]]; then
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVELK_TESTS=OFF >/dev/null
  ninja -C "$root/build/release" velkd velk-agent
  velkd=${velkd:-$root/build/release/daemon/main/velkd}
  agent=${agent:-$root/build/release/agent/velk-agent}
fi
[[ -x "$velkd" ]] || die "no velkd at $velkd"
[[ -x "$agent" ]] || die "no velk-agent at $agent"

git=$(command -v git) || die "git is not installed"
git=$(readlink -f "$git")
gitcore=$("$git" --exec-path)
[[ -x "$gitcore/git-remote-http" ]] || die "no $gitcore/git-remote-http"
templates=/usr/share/git-core/templates
certs=/etc/ssl/certs
[[ -s "$certs/ca-certificates.crt" ]] || die "no $certs/ca-certificates.crt (Debian package ca-certificates)"

if [[ -z "$webdist" ]]; then
  (
    cd "$root/web"
    # npm writes this file on every install; older than the lock file means stale modules.
    if [[ ! -e node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
      npm ci --prefer-offline --no-audit --no-fund
    fi
    npm run build
  ) >&2
  webdist=$root/web/dist
fi
[[ -f "$webdist/index.html" ]] || die "no web UI at $webdist (index.html missing)"

rm -rf "$out"
mkdir -p "$out/rootfs/usr/local/bin" "$out/rootfs/usr/bin" "$out/rootfs$gitcore" \
  "$out/rootfs/etc/ssl" "$out/rootfs/usr/lib/ssl" "$out/rootfs/tmp" "$out/rootfs/app" \
  "$out/home" "$out/data"
chmod 1777 "$out/rootfs/tmp"

install -m 0755 "$velkd" "$out/rootfs/usr/local/bin/velkd"
install -m 0755 "$git" "$out/rootfs/usr/bin/git"
# git runs its built-in commands (fetch-pack, index-pack, merge) as "git" from its exec path,
# and the https helper is the http one under a second name.
ln -s /usr/bin/git "$out/rootfs$gitcore/git"
install -m 0755 "$gitcore/git-remote-http" "$out/rootfs$gitcore/git-remote-http"
ln -s git-remote-http "$out/rootfs$gitcore/git-remote-https"
if [[ -d "$templates" ]]; then
  mkdir -p "$out/rootfs$(dirname "$templates")"
  cp -rL "$templates" "$out/rootfs$templates"
fi

found=$(library_closure "$velkd" "$git" "$gitcore/git-remote-http")
mapfile -t libs <<<"$found"
declare -A copied=()
for lib in "${libs[@]}"; do
  [[ -n "${copied[$lib]:-}" ]] && continue
  copied[$lib]=1
  mkdir -p "$out/rootfs$(dirname "$lib")"
  # -L: the file itself, under the name the loader looks for.
  cp -L "$lib" "$out/rootfs$lib"
  chmod 0755 "$out/rootfs$lib"
done

# The bundle libcurl and GnuTLS read, and the hashed directory OpenSSL looks certificates up in;
# its entries point into /usr/share/ca-certificates, so they are copied as files.
cp -rL "$certs" "$out/rootfs/etc/ssl/certs"
ln -s /etc/ssl/certs "$out/rootfs/usr/lib/ssl/certs"
ln -s /etc/ssl/certs/ca-certificates.crt "$out/rootfs/usr/lib/ssl/cert.pem"
if [[ -f /etc/ssl/openssl.cnf ]]; then
  install -m 0644 /etc/ssl/openssl.cnf "$out/rootfs/etc/ssl/openssl.cnf"
  ln -s /etc/ssl/openssl.cnf "$out/rootfs/usr/lib/ssl/openssl.cnf"
fi

# /etc/hosts and /etc/resolv.conf are the Engine's to write.
cat >"$out/rootfs/etc/passwd" <<'PASSWD'
root:x:0:0:root:/root:/sbin/nologin
velk:x:10001:10001:velk:/home/velk:/sbin/nologin
nobody:x:65534:65534:nobody:/nonexistent:/sbin/nologin
PASSWD
cat >"$out/rootfs/etc/group" <<'GROUP'
root:x:0:
velk:x:10001:
nogroup:x:65534:
GROUP
cat >"$out/rootfs/etc/nsswitch.conf" <<'NSS'
passwd: files
group:  files
hosts:  files dns
NSS
chmod 0644 "$out/rootfs/etc/passwd" "$out/rootfs/etc/group" "$out/rootfs/etc/nsswitch.conf"

mkdir -p "$out/rootfs/app/web-dist"
cp -r "$webdist/." "$out/rootfs/app/web-dist/"
# The context the daemon sends when it builds velk-worker:latest itself: its defaults are
# /app/build/docker/worker.Dockerfile with /app/build as the context.
bash "$root/worker/assemble.sh" "$out/rootfs/app/build" "$agent" >&2

install -m 0644 "$root/deploy/Dockerfile" "$out/Dockerfile"
echo "assemble: velk image context in $out (${#copied[@]} libraries)"
