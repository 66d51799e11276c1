#!/usr/bin/env bash
# The real program's headless run, as the desktop starts it (KAVREN_VUVO_DESKTOP=1 keeps it up
# when the MIDI port cannot start, which is the case wherever there is no ALSA sequencer): its
# main queue, stores, control socket, a subscriber and commands from the command line, then
# `kavren-vuvo quit`, which ends it through the same sigwait as SIGTERM. Built with
# ThreadSanitizer, TSan's report of any race fails the run (TSAN_OPTIONS: halt_on_error=1 makes
# the program exit non-zero; the output is checked for reports too). Every wait is bounded.
# Usage: headless_run.sh KAVREN_VUVO
set -uo pipefail
program=$1
# Where a sequencer exists the run would publish a real port and listen on the Wi-Fi port: the
# VM stages cover that.
if [[ -e /dev/snd/seq ]]; then
  echo "skipped: this machine has an ALSA sequencer"
  exit 0
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/kavren-headless.XXXXXX")
pid=
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  echo "not ok - $1"
  for f in "$dir"/*.out; do
    [[ -f "$f" ]] || continue
    echo "--- $(basename "$f")"
    sed 's/^/    /' "$f"
  done
  exit 1
}

# A home of its own: no session bus, no Secret Service, no display, no sequencer.
mkdir -m 0700 -p "$dir/home" "$dir/run"
export HOME=$dir/home XDG_RUNTIME_DIR=$dir/run XDG_CONFIG_HOME=$dir/home/.config \
  XDG_DATA_HOME=$dir/home/.local/share XDG_STATE_HOME=$dir/home/.local/state
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS NOTIFY_SOCKET
client() { "$program" "$@" </dev/null; }

KAVREN_VUVO_DESKTOP=1 "$program" --headless </dev/null >"$dir/service.out" 2>&1 &
pid=$!
for _ in $(seq 600); do
  client status >"$dir/status.out" 2>&1 && break
  kill -0 "$pid" 2>/dev/null || fail "the service started"
  sleep 0.1
done
grep -q "MIDI" "$dir/status.out" || fail "kavren-vuvo status answered"
echo "ok - the service answers without a sequencer"

# A subscriber: its first line is the snapshot; it stays attached while commands run.
python3 - "$XDG_RUNTIME_DIR/kavren-vuvo/control" >"$dir/subscriber.out" 2>&1 <<'PY' &
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(120)
s.connect(sys.argv[1])
s.sendall(b"subscribe watch\n")
data = b""
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
    *lines, data = data.split(b"\n")
    for line in lines:
        print(line.split(b" ", 1)[0].decode())
    sys.stdout.flush()
PY
subscriber=$!
for _ in $(seq 600); do grep -q '^snapshot' "$dir/subscriber.out" 2>/dev/null && break; sleep 0.1; done
grep -q '^snapshot' "$dir/subscriber.out" || fail "a subscriber got the snapshot"
echo "ok - a subscriber attaches"

client retry >"$dir/retry.out" 2>&1
[[ $? -eq 1 ]] || fail "retry says the port still couldn't start"
client requests >"$dir/requests.out" 2>&1 || fail "requests answered"
client deny >"$dir/deny.out" 2>&1
[[ $? -eq 1 ]] || fail "deny says there is nothing to refuse"
client phones >"$dir/phones.out" 2>&1 || fail "phones answered"
echo "ok - commands answer while a subscriber is attached"

client quit >"$dir/quit.out" 2>&1 || fail "quit answered"
status=
for _ in $(seq 600); do
  if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid"
    status=$?
    pid=
    break
  fi
  sleep 0.1
done
[[ -n "$status" ]] || fail "the service ended after quit"
wait "$subscriber" 2>/dev/null
grep -q "ThreadSanitizer" "$dir/service.out" && fail "ThreadSanitizer reported nothing"
[[ $status -eq 0 ]] || fail "the service exited 0 (it exited $status)"
echo "ok - quit ends the service cleanly"
