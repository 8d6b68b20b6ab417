#!/usr/bin/env bash
# A node at plant scale on this machine: installs what is missing, builds the programs
# (Release, no tests or benchmarks), writes a configuration of N generated points (default
# 10,000) to ./plant-node/plant.toml, starts a node in ./plant-node whose point server moves
# every one of them once a second, lets it record for a while, then lists the points and shows
# one point's last minute. The node keeps running: stop it with
#   bash tools/qlnode stop --node plant-node
#
#   bash scripts/plant_demo.sh [N]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
n=${1:-10000}
build=${QL_DEMO_BUILD:-build-demo}
node=plant-node
record_seconds=${QL_DEMO_SECONDS:-15}

bash scripts/deps.sh
echo "== building into $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQL_TESTS=OFF -DQL_BENCH=OFF \
  >/dev/null
log=$build/demo-build.log
if ! cmake --build "$build" -j "$(nproc)" --target zorvek brumel vxserver quorlog qlquery \
  >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "plant_demo: the build failed; the whole output is in $log" >&2
  exit 1
fi

mkdir -p "$node"
echo "== $n generated points in $node/plant.toml"
bash scripts/plant_config.sh "$n" >"$node/plant.toml"
echo "== starting the node in ./$node"
QLNODE_READY_TIMEOUT=${QLNODE_READY_TIMEOUT:-120} bash tools/qlnode start --node "$node" \
  --config "$node/plant.toml" --simulate --bin "$build"

echo "== recording for ${record_seconds} seconds"
sleep "$record_seconds"
qlquery=("$build/tools/qlquery" --node "$root/$node")
echo "== the first of the $n recorded points (qlquery points)"
# head ends the listing early; qlquery's broken pipe is no failure here.
"${qlquery[@]}" points --format table | head -n 12 || true
point=$(printf 'Plant_%06d' $(((n + 1) / 2)))
echo "== $point over the last minute (qlquery range)"
"${qlquery[@]}" range "$point" --from -1min --format table | tail -n 8 || true
cat <<MSG
== the node is still recording
   every point:  ${qlquery[*]} points
   one point:    ${qlquery[*]} range Plant_000001 --from -5min
   stop it:      bash tools/qlnode stop --node $node
MSG
