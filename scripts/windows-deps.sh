#!/usr/bin/env bash
# Installs the MinGW-w64 cross compiler and Wine, and builds OpenSSL for Windows (static) from
# Debian's own source package into a cache folder outside the build tree, keyed by its version;
# a build already there is reused. Prints the OpenSSL folder on its last line.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine64 dpkg-dev make perl)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
if [ ${#missing[@]} -gt 0 ]; then
  echo "windows-deps: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

cache="${KC_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrune-connect-windows}"
mkdir -p "$cache"

# Source lists of this machine's own suites, with deb-src added, in a folder of our own: the
# system's apt configuration is left as it is.
apt_dir="$cache/apt"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial"
for f in /etc/apt/sources.list.d/*.sources; do
  [ -e "$f" ] || continue
  sed -E 's/^Types:.*$/Types: deb deb-src/' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
done
if [ -f /etc/apt/sources.list ]; then
  sed -nE 's/^deb (.*)$/deb-src \1/p' /etc/apt/sources.list >"$apt_dir/sources.list.d/from-sources-list.list"
fi
apt_opts=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o "APT::Get::List-Cleanup=0")
mkdir -p "$apt_dir/cache/archives/partial"

versions_of() { { apt-cache "${apt_opts[@]}" showsrc openssl 2>/dev/null || true; } | sed -n 's/^Version: //p' | sort -Vr -u; }
versions="$(versions_of)"
if [ -z "$versions" ]; then
  echo "windows-deps: fetching the source lists" >&2
  apt-get "${apt_opts[@]}" update -qq >&2
  versions="$(versions_of)"
fi
[ -n "$versions" ] || { echo "windows-deps: no OpenSSL source package found" >&2; exit 1; }

# A build of any listed version is reused.
for version in $versions; do
  out="$cache/openssl-$version-mingw64"
  if [ -f "$out/lib/libssl.a" ]; then
    echo "windows-deps: OpenSSL $version for mingw64 already built" >&2
    echo "$out"
    exit 0
  fi
done

# The newest version whose source can be fetched (the security suite may list one whose
# source files are not there; the main suite's then serves).
src="$cache/src"
fetched=""
for version in $versions; do
  rm -rf "$src"
  mkdir -p "$src"
  echo "windows-deps: fetching the OpenSSL $version source package" >&2
  if (cd "$src" && apt-get "${apt_opts[@]}" source -qq --download-only "openssl=$version" >&2); then
    fetched="$version"
    break
  fi
done
[ -n "$fetched" ] || { echo "windows-deps: no OpenSSL source package could be fetched" >&2; exit 1; }
version="$fetched"
out="$cache/openssl-$version-mingw64"
dsc="$(ls "$src"/openssl_*.dsc | head -1)"
(cd "$src" && dpkg-source -x "$(basename "$dsc")" tree >/dev/null)
echo "windows-deps: building OpenSSL $version for mingw64 (a few minutes)" >&2
(
  cd "$src/tree"
  ./Configure mingw64 no-shared no-tests --cross-compile-prefix=x86_64-w64-mingw32- \
    --prefix="$out.partial" --libdir=lib >&2
  make -j"$(nproc)" build_libs >&2
  make install_dev >&2
)
rm -rf "$out"
mv "$out.partial" "$out"
rm -rf "$src"
echo "$out"
