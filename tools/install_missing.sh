#!/bin/sh
# Installs, with apt-get, those of the given Debian packages that are missing.
# A package named NAME:armel brings the armel architecture in first.
#
#   tools/install_missing.sh PACKAGE...
set -eu
case " $* " in
  *:armel*) dpkg --print-foreign-architectures | grep -qx armel || dpkg --add-architecture armel ;;
esac
missing=
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -n "$missing" ] || exit 0
echo "installing:$missing"
# Nothing installed here is started: a package's service (Prometheus's, for
# one) would listen on every address of the machine.  The tests start what
# they need themselves, on the loopback address.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
  chmod 755 /usr/sbin/policy-rc.d
  trap 'rm -f /usr/sbin/policy-rc.d' EXIT
fi
apt-get update -qq
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >/dev/null
