#!/usr/bin/env bash
# The per-machine MSI under Wine, in a fresh prefix, as IT would use it: a silent install with
# the three settings, an upgrade without them and one with one of them, a downgrade refused, the
# same version twice, a mistyped setting refused, the installed agent reading the policy, and
# the removal. Run by scripts/windows-test.sh:
#   tests/wine_msi_test.sh WINE WINESERVER OLDER_MSI MSI SAME_VERSION_MSI
set -uo pipefail
wine="$1" wineserver="$2" older="$3" msi="$4" same="$5"
export WINEDEBUG=-all
failures=0
check() {  # check "what" command…
  local what="$1"; shift
  if "$@"; then echo "ok      $what"; else echo "FAILED  $what"; failures=$((failures + 1)); fi
}
win() { "$wine" "$@" 2>/dev/null | tr -d '\r'; }
logs="$(mktemp -d)"
step_no=0
msiexec() {  # the exit code as Linux sees it: cut to 8 bits (1603 reads as 67); a log per step
  step_no=$((step_no + 1))
  "$wine" msiexec "$@" /l*v "$(winpath "$logs/$step_no.log")" >/dev/null 2>&1
  local rc=$?
  "$wineserver" -w
  return $rc
}
winpath() { echo "Z:${1//\//\\}"; }
policy() { win reg query 'HKLM\SOFTWARE\Policies\Kestrune\Connect' /v "$1" | awk -v n="$1" '$1 == n {print $3}'; }
products() {
  win reg query 'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall' /s |
    grep -c 'DisplayName    REG_SZ    Kestrune Connect$'
}
version() {
  win reg query 'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall' /s |
    grep -A20 'DisplayName    REG_SZ    Kestrune Connect$' | awk '$1 == "DisplayVersion" {print $3; exit}'
}
dir="$WINEPREFIX/drive_c/Program Files/Kestrune/Connect"
older_version="$(basename "$older" .msi)"; older_version="${older_version#KestruneConnect-}"
new_version="$(basename "$msi" .msi)"; new_version="${new_version#KestruneConnect-}"

# A user's data folder, which no step may touch.
appdata="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/KestruneConnect"
mkdir -p "$appdata" && echo '{"scan_ports": [8000]}' >"$appdata/config.json"

echo "== the older version, silently, with the three settings"
msiexec /i "$(winpath "$older")" /qn API_BASE=https://cloud.example.com PROXY=proxy.example.com:3128 REMOTE_COMMANDS=deny
check "installed (exit 0)" test $? -eq 0
check "the agent and what it needs under Program Files" test -f "$dir/kestrune-connect.exe" -a -f "$dir/Qt6Core.dll" -a -f "$dir/platforms/qwindows.dll" -a -f "$dir/cacert.pem"
check "the Group Policy templates in its folder" test -f "$dir/policy/KestruneConnect.admx" -a -f "$dir/policy/it-IT/KestruneConnect.adml" -a -f "$dir/policy/en-US/KestruneConnect.adml"
check "ApiBase written" test "$(policy ApiBase)" = https://cloud.example.com
check "Proxy written" test "$(policy Proxy)" = proxy.example.com:3128
check "RemoteCommands written" test "$(policy RemoteCommands)" = deny
run="$(win reg query 'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Run' /v KestruneConnect)"
check "every user's logon starts it, the path quoted" grep -qF '"C:\Program Files\Kestrune\Connect\kestrune-connect.exe" --at-logon' <<<"$run"
check "one product, version $older_version, in Add/Remove Programs" test "$(products)/$(version)" = "1/$older_version"

echo "== the installed agent reads the policy"
diag="$(cd "$dir" && timeout 60 "$wine" "$dir/kestrune-connect.exe" --diagnose 2>/dev/null | tr -d '\r')"
check "remote commands: monitoring only, by the administrator" grep -q "solo monitoraggio (criterio dell'amministratore)" <<<"$diag"
check "the cloud service: the administrator's" grep -q "https://cloud.example.com (impostato dall'amministratore)" <<<"$diag"
check "the proxy: the administrator's" grep -q "proxy.example.com:3128.*(impostato dall'amministratore)" <<<"$diag"
"$wineserver" -w

echo "== an upgrade without the settings keeps them"
msiexec /i "$(winpath "$msi")" /qn
check "upgraded (exit 0)" test $? -eq 0
check "one product, version $new_version" test "$(products)/$(version)" = "1/$new_version"
check "the settings stay" test "$(policy ApiBase) $(policy Proxy) $(policy RemoteCommands)" = "https://cloud.example.com proxy.example.com:3128 deny"

echo "== an upgrade with one setting changes that one only"
msiexec /i "$(winpath "$same")" /qn REMOTE_COMMANDS=ask
check "reinstalled (exit 0)" test $? -eq 0
check "the same version twice is still one product" test "$(products)/$(version)" = "1/$new_version"
check "only RemoteCommands changed" test "$(policy ApiBase) $(policy Proxy) $(policy RemoteCommands)" = "https://cloud.example.com proxy.example.com:3128 ask"

echo "== a mistyped setting fails the install and changes nothing"
msiexec /i "$(winpath "$msi")" /qn REMOTE_COMMANDS=dney
check "refused (exit not 0)" test $? -ne 0
check "the setting is as it was" test "$(policy RemoteCommands)" = ask
check "the agent is still installed" test -f "$dir/kestrune-connect.exe"

echo "== a downgrade is refused"
msiexec /i "$(winpath "$older")" /qn
check "refused (exit not 0)" test $? -ne 0
check "still one product, version $new_version" test "$(products)/$(version)" = "1/$new_version"

echo "== removal"
msiexec /x "$(winpath "$same")" /qn
check "removed (exit 0)" test $? -eq 0
check "no product left" test "$(products)" = 0
check "the program is gone" test ! -e "$dir/kestrune-connect.exe"
check "the logon entry is gone" test -z "$(win reg query 'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Run' /v KestruneConnect | grep KestruneConnect)"
check "the policy values are gone" test -z "$(policy ApiBase)$(policy Proxy)$(policy RemoteCommands)"
check "the user's data folder stays" test -f "$appdata/config.json"

[ "$failures" -eq 0 ] || echo "msiexec's logs, one per step: $logs"
echo "== wine msi test: $failures failed"
[ "$failures" -eq 0 ]
