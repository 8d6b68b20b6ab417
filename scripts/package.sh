#!/usr/bin/env bash
# Builds the Debian package (build-pkg/quorlog_<version>_<arch>.deb), checks it with lintian
# and tests it: contents, maintainer scripts, an install into a throwaway root that records and
# answers a query. Usage: scripts/package.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/deps.sh"
build=${1:-$root/build-pkg}
# Debian's hardening flags (fortified functions, stack protector, relocations read-only and
# bound at start).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# g++ 12 at -O3 with these flags reports "may be used uninitialized" where every path sets the
# value (the CI builds, warnings as errors, check the same code without it).
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS) -Wno-maybe-uninitialized"
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S "$root" -B "$build" -G Ninja -DQL_WERROR=ON -DQL_SYSTEM_LAYOUT=ON \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=Release -DQL_TESTS=OFF -DQL_BENCH=OFF \
  "-DCMAKE_CXX_FLAGS=$cxxflags" "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" >/dev/null
cmake --build "$build" -j "$(nproc)"
rm -f "$build"/quorlog_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/quorlog_*.deb)
echo "built $deb"
# Errors and warnings fail the build; what remains is explained in the package's overrides.
lintian --fail-on error,warning --tag-display-limit 0 "$deb"
bash "$root/tests/service/package_test.sh" "$deb"
