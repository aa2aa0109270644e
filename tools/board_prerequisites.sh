#!/bin/sh
# What the board build links besides the unit, fetched into DIR if missing:
# klibc for armel (Debian's libklibc-dev, built -march=armv4; fetched with
# apt-get download and unpacked, since installing it conflicts with the
# machine's kernel headers) and the ARMv4 compiler runtime of gcc-arm-none-eabi.
# Prints KLIBC=<dir of crt0.o and libc.a>, KLIBC_NOTICE=<its copyright file>
# and LIBGCC=<libgcc.a>; says what is
# missing and fails otherwise.
#
#   tools/board_prerequisites.sh DIR
set -eu
dir=${1:?directory}
mkdir -p "$dir"
klibc="$dir/klibc/usr/lib/klibc/lib"
if [ ! -f "$klibc/libc.a" ] || [ ! -f "$klibc/crt0.o" ]; then
  (
    cd "$dir"
    rm -f libklibc-dev_*_armel.deb
    if ! apt-get download -q libklibc-dev:armel >/dev/null 2>&1; then
      apt-get update -qq >/dev/null 2>&1 || true
      apt-get download -q libklibc-dev:armel >/dev/null 2>&1 || {
        if ! dpkg --print-foreign-architectures | grep -qx armel; then
          echo "board build: cannot fetch libklibc-dev:armel: the armel architecture is not" \
               "in apt; add it with: sudo dpkg --add-architecture armel && sudo apt-get update" >&2
        else
          echo "board build: cannot fetch libklibc-dev:armel with apt-get download" >&2
        fi
        exit 1
      }
    fi
    dpkg-deb -x libklibc-dev_*_armel.deb klibc
  )
fi
# klibc's notices ship with the board binary; the -dev package only links to
# those of the library's own package.
notice="$dir/klibc-notices/usr/share/doc/libklibc/copyright"
if [ ! -f "$notice" ]; then
  (
    cd "$dir"
    rm -f libklibc_*_armel.deb
    apt-get download -q libklibc:armel >/dev/null 2>&1 || {
      echo "board build: cannot fetch libklibc:armel (klibc's notices) with apt-get download" >&2
      exit 1
    }
    dpkg-deb -x libklibc_*_armel.deb klibc-notices
  )
fi
[ -f "$notice" ] || { echo "board build: klibc's notices missing in $notice" >&2; exit 1; }
for f in libc.a crt0.o; do
  [ -f "$klibc/$f" ] || { echo "board build: klibc's $f missing in $klibc" >&2; exit 1; }
done
command -v arm-none-eabi-gcc >/dev/null 2>&1 || {
  echo "board build: arm-none-eabi-gcc missing: apt-get install gcc-arm-none-eabi" >&2
  exit 1
}
libgcc=$(arm-none-eabi-gcc -marm -print-libgcc-file-name)
[ -f "$libgcc" ] || { echo "board build: $libgcc missing (gcc-arm-none-eabi)" >&2; exit 1; }
echo "KLIBC=$klibc"
echo "KLIBC_NOTICE=$notice"
echo "LIBGCC=$libgcc"
