#!/usr/bin/env bash
# DNS-SD advertisement against a real Avahi daemon, with the Wi-Fi side of the program
# (kavren_advertise_check) and nothing else:
#   - no system bus at all: one "DNS-SD unavailable" line, and UDP is answered all the same;
#   - the bus, then the daemon, come up: the service appears under the computer's name with
#     its port and its two TXT entries;
#   - a second copy (its own port, the same name) is renamed, not refused;
#   - the daemon dies and comes back: a copy started meanwhile logs its one line and serves
#     UDP, and every copy is published again;
#   - stopped copies exit cleanly and their services go away.
# Runs as root in private network, mount, UTS and PID namespaces: its own loopback, its own
# /run (so its own system bus and avahi-daemon, whatever the machine runs), its own host
# name. When it ends, for whatever reason, the kernel ends every process it started.
# Needs avahi-daemon, avahi-utils, dbus, iproute2 and util-linux.
# Usage: avahi_test.sh <kavren_advertise_check binary>
set -euo pipefail
program=$(readlink -f "$1")

if [[ ${KAVREN_IN_NAMESPACE:-} != 1 ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "SKIP: needs root for its private namespaces"
    exit 77
  fi
  for tool in unshare ip hostname dbus-daemon avahi-daemon avahi-browse timeout head; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/install-deps.sh installs it)"; exit 1; }
  done
  # --kill-child: if the test is killed from outside (a ctest timeout), so is everything in it.
  KAVREN_IN_NAMESPACE=1 exec unshare --net --mount --uts --pid --fork --mount-proc --kill-child \
    bash "$0" "$program"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kavren-avahi.XXXXXX")
pids=()
cleanup() {
  local status=$?
  if [[ $status -ne 0 ]]; then
    echo "--- avahi-browse"
    timeout 10 avahi-browse -rpt _kavren._udp 2>&1 || true
  fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [[ $status -ne 0 ]]; then
    for log in "$work"/*.log; do
      [[ -e $log ]] || continue
      echo "--- $(basename "$log")"
      cat "$log"
    done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  exit 1
}

# Polls a condition every 0.2 s until it holds or six times $1 seconds have passed: $1 is what
# a quiet machine needs at most, and the bound only stops a hang, so a machine whose every
# core is busy stays inside it.
wait_until() {
  local deadline=$((SECONDS + $1 * 6))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

readonly unavailable="Wi-Fi: DNS-SD unavailable (no Avahi daemon); phones must be given this computer's address"
readonly host=kavren-live

mount -t tmpfs kavren-run /run
mkdir -p /run/dbus /run/avahi-daemon
hostname "$host"
ip link set lo up

cat >"$work/avahi-daemon.conf" <<CONF
[server]
allow-interfaces=lo
use-ipv4=yes
use-ipv6=no
[wide-area]
enable-wide-area=no
[publish]
publish-workstation=no
publish-hinfo=no
CONF

count() { grep -cF -- "$2" "$work/$1.log" || true; }
logged() { grep -qF -- "$2" "$work/$1.log"; }

declare -A port pid
start_copy() {
  "$program" 0 >"$work/$1.log" 2>&1 &
  pid[$1]=$!
  pids+=("${pid[$1]}")
  wait_until 10 logged "$1" "Wi-Fi: listening on UDP" || fail "$1 did not start listening"
  port[$1]=$(sed -n 's/^port //p' "$work/$1.log")
}

# Gone, or a zombie waiting for `wait`.
exited() { [[ ! -e /proc/$1 ]] || grep -q '^State:[[:space:]]*Z' "/proc/$1/status"; }

stop_copy() {
  kill -TERM "${pid[$1]}"
  wait_until 10 exited "${pid[$1]}" || fail "$1 did not stop"
  wait "${pid[$1]}" || fail "$1 exited with status $?"
  logged "$1" "stopped" || fail "$1 did not tear down"
}

# A phone's legacy bye ("M" 0x7F), answered by the program with "echo: " and the datagram. It
# has to look like a phone's frame: the listener drops anything else before it has a connection.
echoes() {
  local reply
  reply=$(
    exec 3<>"/dev/udp/127.0.0.1/$1"
    printf 'M\x7f' >&3
    timeout 30 head -c 8 <&3
  ) || return 1
  [[ $reply == $'echo: M\x7f' ]]
}

daemon_pid=
start_daemon() {
  avahi-daemon -f "$work/avahi-daemon.conf" --no-drop-root --no-chroot --no-rlimits --no-proc-title \
    >>"$work/avahi-daemon.log" 2>&1 &
  daemon_pid=$!
  pids+=("$daemon_pid")
}

# In its parsable output avahi-browse escapes a space in a name as \032 and "#" as \035.
browse() { avahi-browse -rpt _kavren._udp 2>/dev/null | grep '^=' || true; }
# avahi-browse prints TXT entries last one first: on the wire this is v=2, then p=3.
readonly txt='"p=3" "v=2"'
published_on() { browse | grep -qF ";_kavren._udp;local;$host.local;127.0.0.1;$1;$txt"; }
published_as() { browse | grep -qxF "=;lo;IPv4;$1;_kavren._udp;local;$host.local;127.0.0.1;$2;$txt"; }
services() { browse | wc -l; }

# 1. No system bus, no daemon.
start_copy first
wait_until 10 logged first "$unavailable" || fail "no DNS-SD line without a daemon"
echoes "${port[first]}" || fail "UDP not answered without a daemon"

# 2. The bus, then the daemon: the copy that is already running publishes itself.
dbus-daemon --system --fork --print-pid >"$work/bus.pid"
pids+=("$(cat "$work/bus.pid")")
start_daemon
wait_until 20 published_as "$host" "${port[first]}" || fail "service not published once the daemon came up"
wait_until 5 logged first "Wi-Fi: advertised over DNS-SD as \"$host\"" || fail "publication not logged"
[[ $(count first "$unavailable") -eq 1 ]] || fail "DNS-SD line logged $(count first "$unavailable") times"
echoes "${port[first]}" || fail "UDP not answered after publication"

# 3. A second copy with the same name is renamed.
start_copy second
wait_until 20 published_as "$host\\032\\0352" "${port[second]}" || fail "second copy not published as \"$host #2\""
logged second "Wi-Fi: DNS-SD name \"$host\" is taken; advertising as \"$host #2\"" || fail "rename not logged"
[[ $(count second "$unavailable") -eq 0 ]] || fail "DNS-SD line logged although the daemon runs"

# 4. The daemon goes away and comes back.
kill "$daemon_pid"
wait "$daemon_pid" || true
wait_until 10 eval '[[ $(count first "$unavailable") -eq 2 ]]' || fail "losing the daemon not logged once"
start_copy third
wait_until 10 logged third "$unavailable" || fail "no DNS-SD line for a copy started without a daemon"
echoes "${port[third]}" || fail "UDP not answered while the daemon is away"
echoes "${port[first]}" || fail "UDP stopped when the daemon went away"
start_daemon
for copy in first second third; do
  wait_until 20 published_on "${port[$copy]}" || fail "$copy not published again after the daemon restarted"
done
[[ $(services) -eq 3 ]] || fail "expected 3 services, found $(services)"
# One line per outage each: the first copy saw two, the others one.
for expected in first:2 second:1 third:1; do
  copy=${expected%:*}
  [[ $(count "$copy" "$unavailable") -eq ${expected#*:} ]] || fail "$copy logged its DNS-SD line $(count "$copy" "$unavailable") times"
done

# 5. Stopped copies tear down cleanly and leave nothing published.
for copy in first second third; do stop_copy "$copy"; done
wait_until 10 eval '[[ $(services) -eq 0 ]]' || fail "services left behind: $(browse)"

echo "avahi advertisement: 1 passed, 0 failed"
