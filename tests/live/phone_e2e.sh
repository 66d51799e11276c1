#!/usr/bin/env bash
# kavren-phone against the bridge over real UDP on loopback (kavren_bridge_host: the bridge
# with the real UDP adapter and the file key store, Mixxx played on its standard input):
#   pair (approved by the host's user) → the key file is 0600 → ping → play a note, which
#   reaches Mixxx → listen, which receives what Mixxx sends → the host restarts on the same
#   key store and the paired key is accepted without a new approval; a host with an empty
#   store tells the same phone to wait.
# Every wait is bounded. Prints one line per check and exits non-zero on the first failure.
# Usage: phone_e2e.sh BRIDGE_HOST KAVREN_PHONE
set -uo pipefail
host_program=$1
phone_program=$2

dir=$(mktemp -d "${TMPDIR:-/tmp}/kavren-phone-e2e.XXXXXX")
host_pid=
cleanup() {
  exec 3>&- 2>/dev/null
  [[ -n "$host_pid" ]] && kill "$host_pid" 2>/dev/null
  [[ -n "$host_pid" ]] && wait "$host_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

passed=0
pass() { echo "ok - $1"; passed=$((passed + 1)); }
fail() {
  echo "not ok - $1"
  for f in "$dir"/host*.out "$dir"/*.phone; do
    [[ -f "$f" ]] || continue
    echo "--- $(basename "$f")"
    sed 's/^/    /' "$f"
  done
  exit 1
}

# Waits for a line matching the extended regular expression in the file. The 60 s bound, by
# the clock, only stops a hang: every step here takes milliseconds, however busy the machine.
wait_for() {
  local file=$1 pattern=$2 end=$((SECONDS + 60))
  while ((SECONDS < end)); do
    grep -Eq -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# Starts the host on an ephemeral port with the given store; sets host_pid, port and fd 3
# (its standard input).
start_host() {
  local store=$1 name=$2
  rm -f "$dir/in"
  mkfifo "$dir/in"
  host_out=$dir/$name.out
  "$host_program" --port 0 --store "$store" --settings "$dir/settings.json" \
    <"$dir/in" >"$host_out" 2>&1 &
  host_pid=$!
  exec 3>"$dir/in"
  wait_for "$host_out" '^listening on UDP port [0-9]+$' || fail "$name: the bridge host started"
  port=$(sed -nE 's/^listening on UDP port ([0-9]+)$/\1/p' "$host_out")
}

stop_host() {
  echo quit >&3
  exec 3>&-
  for _ in $(seq 100); do
    kill -0 "$host_pid" 2>/dev/null || break
    sleep 0.05
  done
  wait "$host_pid"
  local status=$?
  host_pid=
  [[ $status -eq 0 ]] || fail "the bridge host exited with status $status"
}

# Answers come in milliseconds; the phone's timeout is a bound against a hang, not a time rule.
phone() { "$phone_program" "$1" 127.0.0.1 --port "$port" --timeout 30 "${@:2}"; }

key=$dir/phone.key
store=$dir/phones.json

# --- Pairing, approved by the user --------------------------------------------------------
start_host "$store" host1
phone pair --key-file "$key" --name "E2E phone" >"$dir/pair.phone" 2>&1 &
pair_pid=$!
wait_for "$host_out" '^approval [0-9]+ "E2E phone" 127\.0\.0\.1 [0-9]{4}$' ||
  fail "the host was asked to approve \"E2E phone\" with a code"
wait_for "$dir/pair.phone" '^Code: [0-9]{4}' || fail "the phone showed a code"
host_code=$(sed -nE 's/^approval [0-9]+ "E2E phone" 127\.0\.0\.1 ([0-9]{4})$/\1/p' "$host_out" | head -n 1)
phone_code=$(sed -nE 's/^Code: ([0-9]{4}).*/\1/p' "$dir/pair.phone" | head -n 1)
[[ "$host_code" == "$phone_code" ]] || fail "both sides show the same code ($host_code, $phone_code)"
pass "pairing asks for approval with the code the phone shows ($host_code)"
echo allow >&3
wait "$pair_pid" || fail "kavren-phone pair succeeded after approval (exit $?)"
grep -q '^Paired: ' "$dir/pair.phone" || fail "kavren-phone pair reported the pairing"
pass "kavren-phone pair: approved and paired"

[[ "$(stat -c %a "$key")" == 600 ]] || fail "the key file is 0600 (it is $(stat -c %a "$key"))"
grep -Eqx '[0-9a-f]{32}' "$key" || fail "the key file holds one 32-hex-digit key"
pass "key file written 0600 with one key"

# --- Ping, play, listen ---------------------------------------------------------------------
phone ping --key-file "$key" >"$dir/ping.phone" 2>&1 || fail "kavren-phone ping (exit $?)"
pass "kavren-phone ping answered with a verified pong"

phone play --key-file "$key" --note 1:play >"$dir/play.phone" 2>&1 || fail "kavren-phone play (exit $?)"
wait_for "$host_out" '^to-mixxx 90 01 7f$' || fail "the note reached Mixxx as 90 01 7f"
pass "kavren-phone play --note 1:play reaches Mixxx as 90 01 7f"

# It listens for a fixed time: long enough for the one frame on a machine whose every core
# is busy.
phone listen --key-file "$key" --seconds 5 >"$dir/listen.phone" 2>&1 &
listen_pid=$!
wait_for "$dir/listen.phone" '^listening to ' || fail "kavren-phone listen became the active phone"
echo "mixxx b0 07 40" >&3
wait "$listen_pid" || fail "kavren-phone listen ended without a bad frame (exit $?)"
grep -Eq '^MIDI \(signed, seq [0-9]+, counter [0-9]+\): b0 07 40$' "$dir/listen.phone" ||
  fail "kavren-phone listen received Mixxx's b0 07 40 as a signed frame"
grep -q '^received 1 MIDI frames (1 repeats dropped), 0 bad' "$dir/listen.phone" ||
  fail "the frame came twice and was counted once"
pass "kavren-phone listen receives Mixxx's MIDI signed, sent twice"
stop_host

# --- Restart on the same key store ----------------------------------------------------------
[[ "$(stat -c %a "$store")" == 600 ]] || fail "the key store is 0600"
start_host "$store" host2
phone ping --key-file "$key" >"$dir/ping-again.phone" 2>&1 ||
  fail "kavren-phone ping after the restart (exit $?)"
grep -q '^approval ' "$host_out" && fail "the restarted host asked for approval again"
pass "after a restart the paired key is accepted without a new approval"
stop_host

# The control: a host that never approved this key tells the phone to wait.
start_host "$dir/empty.json" host3
phone ping --key-file "$key" >"$dir/ping-unknown.phone" 2>&1
status=$?
[[ $status -eq 1 ]] || fail "a host with an empty key store refuses the key (exit $status)"
pass "a host with an empty key store refuses the same key"
stop_host

echo "$passed passed, 0 failed"
