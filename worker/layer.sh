#!/usr/bin/env bash
# Lays out velk-agent's layer in OUTDIR: the tree that, copied to /opt/velk in an image of any
# Linux base (glibc of any version, musl, a bare busybox), runs velk-agent there using nothing of
# the base but the kernel and /bin/sh (and bash where the base has one) for the commands it runs.
#
#   OUTDIR/bin/velk-agent                  the agent
#   OUTDIR/lib/                            the dynamic loader and every library the programs
#                                          load, the name-service modules included
#   OUTDIR/libexec/git-core/               git and its HTTP(S) helper, for velk-agent's own git
#                                          commands (velk-agent sets the exec path; nothing here
#                                          goes on the base's PATH, so a base's own git stays)
#   OUTDIR/share/git-core/templates/       git's templates for new repositories
#   OUTDIR/etc/ssl/certs/ca-certificates.crt  the CA bundle for HTTPS (model servers, git)
#
# The programs are copies whose loader (PT_INTERP) and library path (DT_RPATH, which a base's
# LD_LIBRARY_PATH cannot override) name /opt/velk/lib, so the layer works at /opt/velk only and
# needs no variable in the environment, and the programs the agent starts see the base unchanged.
# Built from this machine's files and nothing downloaded. The tree holds regular files and
# directories only, whoever archives it.
#
# usage: worker/layer.sh OUTDIR VELK_AGENT_BINARY
# VELK_CA_BUNDLE names the CA bundle to carry (default Debian's, of package ca-certificates).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: worker/layer.sh OUTDIR VELK_AGENT_BINARY}
agent=${2:?usage: worker/layer.sh OUTDIR VELK_AGENT_BINARY}
# Where the layer lives in an image: the programs' loader path names it.
prefix=/opt/velk
cacerts=${VELK_CA_BUNDLE:-/etc/ssl/certs/ca-certificates.crt}
templates=/usr/share/git-core/templates

die() {
  echo "layer: $*" >&2
  exit 1
}
# shellcheck source=worker/libraries.sh
source "$root/worker/libraries.sh"

[[ -x "$agent" ]] || die "no velk-agent at $agent"
command -v patchelf >/dev/null || die "patchelf is not installed (Debian package patchelf)"
git=$(command -v git) || die "git is not installed"
git=$(readlink -f "$git")
gitcore=$("$git" --exec-path)
[[ -x "$gitcore/git-remote-http" ]] || die "no $gitcore/git-remote-http"
[[ -r "$cacerts" ]] || die "no CA bundle at $cacerts (Debian package ca-certificates)"
programs=("$agent" "$git" "$gitcore/git-remote-http")

interp=$(patchelf --print-interpreter "$agent") || die "$agent has no dynamic loader: is it static?"
for program in "${programs[@]}"; do
  [[ $(patchelf --print-interpreter "$program") == "$interp" ]] ||
    die "$program uses another dynamic loader than $agent ($interp)"
done
loader=$prefix/lib/$(basename "$interp")

rm -rf "$out"
mkdir -p "$out/bin" "$out/lib" "$out/libexec/git-core" "$out/share/git-core" "$out/etc/ssl/certs"

found=$(library_closure "${programs[@]}")
mapfile -t libs <<<"$found"
declare -A origin=()
for lib in "${libs[@]}"; do
  name=$(basename "$lib")
  if [[ -n "${origin[$name]:-}" ]]; then
    [[ $(readlink -f "${origin[$name]}") == $(readlink -f "$lib") ]] ||
      die "two libraries named $name: ${origin[$name]} and $lib"
    continue
  fi
  origin[$name]=$lib
  # -L: the file itself, under the name the loader looks for, never a link.
  cp -L "$lib" "$out/lib/$name"
  chmod 0755 "$out/lib/$name"
  # A library with a run path of its own would look for what it loads there, not in the layer.
  if [[ -n $(patchelf --print-rpath "$out/lib/$name") ]]; then
    patchelf --force-rpath --set-rpath "$prefix/lib" "$out/lib/$name"
  fi
done
[[ -f "$out/lib/$(basename "$interp")" ]] || die "the loader $interp is not among the libraries"

# place PROGRAM PATH: a copy of PROGRAM at OUTDIR/PATH that loads from the layer alone.
place() {
  install -m 0755 "$1" "$out/$2"
  patchelf --set-interpreter "$loader" --force-rpath --set-rpath "$prefix/lib" "$out/$2"
}
place "$agent" bin/velk-agent
# git runs its built-in commands (fetch-pack, index-pack) as "git" from its exec path, and the
# https helper is the http one under a second name (a copy: the tree holds no links).
place "$git" libexec/git-core/git
place "$gitcore/git-remote-http" libexec/git-core/git-remote-http
cp "$out/libexec/git-core/git-remote-http" "$out/libexec/git-core/git-remote-https"
if [[ -d "$templates" ]]; then
  cp -rL "$templates" "$out/share/git-core/templates"
fi
install -m 0644 "$cacerts" "$out/etc/ssl/certs/ca-certificates.crt"

links=$(find "$out" -type l)
[[ -z "$links" ]] || die "the layer holds symbolic links: $links"
echo "layer: velk-agent's layer for $prefix in $out (${#origin[@]} libraries, $(du -sh "$out" | cut -f1))"
