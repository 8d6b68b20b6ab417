#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the tools need, only those missing.
set -euo pipefail

need=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev
      libbenchmark-dev libsqlite3-dev procps)
# qlquery: argument parsing (header-only) and the charts.
need+=(libcli11-dev gnuplot-nox)
# The configuration file (TOML).
need+=(libtomlplusplus-dev)
# scripts/check.sh: the format check and the include-graph check.
need+=(clang-format python3)
# Running as a service: the unit checks, man pages from --help, the package and its check;
# pkg-config finds the libraries below.
need+=(pkg-config systemd help2man man-db dpkg-dev adduser lintian)
# qlweb: the HTTP server and JSON; its page's browser tests run Debian's chromium.
need+=(libcpp-httplib-dev nlohmann-json3-dev chromium)
command -v npm >/dev/null 2>&1 || need+=(nodejs npm)
# The Prometheus side (prom/, forward/): protobuf messages, snappy bodies, RE2 matchers; a real
# Prometheus server and promtool for the tests.
need+=(libprotobuf-dev protobuf-compiler libsnappy-dev libre2-dev prometheus)
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
fi

# The trend page's chart library and the browser tests' driver, pinned in web/package-lock.json.
root=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -f "$root/web/node_modules/.package-lock.json" ] ||
   [ "$root/web/package-lock.json" -nt "$root/web/node_modules/.package-lock.json" ]; then
  echo "installing the page's npm packages (npm ci in web/)" >&2
  (cd "$root/web" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi

# qlopcua's OPC UA stack (node-opcua), pinned in opcua/package-lock.json.
if [ ! -f "$root/opcua/node_modules/.package-lock.json" ] ||
   [ "$root/opcua/package-lock.json" -nt "$root/opcua/node_modules/.package-lock.json" ]; then
  echo "installing qlopcua's npm packages (npm ci in opcua/)" >&2
  (cd "$root/opcua" && npm ci --no-audit --no-fund --loglevel=error)
fi
