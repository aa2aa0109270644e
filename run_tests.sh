#!/bin/sh
# The project's test command: installs what is missing, builds the unit for
# this machine and for the board (32-bit ARM, run here under qemu-arm), and
# runs every test of both through CTest.
#
#   ./run_tests.sh            (as root: it installs packages with apt-get)
set -eu
cd "$(dirname "$0")"

packages="cmake ninja-build g++ libgtest-dev libgmock-dev googletest libfaketime python3
          util-linux procps binutils valgrind strace clang-format clang-tidy cppcheck
          clang libclang-rt-14-dev
          g++-arm-linux-gnueabi binutils-arm-linux-gnueabi qemu-user
          libc6:armel libstdc++6:armel libfaketime:armel"
dpkg --print-foreign-architectures | grep -qx armel || dpkg --add-architecture armel
missing=
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "installing:$missing"
  apt-get update -qq
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing
fi

status=0
for preset in host sanitize arm; do
  echo "=== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  # Whole runs mostly sleep on the compressed clock, so they run side by side.
  ctest --preset "$preset" -j 6 || status=1
done
exit $status
