#!/usr/bin/env bash
# Builds the per-machine MSI from the Windows cross build: stages what `cmake --install` puts
# beside the agent, lists it for wixl, and builds packaging/windows/KestruneConnect.wxs.
#   scripts/build-msi.sh [BUILD_DIR [VERSION [OUT]]]
# VERSION defaults to the project's; the tests build a lower one for the upgrade case.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-windows}"
version="${2:-$(sed -n 's/^project(KestruneConnect VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)}"
out="${3:-$build/KestruneConnect-$version.msi}"
command -v wixl >/dev/null || { echo "build-msi.sh: wixl is missing (package wixl)" >&2; exit 1; }
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage/files" >/dev/null
# The Group Policy templates travel in the package's folder too.
mkdir -p "$stage/files/policy"
cp -r packaging/windows/policy/. "$stage/files/policy/"
find "$stage/files" -type f | sort | grep -v '/kestrune-connect\.exe$' |
  wixl-heat --prefix "$stage/files/" --directory-ref INSTALLDIR --component-group FilesGroup \
    --var var.SourceDir --win64 >"$stage/files.wxs"
# wixl finds sources relative to the folder it runs in.
cp packaging/windows/KestruneConnect.wxs "$stage/"
out="$(realpath -m "$out")"
(cd "$stage" && wixl -a x64 -D Version="$version" -D SourceDir=files -D Win64=yes \
  -o "$out" KestruneConnect.wxs files.wxs)
# And beside the package, for the central store.
rm -rf "$(dirname "$out")/policy"
cp -r packaging/windows/policy "$(dirname "$out")/policy"
echo "$out"
