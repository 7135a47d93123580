#!/usr/bin/env bash
# Installs the MinGW-w64 cross compiler, Wine and NSIS, and builds two libraries for Windows from
# Debian's own source packages into a cache folder outside the build tree, keyed by version: a
# static OpenSSL, and qtbase as DLLs (Core, Gui, Widgets, the Windows platform plugin, the PNG
# and ICO formats). A build already there is reused. Its last two lines are
# KC_WINDOWS_OPENSSL=DIR and KC_WINDOWS_QT=DIR, for `eval`.
#   --openssl-only   skips Qt (the core and its tests need only OpenSSL)
#   --install-only   installs the packages and stops (so a build can go on in the background
#                    while other steps use apt)
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$PWD"
want_qt=1
[ "${1:-}" = "--openssl-only" ] && want_qt=0

PACKAGES=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine64 dpkg-dev make perl
          nsis wixl osslsigncode xdotool cmake ninja-build qt6-base-dev qt6-base-dev-tools)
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
[ "${1:-}" = "--install-only" ] && exit 0

cache="${KC_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrune-connect-windows}"
mkdir -p "$cache"
# A session starts this in the background and CI may start it again: one build at a time.
exec 9>"$cache/.lock"
flock 9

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

versions_of() { { apt-cache "${apt_opts[@]}" showsrc "$1" 2>/dev/null || true; } | sed -n 's/^Version: //p' | sort -Vr -u; }
lists_fetched=0
source_versions() {
  local v
  v="$(versions_of "$1")"
  if [ -z "$v" ] && [ "$lists_fetched" = 0 ]; then
    echo "windows-deps: fetching the source lists" >&2
    apt-get "${apt_opts[@]}" update -qq >&2
    lists_fetched=1
    v="$(versions_of "$1")"
  fi
  [ -n "$v" ] || { echo "windows-deps: no $1 source package found" >&2; exit 1; }
  echo "$v"
}

# Unpacks (patches applied) the newest version of source package $1 whose files can be
# fetched (the security suite may list one whose source files are not there; the main
# suite's then serves) into $src/tree and sets $fetched to its version.
fetch_source() {
  local pkg="$1" versions="$2" version
  fetched=""
  src="$cache/src-$pkg"
  for version in $versions; do
    rm -rf "$src"
    mkdir -p "$src"
    echo "windows-deps: fetching the $pkg $version source package" >&2
    if (cd "$src" && apt-get "${apt_opts[@]}" source -qq --download-only "$pkg=$version" >&2); then
      fetched="$version"
      break
    fi
  done
  [ -n "$fetched" ] || { echo "windows-deps: no $pkg source package could be fetched" >&2; exit 1; }
  local dsc
  dsc="$(ls "$src"/"${pkg}"_*.dsc | head -1)"
  (cd "$src" && dpkg-source -x "$(basename "$dsc")" tree >/dev/null)
}

# --- OpenSSL, static -------------------------------------------------------------------------
openssl_dir=""
versions="$(source_versions openssl)"
for version in $versions; do
  if [ -f "$cache/openssl-$version-mingw64/lib/libssl.a" ]; then
    echo "windows-deps: OpenSSL $version for mingw64 already built" >&2
    openssl_dir="$cache/openssl-$version-mingw64"
    break
  fi
done
if [ -z "$openssl_dir" ]; then
  fetch_source openssl "$versions"
  out="$cache/openssl-$fetched-mingw64"
  echo "windows-deps: building OpenSSL $fetched for mingw64 (a few minutes)" >&2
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
  openssl_dir="$out"
fi

# --- qtbase, as DLLs -------------------------------------------------------------------------
# Only what the agent uses. Host tools (moc, rcc, uic) are Debian's own of the same version,
# so the source version must be the one qt6-base-dev-tools has.
qt_dir=""
if [ "$want_qt" = 1 ]; then
  host_qt="$(dpkg-query -W -f='${Version}' qt6-base-dev-tools)"
  out="$cache/qtbase-$host_qt-mingw64"
  if [ -f "$out/plugins/platforms/qwindows.dll" ] && [ -f "$out/lib/cmake/Qt6Widgets/Qt6WidgetsConfig.cmake" ]; then
    echo "windows-deps: qtbase $host_qt for mingw64 already built" >&2
  else
    fetch_source qt6-base "$host_qt"
    echo "windows-deps: building qtbase $fetched for mingw64 (about 35 min on two cores)" >&2
    start=$SECONDS
    # tabletevent: the source lacks wintab.h, which MinGW does not ship. direct2d: a second
    # platform plugin the agent never loads (6-8 min of the build). Gui builds its DirectWrite
    # font database only with Direct2D, while the Windows plugin asks for it whenever DirectWrite
    # 3 is there, and then does not link: the plugin is made to ask under Gui's own condition
    # (GDI, the default font database, is what it uses unless told otherwise).
    sed -i 's/^#if QT_CONFIG(directwrite3)$/#if QT_CONFIG(directwrite3) \&\& QT_CONFIG(direct2d)/' \
      "$src/tree/src/plugins/platforms/windows/qwindowsintegration.cpp"
    grep -q 'QT_CONFIG(directwrite3) && QT_CONFIG(direct2d)' \
      "$src/tree/src/plugins/platforms/windows/qwindowsintegration.cpp"
    (
      mkdir -p "$src/build"
      cd "$src/build"
      ../tree/configure -prefix "$out.partial" -release -shared \
        -nomake examples -nomake tests -qt-host-path /usr \
        -no-opengl -no-dbus -no-icu -no-glib -no-zstd \
        -qt-zlib -qt-libpng -qt-pcre -qt-harfbuzz -qt-freetype -qt-doubleconversion \
        -no-feature-sql -no-feature-network -no-feature-testlib -no-feature-xml \
        -no-feature-printsupport -no-feature-tabletevent \
        -no-feature-direct2d -no-feature-jpeg -no-feature-gif -no-feature-vulkan \
        -- -G Ninja -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-mingw-w64.cmake" \
        -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake >&2
      cmake --build . --parallel "$(nproc)" >&2
      cmake --install . >&2
    )
    echo "windows-deps: qtbase built in $((SECONDS - start)) s" >&2
    rm -rf "$out"
    mv "$out.partial" "$out"
    rm -rf "$src"
  fi
  qt_dir="$out"
fi

printf 'KC_WINDOWS_OPENSSL=%q\n' "$openssl_dir"
printf 'KC_WINDOWS_QT=%q\n' "$qt_dir"
