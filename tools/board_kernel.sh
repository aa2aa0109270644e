#!/bin/sh
# The board image's test kernel: Linux from Debian's linux-source-6.1, for
# qemu-system-arm -M collie (SA-1110), built with Debian's arm-linux-gnueabi
# compiler from collie_defconfig, board/image/kernel.config and the
# emulator-only board/image/emulator-idle.patch.  It is a test vehicle, not a
# product: the unit ships as its static binary.
#
#   tools/board_kernel.sh [--no-high-res]     prints the zImage's path
#
# A cold build takes minutes on two cores, so the zImage is kept outside the
# clone, under ${XDG_CACHE_HOME:-~/.cache}/sa110/kernel-<key>/, the key a hash
# of everything that goes into it: the source package's version, the
# compiler's, the configuration, the patch and this script.  --no-high-res
# builds the same kernel with the 10 ms tick alone (HZ 100), as a board
# kernel without high-resolution timers has it.
#
# What it is doing goes to standard error, step by step; a missing package or
# a failed step names itself, and the build's own log is kept beside the cache
# entry.
set -eu
cd "$(dirname "$0")/.."
top=$(pwd)
say() { echo "board kernel: $*" >&2; }
fail() { say "$*"; exit 1; }

variant=high-res
[ "${1:-}" = "--no-high-res" ] && variant=hz100

source_tar=/usr/src/linux-source-6.1.tar.xz
[ -f "$source_tar" ] || fail "$source_tar missing: apt-get install linux-source-6.1"
command -v arm-linux-gnueabi-gcc >/dev/null 2>&1 ||
  fail "arm-linux-gnueabi-gcc missing: apt-get install gcc-arm-linux-gnueabi"
for tool in make flex bison bc; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool missing: apt-get install $tool"
done

source_version=$(dpkg-query -W -f '${Version}' linux-source-6.1 2>/dev/null || echo unknown)
key=$( (echo "$variant $source_version"; arm-linux-gnueabi-gcc --version | head -1
        cat board/image/kernel.config board/image/emulator-idle.patch tools/board_kernel.sh) |
      sha256sum | cut -c1-16)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/sa110/kernel-$key
if [ -f "$cache/zImage" ]; then
  say "cached ($variant, linux-source-6.1 $source_version): $cache/zImage"
  echo "$cache/zImage"
  exit 0
fi

mkdir -p "$cache"
work=$(mktemp -d "$cache/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
log=$cache/build.log
say "building ($variant, linux-source-6.1 $source_version) into $cache; log in $log"

say "step 1 of 4: unpacking the source (about 30 s)"
tar -xJf "$source_tar" -C "$work" || fail "step 1 failed: cannot unpack $source_tar"
src=$work/linux-source-6.1

say "step 2 of 4: the emulator-only idle patch"
patch -s -p1 -d "$src" < board/image/emulator-idle.patch || fail "step 2 failed: the patch"

say "step 3 of 4: configuration"
make_kernel() { make -C "$src" ARCH=arm CROSS_COMPILE=arm-linux-gnueabi- O="$work/out" "$@"; }
fragment=$work/fragment.config
if [ "$variant" = hz100 ]; then
  sed 's/^CONFIG_HIGH_RES_TIMERS=y$/# CONFIG_HIGH_RES_TIMERS is not set/' \
    board/image/kernel.config > "$fragment"
else
  cp board/image/kernel.config "$fragment"
fi
{
  make_kernel collie_defconfig &&
  "$src/scripts/kconfig/merge_config.sh" -m -O "$work/out" "$work/out/.config" "$fragment" &&
  make_kernel olddefconfig
} > "$log" 2>&1 || fail "step 3 failed: configuration (see $log)"
# Every option asked for must have stuck: a renamed or dependent option would
# otherwise drop out silently.
missing=$(grep -E '^(CONFIG_[A-Z0-9_]+=|# CONFIG_[A-Z0-9_]+ is not set)' "$fragment" |
  while read -r line; do grep -qxF "$line" "$work/out/.config" || echo "$line"; done)
[ -z "$missing" ] || fail "step 3 failed: did not stick: $missing"

jobs=$(nproc)
say "step 4 of 4: compiling with $jobs jobs (5 to 10 minutes on two cores)"
make_kernel -j "$jobs" zImage >> "$log" 2>&1 &
build=$!
while kill -0 "$build" 2>/dev/null; do
  sleep 30
  say "  compiling: $(grep -c '^  CC' "$log" || true) files so far"
done
wait "$build" || fail "step 4 failed: compiling (see the end of $log)"
# Into place whole, so that a build beside this one never reads half a file.
cp "$work/out/.config" "$cache/config"
cp "$work/out/arch/arm/boot/zImage" "$cache/zImage.new"
mv "$cache/zImage.new" "$cache/zImage"
say "built: $cache/zImage"
echo "$cache/zImage"
