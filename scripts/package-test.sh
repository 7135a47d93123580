#!/usr/bin/env bash
# Builds the packaged agent with a throw-away release key (as the tests make their own CA),
# makes the .deb and the .tar.gz, lists the .deb, unpacks it into a temporary root and runs the
# installed agent there against a stand-in cloud: it must find its pictures and root list, and
# replace itself with a newer release signed by that key. Needs build/bin/package_check (the
# default or ci build). A real release passes its own KC_UPDATE_PUBLIC_KEY instead.
set -euo pipefail
cd "$(dirname "$0")/.."
keys=build-package-key
mkdir -p "$keys"
[ -f "$keys/release.pem" ] || openssl genpkey -algorithm ed25519 -out "$keys/release.pem" 2>/dev/null
public=$(openssl pkey -in "$keys/release.pem" -pubout -outform DER | tail -c 32 | base64)
cmake --preset package -DKC_UPDATE_PUBLIC_KEY="$public" >/dev/null
cmake --build --preset package -j "$(nproc)"
(cd build-package && cpack >/dev/null)
deb=$(ls build-package/kestrune-connect_*.deb)
echo "== $deb"
dpkg-deb -I "$deb" | grep -E "Package|Version|Depends"
dpkg -c "$deb"
ls build-package/kestrune-connect-*.tar.gz
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg -x "$deb" "$root"
# The gateway's service ships, accepted by systemd, with the script that makes its user.
test -f "$root/lib/systemd/system/kestrune-connect.service"
bash tests/service_unit_check.sh "$root/lib/systemd/system/kestrune-connect.service" \
  "$root/opt/kestrune-connect/kestrune-connect"
control=$(mktemp -d)
dpkg-deb -e "$deb" "$control"
grep -q "adduser --system" "$control/postinst"
rm -rf "$control"
./scripts/isolated.sh build/bin/package_check "$root/opt/kestrune-connect/kestrune-connect" \
  "$keys/release.pem"
