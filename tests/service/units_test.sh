#!/usr/bin/env bash
# systemd-analyze verify on every unit of this build, pointed at the programs and man pages of
# the build (the installed paths do not exist here). Without systemd as PID 1 nothing is
# started: verify loads each unit, checks its settings, its dependencies, that its programs
# exist and are executable and that its man pages resolve.
# Usage: units_test.sh BUILD_DIR
set -euo pipefail
build=$1
if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is not installed"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

units=("$build"/packaging/systemd/*.service "$build"/packaging/systemd/quorlog.target)
checked=()
for unit in "${units[@]}"; do
  name=$(basename "$unit")
  program=$(sed -n 's|^ExecStart=[^ ]*/\([^/ ]*\).*|\1|p' "$unit")
  path=""
  for dir in servers historian tools qlweb forward; do
    [ -n "$program" ] && [ -x "$build/$dir/$program" ] && path=$build/$dir/$program
  done
  if [ -n "$program" ] && [ -z "$path" ]; then
    echo "SKIP $name: $program is not built here"
    continue
  fi
  sed "s|^ExecStart=[^ ]*|ExecStart=$path|" "$unit" >"$work/$name"
  checked+=("$work/$name")
done
# Every unit names the others it orders itself after: they are verified together.
out=$(MANPATH=$build/packaging/man systemd-analyze verify "${checked[@]}" 2>&1) || {
  echo "$out"
  exit 1
}
if [ -n "$out" ]; then
  echo "$out"
  exit 1
fi
echo "verified: ${checked[*]##*/}"

# The sandbox of each service, as systemd rates it (0 fully confined .. 10 unconfined): at most
# 2.0, "OK".
for unit in "${checked[@]}"; do
  [[ $unit == *.service ]] || continue
  if ! systemd-analyze security --offline=yes --threshold=20 "$unit" >"$work/security" 2>&1; then
    tail -n 5 "$work/security"
    echo "FAIL: $(basename "$unit") is exposed above 2.0"
    exit 1
  fi
  echo "$(basename "$unit"): $(tail -n 1 "$work/security" | sed 's/.*: //')"
done

# What the units promise to each other and to the node.
fail() { echo "FAIL: $*"; exit 1; }
for unit in "$work"/*.service; do
  name=$(basename "$unit")
  for line in Type=notify Restart=on-failure User=quorlog RuntimeDirectory=quorlog \
    RuntimeDirectoryPreserve=yes StateDirectory=quorlog ProtectSystem=strict NoNewPrivileges=yes \
    PrivateTmp=yes Environment=QUORLOG_NODE_DIR=/run/quorlog Environment=QUORLOG_NODE_GROUP=quorlog \
    RuntimeDirectoryMode=0750 WantedBy=quorlog.target; do
    grep -qx "$line" "$unit" || fail "$name lacks $line"
  done
done
grep -qx "After=zorvek.service" "$work/brumel.service" || fail "brumel is not ordered after zorvek"
grep -qx "After=zorvek.service brumel.service" "$work/vxserver.service" ||
  fail "vxserver is not ordered after zorvek and brumel"
grep -qx "After=zorvek.service brumel.service vxserver.service" "$work/quorlog.service" ||
  fail "the historian is not ordered after its peers"
grep -q "^Wants=zorvek.service brumel.service vxserver.service quorlog.service" \
  "$work/quorlog.target" || fail "quorlog.target does not want every service"
echo "ok"
