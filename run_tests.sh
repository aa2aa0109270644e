#!/bin/sh
# The project's test command: installs what is missing, builds, runs every test.
#
#   ./run_tests.sh            (as root, or with sudo for the package step)
set -eu
cd "$(dirname "$0")"

packages="cmake ninja-build g++ libgtest-dev libgmock-dev googletest libfaketime python3
          util-linux procps"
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

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
# Whole runs mostly sleep on the compressed clock, so they run side by side.
ctest --test-dir build --output-on-failure -j 6
