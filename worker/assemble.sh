#!/usr/bin/env bash
# Lays out the worker image's build context in OUTDIR, from what the build makes here and nothing
# downloaded:
#   OUTDIR/docker/worker.Dockerfile   the Dockerfile (FROM scratch)
#   OUTDIR/rootfs/                    the image's files: busybox, velk-agent, the shared libraries
#                                     velk-agent loads (found with ldd), the name-service modules,
#                                     the CA certificates (HTTPS to hosted models), and a minimal
#                                     /etc
# The daemon's defaults fit this layout: VELK_WORKER_DOCKERFILE=/app/build/docker/worker.Dockerfile
# with the context two levels up, /app/build.
#
# usage: worker/assemble.sh OUTDIR [VELK_AGENT_BINARY]
# Without a binary, a release build of velk-agent is made in build/release. VELK_BUSYBOX names
# the busybox to use (default /bin/busybox, which must be the static one of busybox-static).
#
# The context holds regular files and directories only, whoever archives it (the docker CLI or
# the daemon): the libraries are copied under the names the loader asks for, and the busybox
# applet links are made by the Dockerfile.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: worker/assemble.sh OUTDIR [VELK_AGENT_BINARY]}
agent=${2:-}
busybox=${VELK_BUSYBOX:-/bin/busybox}
# Debian's bundle (package ca-certificates), where libcurl looks for it.
cacerts=${VELK_CA_BUNDLE:-/etc/ssl/certs/ca-certificates.crt}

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
[[ -x "$agent" ]] || die "no velk-agent at $agent"
[[ -x "$busybox" ]] || die "no busybox at $busybox (Debian package busybox-static)"
# ldd fails on a static program; a dynamic busybox would need libraries this image lacks.
if ldd "$busybox" >/dev/null 2>&1; then
  die "$busybox is linked dynamically; install busybox-static"
fi

# The libraries a program loads, as absolute paths, the dynamic loader included.
libraries_of() {
  local out
  out=$(ldd "$1") || die "ldd $1 failed"
  if grep -q 'not found' <<<"$out"; then
    die "$1 needs libraries that are not installed: $(grep 'not found' <<<"$out" | tr -s ' \t' ' ')"
  fi
  awk '$2 == "=>" && $3 ~ /^\// { print $3; next } $1 ~ /^\// { print $1 }' <<<"$out"
}

rm -rf "$out"
mkdir -p "$out/docker" "$out/rootfs/bin" "$out/rootfs/usr/local/bin" "$out/rootfs/etc"
install -m 0755 "$busybox" "$out/rootfs/bin/busybox"
install -m 0755 "$agent" "$out/rootfs/usr/local/bin/velk-agent"

mapfile -t libs < <(libraries_of "$agent")
libc=$(printf '%s\n' "${libs[@]}" | grep -m1 '/libc\.so\.' || true)
[[ -n "$libc" ]] || die "velk-agent does not load libc: is it linked statically?"
libdir=$(dirname "$libc")
# Loaded at run time by getaddrinfo, so ldd cannot see them: host names resolve through them.
for module in libnss_files.so.2 libnss_dns.so.2 libresolv.so.2; do
  [[ -e "$libdir/$module" ]] || die "no $libdir/$module"
  libs+=("$libdir/$module")
  mapfile -t -O "${#libs[@]}" libs < <(libraries_of "$libdir/$module")
done

declare -A copied=()
for lib in "${libs[@]}"; do
  [[ -n "${copied[$lib]:-}" ]] && continue
  copied[$lib]=1
  mkdir -p "$out/rootfs$(dirname "$lib")"
  # -L: the file itself, under the name the loader looks for, never a link.
  cp -L "$lib" "$out/rootfs$lib"
  chmod 0755 "$out/rootfs$lib"
done

cat >"$out/rootfs/etc/passwd" <<'PASSWD'
root:x:0:0:root:/root:/bin/sh
nobody:x:65534:65534:nobody:/nonexistent:/bin/false
PASSWD
cat >"$out/rootfs/etc/group" <<'GROUP'
root:x:0:
nogroup:x:65534:
GROUP
cat >"$out/rootfs/etc/nsswitch.conf" <<'NSS'
passwd: files
group:  files
hosts:  files dns
NSS
chmod 0644 "$out/rootfs/etc/passwd" "$out/rootfs/etc/group" "$out/rootfs/etc/nsswitch.conf"
[[ -r "$cacerts" ]] || die "no CA bundle at $cacerts (Debian package ca-certificates)"
mkdir -p "$out/rootfs/etc/ssl/certs"
install -m 0644 "$cacerts" "$out/rootfs/etc/ssl/certs/ca-certificates.crt"

install -m 0644 "$root/worker/worker.Dockerfile" "$out/docker/worker.Dockerfile"

links=$(find "$out" -type l)
[[ -z "$links" ]] || die "the context holds symbolic links: $links"
echo "assemble: worker image context in $out (${#copied[@]} libraries)"
