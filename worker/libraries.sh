# Sourced by the scripts that lay out images (worker/layer.sh, deploy/assemble.sh): which shared
# libraries programs load. The caller defines die MESSAGE.

# The libraries one program (or library) loads, as absolute paths, the dynamic loader included.
libraries_of() {
  local out
  out=$(ldd "$1") || die "ldd $1 failed"
  if grep -q 'not found' <<<"$out"; then
    die "$1 needs libraries that are not installed: $(grep 'not found' <<<"$out" | tr -s ' \t' ' ')"
  fi
  awk '$2 == "=>" && $3 ~ /^\// { print $3; next } $1 ~ /^\// { print $1 }' <<<"$out"
}

# library_closure PROGRAM...: every library the programs load, and the name-service modules that
# getaddrinfo loads at run time (ldd cannot see them; host names resolve through them) with what
# those load; one absolute path per line, each once. Take it into a variable (found=$(...)) so
# that a failure stops the caller: inside "< <(...)" it would go unnoticed. Command substitutions
# do not inherit "set -e", hence the explicit exits.
library_closure() {
  local found=() out program libc libdir module
  for program in "$@"; do
    out=$(libraries_of "$program") || exit
    mapfile -t -O "${#found[@]}" found <<<"$out"
  done
  libc=$(printf '%s\n' "${found[@]}" | grep -m1 '/libc\.so\.' || true)
  [[ -n "$libc" ]] || die "$1 does not load libc: is it linked statically?"
  libdir=$(dirname "$libc")
  for module in libnss_files.so.2 libnss_dns.so.2 libresolv.so.2; do
    [[ -e "$libdir/$module" ]] || die "no $libdir/$module"
    found+=("$libdir/$module")
    out=$(libraries_of "$libdir/$module") || exit
    mapfile -t -O "${#found[@]}" found <<<"$out"
  done
  printf '%s\n' "${found[@]}" | awk '!seen[$0]++'
}
