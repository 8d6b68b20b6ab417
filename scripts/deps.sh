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
