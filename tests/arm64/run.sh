#!/usr/bin/env bash
# Starts the cross-built arm64 binary under qemu in tcp mode, in a private network namespace, and
# checks that one redis AUTH as a tripwire user reaches a local ingest receiver.
#   tests/arm64/run.sh [path/to/arm64/lurkmere-sink]
#   ARM64_SYSROOT="dir ..."  the sysroots to try, in order (default: / then /usr/aarch64-linux-gnu)
#
# qemu must load the binary with a loader and a libc of one glibc build. -L <sysroot> makes qemu
# take the loader from the sysroot, but the loader still finds libc.so.6 through the multiarch
# paths, which qemu maps back to the host's :arm64 packages when the sysroot lacks them: the cross
# toolchain's tree (/usr/aarch64-linux-gnu) pairs its own loader with the :arm64 libc of another
# build, and such a process hangs in its first pthread_create. So the sysroot is the first
# candidate whose loader and resolved libc report the same build.
set -euo pipefail
. "$(dirname "$0")/../e2e/netns.sh"
bin=$(realpath "${1:-$root/build-arm64/lurkmere-sink}")
candidates=(${ARM64_SYSROOT:-/ /usr/aarch64-linux-gnu})

# A path as qemu opens it under -L: the sysroot's copy when there is one, else the host's.
under() {
  if [ "$1" != / ] && [ -e "$1$2" ]; then echo "$1$2"; else echo "$2"; fi
}
# "GLIBC 2.36-9+deb12u15" from the first line a loader or a libc prints about itself.
build_of() {
  timeout 30 qemu-aarch64 -L "$1" "$2" "${@:3}" </dev/null 2>/dev/null | head -1 | grep -o 'GLIBC [^)]*' || true
}

interp=$(readelf -l "$bin" | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p')
[ -n "$interp" ] || { echo "arm64: $bin names no program interpreter" >&2; exit 1; }
sysroot=
for candidate in "${candidates[@]}"; do
  loader=$(under "$candidate" "$interp")
  listing=$(timeout 60 qemu-aarch64 -L "$candidate" "$loader" --list "$bin" </dev/null 2>&1) || {
    echo "arm64: sysroot $candidate: the loader cannot list the libraries: $listing" >&2; continue; }
  if grep -q 'not found' <<<"$listing"; then
    echo "arm64: sysroot $candidate: libraries not found:" >&2; grep 'not found' <<<"$listing" >&2; continue
  fi
  libc=$(awk '$1 == "libc.so.6" { print $3 }' <<<"$listing")
  loader_build=$(build_of "$candidate" "$loader" --version)
  libc_build=$(build_of "$candidate" "$(under "$candidate" "$libc")")
  if [ -n "$loader_build" ] && [ "$loader_build" = "$libc_build" ]; then
    sysroot=$candidate
    echo "arm64: sysroot $sysroot: loader $loader and libc $libc are both $loader_build"
    break
  fi
  echo "arm64: sysroot $candidate: loader $loader is '${loader_build}', libc $libc is '${libc_build}'" >&2
done
[ -n "$sysroot" ] || { echo "arm64: no sysroot pairs a loader with its own libc" >&2; exit 1; }

version=$(timeout 120 qemu-aarch64 -L "$sysroot" "$bin" --version </dev/null) || {
  echo "arm64: --version failed" >&2; exit 1; }
[[ $version == "lurkmere-sink "* ]] || { echo "arm64: --version printed '$version'" >&2; exit 1; }
echo "arm64: $version"

in_private_netns /usr/bin/python3 "$root/tests/arm64/tcp_smoke.py" "$sysroot" "$bin"
