#!/usr/bin/env bash
# The gateway's systemd unit: systemd accepts it, and its exposure is rated 1.5 or lower.
# Usage: service_unit_check.sh UNIT AGENT (the agent stands in for the installed program).
set -euo pipefail
unit="$1" agent="$2"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
sed "s|^ExecStart=.*|ExecStart=$agent|" "$unit" >"$dir/kestrune-connect.service"
systemd-analyze verify "$dir/kestrune-connect.service"
out="$(systemd-analyze security --offline=yes "$dir/kestrune-connect.service")"
score="$(printf '%s\n' "$out" | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')"
echo "exposure: ${score:-?}"
[ -n "$score" ] || { printf '%s\n' "$out"; echo "no exposure level found" >&2; exit 1; }
awk -v s="$score" 'BEGIN { exit !(s <= 1.5) }' || { printf '%s\n' "$out"; exit 1; }
for want in Type=notify WatchdogSec=30 Restart=on-failure StateDirectory=kestrune-connect \
    NoNewPrivileges=yes "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK"; do
  grep -qx "$want" "$unit" || { echo "missing: $want" >&2; exit 1; }
done
# Not enabled by the package: nothing but [Install] names a target.
grep -q '^WantedBy=multi-user.target$' "$unit"
