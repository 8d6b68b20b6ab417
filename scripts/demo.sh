#!/usr/bin/env bash
# The whole system on this machine: installs what is missing, builds the programs (Release, no
# tests or benchmarks), starts a node in ./node whose point server simulates the ten points,
# lets the historian record for about 20 seconds and shows one point's last 20 seconds as CSV.
# The node keeps running afterwards: stop it with  bash tools/qlnode stop --node node
#
#   bash scripts/demo.sh [POINT]        (default point: Ferolt_14_0117)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
point=${1:-Ferolt_14_0117}
build=${QL_DEMO_BUILD:-build-demo}
record_seconds=${QL_DEMO_SECONDS:-20}

bash scripts/deps.sh
echo "== building into $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQL_TESTS=OFF -DQL_BENCH=OFF \
  >/dev/null
log=$build/demo-build.log
if ! cmake --build "$build" -j "$(nproc)" --target zorvek brumel vxserver quorlog qlquery vxpoint qlweb \
  >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "demo: the build failed; the whole output is in $log" >&2
  exit 1
fi

echo "== starting the node in ./node (histories in ./node/histories)"
bash tools/qlnode start --node node --histories node/histories --simulate --bin "$build"

echo "== recording for ${record_seconds} seconds"
sleep "$record_seconds"

to=$(date +%s)
from=$((to - record_seconds))
echo "== $point from $(date -d "@$from" '+%F %T') to $(date -d "@$to" '+%F %T') (t,v)"
"$build/tools/qlquery" --node "$root/node" range "$point" --from "$from" --to "$to"

# The same 20 seconds as a trend chart, with two more points beside the one shown.
chart=node/trend.png
chart_points=("$point")
for p in Ferolt_14_0502 Ferolt_24_0303; do [ "$p" = "$point" ] || chart_points+=("$p"); done
echo "== trend chart of ${chart_points[*]}: $root/$chart"
"$build/tools/qlquery" --node "$root/node" chart "${chart_points[@]}" --from "$from" --to "$to" \
  -o "$chart"

web=$(sed -n 's/.*qlweb: ready on //p' node/qlweb.log 2>/dev/null | tail -n 1)
[ -z "$web" ] || echo "== the trend page and the HTTP API (docs/HTTP.md): $web"

cat <<EOF
== the node is still recording
   query any point:  $build/tools/qlquery --node "\$PWD/node" range POINT --from -5min
   several points:   $build/tools/qlquery --node "\$PWD/node" summary Ferolt_14_0117 Ferolt_24_0303
   a chart:          $build/tools/qlquery --node "\$PWD/node" chart POINT... --from -10min -o FILE.png
   data files:       node/histories/POINT/POINT.YYYYMMDD.dat (16-byte samples: t, v)
   logs:             node/*.log
   stop it:          bash tools/qlnode stop --node node
EOF
