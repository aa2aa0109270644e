#!/bin/sh
# The project's test command: installs what is missing, builds the unit for
# this machine and for the board (32-bit ARM, run here under qemu-arm), and
# runs every test of both through CTest.
#
#   ./run_tests.sh            (as root: it installs packages with apt-get)
set -eu
cd "$(dirname "$0")"

tools/install_missing.sh \
  cmake ninja-build g++ libgtest-dev libgmock-dev googletest libfaketime python3 \
  util-linux procps binutils valgrind strace clang-format clang-tidy cppcheck \
  clang libclang-rt-14-dev \
  g++-arm-linux-gnueabi binutils-arm-linux-gnueabi qemu-user \
  libc6:armel libstdc++6:armel libfaketime:armel

status=0
for preset in host sanitize arm; do
  echo "=== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  # Whole runs mostly sleep on the compressed clock, so they run side by side.
  ctest --preset "$preset" -j 6 || status=1
done
exit $status
