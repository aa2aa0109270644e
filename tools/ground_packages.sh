# shellcheck shell=sh
# What building the ground tool (status_monitor) takes from Debian, written
# once for every script that builds it: ./simulate, ./run_tests.sh and the
# README's build line.  Sourced: sets GROUND_PACKAGES.
# shellcheck disable=SC2034
GROUND_PACKAGES="cmake ninja-build g++ libmicrohttpd-dev libsqlite3-dev libnats-dev zlib1g-dev libjs-dygraphs"
