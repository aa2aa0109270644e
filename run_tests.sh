#!/bin/sh
# The project's test command: installs what is missing, builds the unit for
# this machine (plain and with the sanitizers), for armel (dynamic, run here
# under qemu-arm) and the board binary (static, ARMv4 only, run here under
# qemu-arm -cpu sa1110 and under Linux on qemu-system-arm -M collie), and
# runs every test of all four through CTest.
#
#   ./run_tests.sh            (as root: it installs packages with apt-get)
set -eu
cd "$(dirname "$0")"
# shellcheck disable=SC1091
. tools/ground_packages.sh

# shellcheck disable=SC2086
tools/install_missing.sh $GROUND_PACKAGES \
  libgtest-dev libgmock-dev googletest libfaketime python3 \
  util-linux procps binutils valgrind strace clang-format clang-tidy cppcheck \
  python3-pytest lintian dpkg-dev man-db gzip shellcheck \
  chromium chromium-driver python3-selenium nodejs \
  prometheus prometheus-alertmanager python3-yaml systemd busybox nats-server openssl \
  clang libclang-rt-14-dev \
  g++-arm-linux-gnueabi binutils-arm-linux-gnueabi qemu-user gcc-arm-none-eabi \
  libc6:armel libstdc++6:armel libfaketime:armel libmicrohttpd12:armel libsqlite3-0:armel zlib1g:armel \
  qemu-system-arm linux-source-6.1 make flex bison bc xz-utils libssl-dev

status=0
for preset in host sanitize arm board; do
  echo "=== $preset"
  # A prerequisite that cannot be had fails the configure step, and the run.
  cmake --preset "$preset" >/dev/null || { status=1; continue; }
  cmake --build --preset "$preset"
  if [ "$preset" = board ]; then
    # The board image's test kernel: minutes when cold, cached afterwards.
    tools/board_kernel.sh >/dev/null || { status=1; continue; }
  fi
  # Whole runs mostly sleep on the compressed clock, so they run side by side.
  ctest --preset "$preset" -j 6 || status=1
done
exit $status
