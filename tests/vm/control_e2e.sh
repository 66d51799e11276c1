#!/usr/bin/env bash
# A computer without a screen, reached over SSH, inside the VM of scripts/vm/run.sh:
# `kavren-vuvo --headless` started with no terminal (as a service or an SSH command starts it),
# then, through its control socket, the way a user at another shell would:
#   - status, requests, approve with the code kavren-phone shows, the phone playing into the
#     port (aseqdump standing in for Mixxx), phones, forget;
#   - a wrong code said and left open for the right one, three wrong codes refusing the phone,
#     answers without a request, "show" without a window, a mistyped command;
#   - another user's connection refused, the socket folder's mode, a second start;
#   - a killed run's socket answered as "not running" (3), and replaced by the next run;
#   - the log printed after the run ended.
# Prints each check in gtest's format and the transcript of the session.
# Usage: control_e2e.sh KAVREN_VUVO KAVREN_PHONE
set -u
vuvo=$1
phone_program=$2

dir=$(mktemp -d "${TMPDIR:-/tmp}/kavren-control.XXXXXX")
export HOME=$dir XDG_DATA_HOME=$dir/data XDG_CONFIG_HOME=$dir/config XDG_STATE_HOME=$dir/state
# Sockets cannot live on the VM's shared /tmp (9p): the runtime folder goes to its own /run.
export XDG_RUNTIME_DIR=/run/user-kavren
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
chmod 755 "$dir"

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
remove_at_exit=("$dir" "$XDG_RUNTIME_DIR")
wait_limit=60

echo "[==========] kavren-vuvo's commands against the headless program without a terminal"
transcript=$dir/transcript
out=$dir/last

start() {
  setsid "$vuvo" --headless </dev/null >"$dir/vuvo.out" 2>&1 &
  vuvo_pid=$!
  pids+=("$vuvo_pid")
  wait_for "$dir/vuvo.out" 'Wi-Fi: listening on UDP 21928 '
}
check "kavren-vuvo --headless starts without a terminal" start

check "the socket folder is private (0700)" \
  test "$(stat -c %a "$XDG_RUNTIME_DIR/kavren-vuvo")" = 700
status_rows() {
  cmd status && said "Wi-Fi: listening on UDP port 21928" && said "MIDI port “Kavren Vuvo”: up" &&
    said "Phone: not connected" && said "This computer:"
}
check "status shows the menu's rows, Wi-Fi and the MIDI port" status_rows
check "requests without a request" eval 'cmd requests && said "No phone is asking"'

# --- Pairing, approved with the code the phone shows -----------------------------------------
pair() {
  "$phone_program" pair 127.0.0.1 --key-file "$dir/$1.key" --name "$2" --timeout 60 >"$dir/$1.pair" 2>&1 &
  pair_pid=$!
  pids+=("$pair_pid")
  wait_for "$dir/$1.pair" '^Code: [0-9]{4}' 60 || return 1
  code=$(sed -nE 's/^Code: ([0-9]{4}).*/\1/p' "$dir/$1.pair" | tail -n 1)
  local end=$((SECONDS + 20))
  until cmd requests && said "“$2”"; do ((SECONDS < end)) || return 1; sleep 0.1; done
}
check "a pairing phone shows up in requests, without its code" eval 'pair first "SSH phone" && ! said "$code"'
check "the request names approve CODE" said "kavren-vuvo approve CODE"
check "approve --no-code is refused for a phone that shows a code" eval '! cmd approve --no-code && said "shows a code"'
approved() {
  cmd approve "$code" && said "Allowed “SSH phone”" && wait "$pair_pid" && test -s "$dir/first.key"
}
check "approve CODE allows it and the phone gets its key" approved
check "the program's output says it was approved" wait_for "$dir/vuvo.out" 'Allowed “SSH phone”\.'

aseqdump -p "Kavren Vuvo" >"$dir/dump.out" 2>&1 &
pids+=($!)
sleep 1
plays() {
  "$phone_program" play 127.0.0.1 --key-file "$dir/first.key" --timeout 10 --note 1:play >"$dir/play.out" 2>&1 &&
    wait_for "$dir/dump.out" 'Note on +0, note 1, velocity 127'
}
check "the approved phone plays into the port" plays
# No Secret Service answers in the VM: the phone went to the private file, and status says so.
check "status says approved phones are kept in the private file" \
  eval 'cmd status && said "Approved phones are kept in a private file" && said "Approved phones: “SSH phone”"'
check "phones lists its name" eval 'cmd phones && said "SSH phone" && ! grep -Eq "[0-9a-f]{32}" "$out"'
check "forget needs a name or --all" eval 'cmd forget; test $? -eq 2'
check "forget NAME forgets that phone" \
  eval 'cmd forget "SSH phone" && said "Forgot “SSH phone”" && cmd phones && said "No approved phones"'
check "forget of a name never approved fails" eval '! cmd forget "SSH phone" && said "No phone is approved as"'

# --- Refusals ----------------------------------------------------------------------------
wrong_then_right() {
  pair second "Other phone" || return 1
  local wrong=$(printf '%04d' $(((10#$code + 1) % 10000)))
  ! cmd approve "$wrong" && said "not the code" && cmd requests && said "“Other phone”" &&
    cmd approve "$code" && said "Allowed “Other phone”" && wait "$pair_pid" && test -s "$dir/second.key"
}
check "a wrong code says so and leaves the request open for the right one" wrong_then_right
check "the log calls it a wrong code" wait_for "$dir/vuvo.out" 'a wrong code was typed for “Other phone” \(1 of 3\)'
# A host on the same network pairs blind from another address (a throwaway key, its reveal
# repeated every 2 s, nothing read) and is shown first: the phone that pairs after it is asked
# beside it, and the code that phone shows approves that phone.
blind_beside() {
  /usr/bin/python3 -c '
import hashlib, socket, time
# The P-256 generator point: a valid public key, its private half of no use to anyone here.
pub = bytes.fromhex("04"
    "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
    "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5")
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.2", 0))
to = ("127.0.0.1", 21928)
s.sendto(b"M\x24" + bytes(8) + hashlib.sha256(pub).digest(), to)
while True:
    s.sendto(b"M\x26" + bytes(8) + pub + b"Blind phone", to)
    time.sleep(2)
' &
  blind_pid=$!
  pids+=("$blind_pid")
  local end=$((SECONDS + 20))
  until cmd requests && said "“Blind phone”"; do ((SECONDS < end)) || return 1; sleep 0.1; done
  "$phone_program" pair 127.0.0.1 --key-file "$dir/fourth.key" --name "Fourth phone" --timeout 60 \
    >"$dir/fourth.pair" 2>&1 &
  pair_pid=$!
  pids+=("$pair_pid")
  wait_for "$dir/fourth.pair" '^Code: [0-9]{4}' 60 || return 1
  code=$(sed -nE 's/^Code: ([0-9]{4}).*/\1/p' "$dir/fourth.pair" | tail -n 1)
  end=$((SECONDS + 20))
  until cmd requests && said "1 more phone is asking too"; do
    ((SECONDS < end)) || return 1
    sleep 0.1
  done
  said "“Blind phone”" || return 1
  # One time in 10,000 the blind request shows the same code: then neither is chosen, and
  # refusing the one shown (the blind one) leaves the phone's.
  local shared=
  cmd approve "$code" || { said "More than one phone" && shared=1 && cmd deny && cmd approve "$code"; } ||
    return 1
  said "Allowed “Fourth phone”" && wait "$pair_pid" && test -s "$dir/fourth.key" || return 1
  [[ -n $shared ]] || { cmd requests && said "“Blind phone”" && cmd deny && said "Refused “Blind phone”"; } ||
    return 1
  kill "$blind_pid"
}
check "a blind pairing from another address never takes the phone's turn" blind_beside
three_wrong() {
  pair third "Third phone" || return 1
  local wrong=$(printf '%04d' $(((10#$code + 1) % 10000)))
  ! cmd approve "$wrong" && ! cmd approve "$wrong" && ! cmd approve "$wrong" && said "3 times" &&
    ! wait "$pair_pid" && ! test -s "$dir/third.key"
}
check "three wrong codes refuse the phone" three_wrong
check "approve without a request fails" eval '! cmd approve 1234 && said "No phone is asking"'
check "deny without a request fails" eval '! cmd deny'
check "show has no window to open here" eval '! cmd show && said "without a window"'
check "a usage error is status 2" eval 'cmd approve 12; test $? -eq 2'
check "a mistyped command is a usage error that names the command meant" \
  eval 'cmd stauts; test $? -eq 2 && said "did you mean status?"'
check "log prints the run's log" eval 'cmd log && said "MIDI port is up"'
second_start() {
  printf '$ kavren-vuvo --headless\n' >>"$transcript"
  "$vuvo" --headless </dev/null >"$out" 2>&1
  local status=$?
  cat "$out" >>"$transcript"
  ((status == 1)) && said "already running (process $vuvo_pid)" && said "kavren-vuvo status"
}
check "a second start refuses (1) and says how to reach the running one" second_start

# Another user who gets past the folder (here with the right to ignore its mode) is refused by
# the server's check of the peer's credentials.
other_user() {
  setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=+dac_override --ambient-caps=+dac_override \
    /usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
s.sendall(b"phones\n")
data = b""
while True:
    chunk = s.recv(4096)
    if not chunk: break
    data += chunk
print(data.decode())
' "$XDG_RUNTIME_DIR/kavren-vuvo/control" >"$dir/other.out" 2>&1
  grep -q '^err Refused' "$dir/other.out" && grep -q '^exit 1' "$dir/other.out" ||
    { cat "$dir/other.out"; return 1; }
}
check "another user's connection is refused" other_user

# --- A killed run, and the next one --------------------------------------------------------
killed() {
  kill -KILL "$vuvo_pid"
  wait "$vuvo_pid" 2>/dev/null
  test -S "$XDG_RUNTIME_DIR/kavren-vuvo/control" || return 1
  cmd status
  [[ $? -eq 3 ]] && said "not running"
}
check "a killed run's socket answers \"not running\" (3)" killed
restarted() {
  start && cmd status && said "Wi-Fi: listening"
}
check "the next run replaces the dead socket" restarted
stops() {
  kill -TERM "$vuvo_pid"
  wait "$vuvo_pid" && ! test -e "$XDG_RUNTIME_DIR/kavren-vuvo/control"
}
check "SIGTERM ends it with status 0 and removes the socket" stops
check "log prints the last run's log once nothing runs" eval 'cmd log && said "Wi-Fi: listening"'

echo "--- transcript"
sed 's/^/    /' "$transcript"
echo "--- kavren-vuvo's output"
sed 's/^/    /' "$dir/vuvo.out"
finish
