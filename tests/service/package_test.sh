#!/usr/bin/env bash
# The Debian package: its contents, control fields and maintainer scripts, then a real install
# into a throwaway root (an overlay of this system, changes kept apart and thrown away) where
# the installed programs run by hand as the quorlog user with the units' own command lines,
# record and answer a query; then an upgrade keeps a changed conffile, a removal keeps the
# histories. Without the privileges for an overlay (or with QL_PACKAGE_TEST_UNPACK set) the
# package is unpacked with dpkg-deb -x and its programs run there instead.
# Usage: package_test.sh PACKAGE.deb
set -euo pipefail
deb=$(realpath "$1")
work=$(mktemp -d)
cleanup() {
  # An overlay mount lives in its own mount namespace and goes with it.
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# --- contents -------------------------------------------------------------------------------
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/contents"
for path in /usr/sbin/zorvek /usr/sbin/brumel /usr/sbin/vxserver /usr/sbin/quorlog \
  /usr/sbin/qlweb /lib/systemd/system/qlweb.service /usr/share/man/man8/qlweb.8.gz \
  /usr/sbin/qlforward /lib/systemd/system/qlforward.service /usr/share/man/man8/qlforward.8.gz \
  /usr/share/quorlog/web/index.html /usr/share/quorlog/web/node_modules/uplot/dist/uPlot.iife.min.js \
  /usr/bin/qlquery /usr/bin/vxpoint /usr/bin/qlnode /etc/quorlog/quorlog.toml \
  /lib/systemd/system/zorvek.service /lib/systemd/system/brumel.service \
  /lib/systemd/system/vxserver.service /lib/systemd/system/quorlog.service \
  /lib/systemd/system/quorlog.target \
  /usr/share/man/man8/zorvek.8.gz /usr/share/man/man8/brumel.8.gz \
  /usr/share/man/man8/vxserver.8.gz /usr/share/man/man8/quorlog.8.gz \
  /usr/share/man/man1/qlquery.1.gz /usr/share/man/man1/vxpoint.1.gz /usr/share/man/man1/qlnode.1.gz \
  /usr/share/bash-completion/completions/qlquery /usr/share/bash-completion/completions/vxpoint \
  /usr/share/bash-completion/completions/qlnode /usr/share/doc/quorlog/copyright \
  /usr/share/doc/quorlog/changelog.gz /usr/share/doc/quorlog/OPERATIONS.md.gz \
  /usr/share/doc/quorlog/CONFIG.md.gz; do
  grep -qx "$path" "$work/contents" || fail "the package lacks $path"
done
# Nothing of the running system: no node directory, no histories, no build paths.
if grep -E '^/(run|var|tmp|home|work)/' "$work/contents"; then fail "runtime paths packed"; fi
echo "contents ok"

dpkg-deb -f "$deb" Depends | grep -q adduser || fail "Depends lacks adduser"
# The libraries the programs link, found by the package build.
for lib in libc6 libstdc++6 libtomlplusplus3; do
  dpkg-deb -f "$deb" Depends | grep -q "$lib" || fail "Depends lacks $lib"
done
mkdir "$work/control"
dpkg-deb -e "$deb" "$work/control"
[ "$(cat "$work/control/conffiles")" = /etc/quorlog/quorlog.toml ] || fail "conffiles"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "$script is not executable"
  sh -n "$work/control/$script" || fail "$script does not parse"
done
echo "control ok"

# --- maintainer scripts against stubs that log what they are asked ---------------------------
stubs=$work/stubs
mkdir "$stubs"
for tool in adduser addgroup install deb-systemd-helper deb-systemd-invoke systemctl; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$tool" "$work" >"$stubs/$tool"
  chmod +x "$stubs/$tool"
done
# As on a first install: no unit is known to have been installed, every one counts as enabled.
printf '#!/bin/sh\necho "deb-systemd-helper $*" >>"%s/calls"\ncase "$*" in *debian-installed*) exit 1 ;; esac\n' \
  "$work" >"$stubs/deb-systemd-helper"
# getent passwd|group: whether the user or the group exists.
printf '#!/bin/sh\n[ -f "%s/$1-exists" ]\n' "$work" >"$stubs/getent"
chmod +x "$stubs/getent"
run_script() { PATH=$stubs:$PATH "$work/control/$1" "${@:2}"; }

run_script postinst configure
grep -q "^adduser --system --group .*quorlog$" "$work/calls" || fail "postinst made no system user"
grep -q "^install -d -o quorlog -g quorlog -m 0750 /var/lib/quorlog /var/lib/quorlog/histories" \
  "$work/calls" || fail "postinst made no state directories"
for unit in zorvek.service brumel.service vxserver.service quorlog.service qlweb.service \
  quorlog.target; do
  grep -q "^deb-systemd-helper enable $unit" "$work/calls" || fail "postinst does not enable $unit"
done
# qlforward needs its receiver first: known to the package, left for the administrator to enable.
grep -q "^deb-systemd-helper update-state qlforward.service" "$work/calls" ||
  fail "postinst does not know qlforward.service"
if grep -q "^deb-systemd-helper enable qlforward.service" "$work/calls"; then
  fail "postinst enables qlforward before it has a receiver"
fi
# A user made by hand without its group: the group is made, and the directories with it.
: >"$work/calls"
touch "$work/passwd-exists"
run_script postinst configure
if grep -q "^adduser" "$work/calls"; then fail "postinst made an existing user again"; fi
grep -q "^addgroup --system --quiet quorlog$" "$work/calls" || fail "postinst made no group for the user"
grep -q "^install -d -o quorlog -g quorlog" "$work/calls" || fail "postinst made no state directories"
: >"$work/calls"
touch "$work/group-exists"
run_script postinst configure 1.0.0
if grep -qE "^(adduser|addgroup)" "$work/calls"; then fail "an upgrade made the user again"; fi
run_script postrm purge
grep -q "^deb-systemd-helper purge" "$work/calls" || fail "purge leaves the units' state"
if grep -qE "rm|deluser" "$work/calls"; then fail "purge removes data or the user"; fi
echo "maintainer scripts ok"

# --- a throwaway root ------------------------------------------------------------------------
# The part that runs inside the root: install, start by hand, record, query, stop, upgrade,
# remove. Every command line and environment comes from the installed units.
cat >"$work/inside.sh" <<'INSIDE'
set -euo pipefail
deb=$1 out=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
# The man page index is rebuilt only on request: it takes longer than the rest of the test.
rm -f /var/lib/man-db/auto-update
dpkg -i "$deb" >"$out/dpkg.log" 2>&1 || { cat "$out/dpkg.log"; fail "dpkg -i"; }
getent passwd quorlog >/dev/null || fail "no quorlog user after the install"
[ "$(stat -c %U:%a /var/lib/quorlog/histories)" = quorlog:750 ] || fail "histories directory"
# The installed configuration is good for the installed historian.
runuser -u quorlog -- quorlog --check --config /etc/quorlog/quorlog.toml >"$out/check.log" 2>&1 ||
  { cat "$out/check.log"; fail "the installed configuration does not check"; }
man -w zorvek >/dev/null 2>&1 || ! command -v man >/dev/null || fail "no man page for zorvek"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify /lib/systemd/system/quorlog.target /lib/systemd/system/zorvek.service \
    /lib/systemd/system/brumel.service /lib/systemd/system/vxserver.service \
    /lib/systemd/system/quorlog.service /lib/systemd/system/qlweb.service ||
    fail "the installed units do not verify"
fi
# What systemd would do before the first start: the runtime directory of the user.
install -d -o quorlog -g quorlog -m 0750 /run/quorlog
start() {
  local unit=/lib/systemd/system/$1.service
  local exec env
  exec="$(sed -n 's/^ExecStart=//p' "$unit") ${2:-}"
  env=$(sed -n 's/^Environment=//p' "$unit" | tr '\n' ' ')
  # shellcheck disable=SC2086
  runuser -u quorlog -- env $env $exec >>"$out/$1.log" 2>&1 &
  echo $! >"$out/$1.pid"
  for _ in $(seq 100); do
    grep -q ready "$out/$1.log" && return 0
    sleep 0.1
  done
  cat "$out/$1.log"
  fail "$1 did not get ready"
}
for p in zorvek brumel vxserver quorlog; do start $p; done
# qlweb on a free port (the machine may serve the default one already).
start qlweb "--listen 127.0.0.1:0"
port=$(sed -n 's/.*qlweb: ready on http:\/\/127.0.0.1:\([0-9]*\).*/\1/p' "$out/qlweb.log")
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'GET /metrics HTTP/1.0\r\n\r\n' >&3
metrics=$(cat <&3)
exec 3<&-
grep -q "^HTTP/1.[01] 200" <<<"$metrics" || { echo "$metrics" | head; fail "qlweb /metrics"; }
# The installed clients find the node by their installed default, /run/quorlog.
for v in 11.5 12.5 13.5; do
  runuser -u quorlog -- vxpoint write Ferolt_14_0117 "$v" >/dev/null || fail "vxpoint write"
  sleep 0.3
done
runuser -u quorlog -- qlquery flush >/dev/null || fail "qlquery flush"
runuser -u quorlog -- qlquery range Ferolt_14_0117 --from -1min >"$out/range.csv" ||
  fail "qlquery range"
grep -q ",13.5" "$out/range.csv" || { cat "$out/range.csv"; fail "the query lacks the last write"; }
# An engineer's own account in the group quorlog queries too; one outside it is told why not.
useradd -M -N -g nogroup -G quorlog -s /usr/sbin/nologin engineer
useradd -M -N -g nogroup -s /usr/sbin/nologin visitor
runuser -u engineer -- qlquery range Ferolt_14_0117 --from -1min | grep -q ",13.5" ||
  fail "a member of the group quorlog cannot query"
if runuser -u visitor -- qlquery flush >"$out/visitor.log" 2>&1; then fail "a visitor queried"; fi
grep -q "belongs to user quorlog and group quorlog (mode 0750)" "$out/visitor.log" ||
  { cat "$out/visitor.log"; fail "the visitor is not told what it needs"; }
ls /var/lib/quorlog/histories/Ferolt_14_0117/*.dat >/dev/null || fail "no data file"
for p in qlweb quorlog vxserver brumel zorvek; do
  kill -TERM "$(cat "$out/$p.pid")"
  for _ in $(seq 100); do kill -0 "$(cat "$out/$p.pid")" 2>/dev/null || break; sleep 0.1; done
done
grep -q "<5>\|notice" "$out/zorvek.log" || fail "the log lines have no level"
[ -s /var/lib/quorlog/vxserver.state ] || fail "vxserver kept no state"
# An upgrade keeps the site's configuration.
echo "# site setting" >>/etc/quorlog/quorlog.toml
dpkg -i --force-confold "$deb" >"$out/dpkg.log" 2>&1 || { cat "$out/dpkg.log"; fail "reinstall"; }
grep -q "site setting" /etc/quorlog/quorlog.toml || fail "the upgrade lost the conffile's change"
# A removal takes the programs and keeps configuration and data; a purge keeps the data.
dpkg -r quorlog >"$out/dpkg.log" 2>&1 || { cat "$out/dpkg.log"; fail "dpkg -r"; }
[ ! -e /usr/sbin/quorlog ] || fail "removal left the historian"
[ -f /etc/quorlog/quorlog.toml ] || fail "removal took the configuration"
dpkg -P quorlog >"$out/dpkg.log" 2>&1 || { cat "$out/dpkg.log"; fail "dpkg -P"; }
[ ! -e /etc/quorlog/quorlog.toml ] || fail "purge left the configuration"
ls /var/lib/quorlog/histories/Ferolt_14_0117/*.dat >/dev/null || fail "purge took the histories"
echo "installed, recorded, queried, upgraded, removed"
INSIDE

overlay_works() {
  [ -z "${QL_PACKAGE_TEST_UNPACK:-}" ] || return 1
  [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null || return 1
  mkdir -p "$work/probe/u" "$work/probe/w" "$work/probe/m"
  unshare -m sh -c "mount -t overlay overlay -o lowerdir=/,upperdir=$work/probe/u,workdir=$work/probe/w $work/probe/m" 2>/dev/null
}

if overlay_works; then
  root=$work/root
  mkdir -p "$root/u" "$root/w" "$root/m" "$work/out"
  cp "$deb" "$work/out/quorlog.deb"
  cp "$work/inside.sh" "$work/out/inside.sh"
  # The root sees this system as it is, with its own /run, /tmp, /proc and the host's /dev;
  # the test's files come in through a bind mount.
  unshare -m -p -f --mount-proc=/proc sh -ec "
    mount -t overlay overlay -o lowerdir=/,upperdir=$root/u,workdir=$root/w $root/m
    mount -t tmpfs tmpfs $root/m/run
    mount -t tmpfs tmpfs $root/m/tmp
    mount -t proc proc $root/m/proc
    mount --rbind /dev $root/m/dev
    mkdir -p $root/m/tmp/test
    mount --bind $work/out $root/m/tmp/test
    chroot $root/m bash /tmp/test/inside.sh /tmp/test/quorlog.deb /tmp/test
  " || fail "in the throwaway root"
  echo "throwaway root ok"
else
  echo "no overlay (needs root and mount namespaces): unpacking with dpkg-deb -x instead"
  root=$work/x
  dpkg-deb -x "$deb" "$root"
  node=$work/node hist=$work/histories
  mkdir -p "$node" "$hist"
  chmod 700 "$node"
  export QUORLOG_NODE_DIR=$node QUORLOG_HISTORIES=$hist
  pids=()
  for p in zorvek brumel vxserver quorlog; do
    exec=$(sed -n 's/^ExecStart=//p' "$root/lib/systemd/system/$p.service")
    exec=${exec//\/var\/lib\/quorlog/$work}
    # shellcheck disable=SC2086
    "$root"$exec >>"$work/$p.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do grep -q ready "$work/$p.log" && break; sleep 0.1; done
    grep -q ready "$work/$p.log" || { cat "$work/$p.log"; fail "$p did not get ready"; }
  done
  "$root/usr/bin/vxpoint" write Ferolt_14_0117 13.5 >/dev/null || fail "vxpoint write"
  sleep 0.3
  "$root/usr/bin/qlquery" flush >/dev/null || fail "qlquery flush"
  "$root/usr/bin/qlquery" range Ferolt_14_0117 --from -1min | grep -q ",13.5" ||
    fail "the query lacks the write"
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[i]}"; wait "${pids[i]}" || true; done
  echo "unpacked programs ok"
fi
echo "ok"
