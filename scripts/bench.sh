#!/usr/bin/env bash
# Builds the benchmarks (Release, in build-bench) and runs every one of them, each figure beside
# its baseline measured in the same run; then writes the table, the machine and the command into
# docs/PERFORMANCE.md. Usage: scripts/bench.sh [--quick]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
quick=()
case "${1:-}" in
  "") ;;
  --quick) quick=(--quick) ;;
  *) echo "usage: scripts/bench.sh [--quick]" >&2; exit 2 ;;
esac
bash "$root/scripts/deps.sh"
build=$root/build-bench
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQL_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)"

out=$(mktemp -d "${TMPDIR:-/tmp}/qlbench-run-XXXXXX")
trap 'rm -rf "$out"' EXIT
export QL_BUILD_DIR=$build
# Every benchmark makes its scratch directories under this one, so that even one stopped by its
# time limit (timeout signals its whole process group, the servers it started included) leaves
# nothing behind.
export TMPDIR=$out/tmp
mkdir -p "$TMPDIR"

# name, arguments of the full run, arguments of the quick run; each run is bounded in time.
runs=(
  "platform/bench_platform|20000|3000"
  "ipc/bench_ipc|20000|3000"
  "servers/bench_servers||2000"
  "pointclient/bench_pointclient|20000|3000"
  "store/bench_store||"
  "store/bench_query||"
  "peer/bench_peer||--quick"
  "peer/bench_ingest||--quick"
  "histclient/bench_reads||--quick"
  "qlweb/bench_qlweb||--quick"
  "opcua/bench_opcua||--quick"
  "plant/bench_plant||--quick"
  "prom/bench_prom||--quick"
)
# Benchmarks not named above run without arguments.
for exe in "$build"/bench/*/bench_*; do
  [ -x "$exe" ] || continue
  name=${exe#"$build/bench/"}
  printf '%s\n' "${runs[@]}" | grep -q "^$name|" || runs+=("$name||")
done
failed=0
for r in "${runs[@]}"; do
  IFS='|' read -r name full short <<<"$r"
  exe=$build/bench/$name
  args=$full
  ((${#quick[@]})) && args=$short
  echo "== $name $args" | tee -a "$out/all"
  # shellcheck disable=SC2086
  if ! timeout --kill-after=10 300 "$exe" $args 2>&1 | tee "$out/$(basename "$name")" | tee -a "$out/all"; then
    echo "== $name failed or timed out" | tee -a "$out/all"
    failed=1
  fi
done

# The ingest once more beside as many CPU burners as the machine has CPUs (as with a parallel
# build), every row marked "loaded".
echo "== peer/bench_ingest ${quick[*]} --load $(nproc)" | tee -a "$out/all"
# shellcheck disable=SC2086
if ! timeout --kill-after=10 300 "$build/bench/peer/bench_ingest" ${quick[*]} --load "$(nproc)" 2>&1 |
  tee "$out/bench_ingest_loaded" | tee -a "$out/all"; then
  echo "== peer/bench_ingest --load failed or timed out" | tee -a "$out/all"
  failed=1
fi

# The table: rows printed as table rows, and the platform's round trips turned into rows.
{
  awk '/^round trip .*: MsgSend/ {
         match($0, /MsgSend [0-9.]+/); ours = substr($0, RSTART + 8, RLENGTH - 8);
         match($0, /socketpair [0-9.]+/); raw = substr($0, RSTART + 11, RLENGTH - 11);
         kind = $0; sub(/^[^,]*, /, "", kind); sub(/:.*/, "", kind);
         printf "| message passing, round trip %s bytes, 1 client, %s | %s us | raw SOCK_SEQPACKET socketpair ping-pong | %s us | %.2f | <= 1.30 |\n", $3, kind, ours, raw, ours / raw }
       /clients on one server, 34\/26 bytes: MsgSend/ {
         match($0, /MsgSend [0-9]+/); ours = substr($0, RSTART + 8, RLENGTH - 8);
         match($0, /epoll server [0-9]+/); raw = substr($0, RSTART + 13, RLENGTH - 13);
         printf "| message passing, 8 clients, 34/26 bytes | %.0f us per round trip | raw socketpairs, epoll server | %.0f us | %.2f | <= 1.30 |\n", 8e6 / ours, 8e6 / raw, raw / ours }' \
    "$out/bench_platform" 2>/dev/null || true
  cat "$out"/bench_peer "$out"/bench_ingest "$out"/bench_ingest_loaded "$out"/bench_reads \
      "$out"/bench_qlweb "$out"/bench_plant "$out"/bench_prom "$out"/bench_opcua \
      "$out"/bench_vx_core 2>/dev/null |
    grep '^| ' || true
} >"$out/rows"

mkdir -p "$root/docs"
cpu=$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')
mem=$(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)
cmd="bash scripts/bench.sh${quick:+ ${quick[*]}}"
{
  echo "# Performance"
  echo
  echo "Written by \`$cmd\` on $(date -u '+%Y-%m-%d %H:%M UTC'). Every figure is measured beside its"
  echo "baseline in the same run, so ratios hold however fast or busy the machine is; the absolute"
  echo "figures are those of this machine at that time."
  echo
  echo "Machine: $(nproc) CPUs, $cpu, $mem of memory, $(uname -sr)."
  echo
  echo "| figure | value | baseline | baseline value | ratio | goal |"
  echo "| --- | --- | --- | --- | --- | --- |"
  cat "$out/rows"
  echo
  echo "Ratios are figure / baseline (for the 8 clients: time per round trip). Rates: samples"
  echo "per second; ingest counts from the first write to the point server until every sample is"
  echo "in the data files."
  echo
  echo "The notes below come from docs/performance_notes.md (edit them there: this file is written"
  echo "anew by each run)."
  echo
  [ -f "$root/docs/performance_notes.md" ] && cat "$root/docs/performance_notes.md" && echo
  echo "## Output of every benchmark"
  echo
  echo '```'
  # The run's scratch directory stands as <scratch>: no path of the machine goes into the file.
  sed "s|$out/tmp|<scratch>|g; s|$out|<scratch>|g" "$out/all"
  echo '```'
} >"$root/docs/PERFORMANCE.md"
echo "wrote docs/PERFORMANCE.md"
exit $failed
