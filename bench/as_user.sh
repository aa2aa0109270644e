#!/bin/sh
# Runs a command as an ordinary user (nobody), to show that the private
# namespaces work without root where user namespaces are allowed.  Exits 77
# (skipped) where they are not.
set -eu
run() { "$@"; }
[ "$(id -u)" -eq 0 ] && run() { setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@"; }
if ! run unshare --user --map-root-user true 2>/dev/null; then
  echo "user namespaces are not allowed here: skipped"
  exit 77
fi
run "$@"
