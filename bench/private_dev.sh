#!/bin/sh
# Runs a command inside private IPC, mount and PID namespaces with a /dev of
# its own: null, zero, urandom and tty bound in, a fresh devpts instance with
# its ptmx, and an empty tmpfs on /dev/shm.  Whatever the command does to
# /dev/ttyS1 or to System V IPC stays in there and is gone when it ends.
#
#   private_dev.sh COMMAND [ARG...]
#
# The shell inside stays PID 1 and waits for COMMAND, so the namespace lives
# exactly as long as the command does; and unshare killed (a test runner's
# time-out) kills that shell, so nothing a test started, a browser or a
# server, outlives its runner.  Run as root, or as a user where user
# namespaces are allowed.
set -eu
userns=
[ "$(id -u)" -eq 0 ] || userns="--user --map-root-user"
# shellcheck disable=SC2086
exec unshare --ipc --mount --pid --fork --kill-child --mount-proc $userns -- sh -eu -c '
  keep=$(mktemp -d)
  mount -t tmpfs sa110-keep "$keep"
  for node in null zero urandom tty; do
    touch "$keep/$node"
    mount --bind "/dev/$node" "$keep/$node"
  done
  mount -t tmpfs -o mode=0755 sa110-dev /dev
  for node in null zero urandom tty; do
    touch "/dev/$node"
    mount --bind "$keep/$node" "/dev/$node"
  done
  mkdir /dev/pts /dev/shm
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts /dev/pts
  ln -s pts/ptmx /dev/ptmx
  ln -s /proc/self/fd /dev/fd
  mount -t tmpfs -o mode=1777 sa110-shm /dev/shm
  SA110_PRIVATE_DEV=1 "$@"
  exit $?
' private_dev "$@"
