#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and AddressSanitizer, runs each one for a bounded time.
# Usage: scripts/fuzz.sh [seconds-per-target]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-20}
build=$root/build-fuzz
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DQL_WERROR=ON -DQL_FUZZ=ON \
  -DQL_SANITIZE=ON -DQL_TESTS=OFF -DQL_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"
shopt -s nullglob
targets=("$build"/fuzz/fuzz_*)
status=0
for t in "${targets[@]}"; do
  [ -x "$t" ] || continue
  name=$(basename "$t")
  work=$(mktemp -d)
  [ -d "$root/fuzz/corpus/$name" ] && cp -r "$root/fuzz/corpus/$name/." "$work/"
  echo "fuzzing $name for ${secs}s" >&2
  if ! (cd "$work" && "$t" -max_total_time="$secs" -print_final_stats=0 -rss_limit_mb=2048 \
        "$work" >"$work.log" 2>&1); then
    tail -n 60 "$work.log" >&2
    echo "fuzz target $name failed" >&2
    status=1
  fi
  rm -rf "$work" "$work.log"
done
echo "fuzz targets run: ${#targets[@]}" >&2
exit $status
