#!/usr/bin/env bash
# The program end to end on a real ALSA sequencer, inside the VM of scripts/vm/run.sh:
# `kavren-vuvo --headless` with a phone approved beforehand in the key store's file, then
#   - its port "Kavren Vuvo" (client "Kavren Vuvo", port 0) in `aconnect -l`;
#   - kavren-phone playing notes over UDP on 127.0.0.1, which aseqdump (standing in for Mixxx)
#     reads from the port in order;
#   - MIDI written to the port (aplaymidi, standing in for Mixxx) reaching `kavren-phone listen`;
#   - a client whose port is "Test Bluetooth" taken as the Bluetooth phone and relayed both
#     ways, and let go when it exits, while "Kavren Bluetooth" is never taken;
#   - SIGTERM ending the program with status 0.
# Prints each check in gtest's format so the VM's result line counts them, and the
# `aconnect -l` listings. Exits 0 only when every check passed.
# Usage: e2e.sh KAVREN_VUVO KAVREN_PHONE SEQ_PEER
set -u
vuvo=$1
phone_program=$2
peer_program=$3

dir=$(mktemp -d "${TMPDIR:-/tmp}/kavren-e2e.XXXXXX")
export HOME=$dir XDG_DATA_HOME=$dir/data XDG_CONFIG_HOME=$dir/config XDG_STATE_HOME=$dir/state
export XDG_RUNTIME_DIR=$dir/run
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
mkdir -p -m 700 "$XDG_RUNTIME_DIR"

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
remove_at_exit=("$dir")

echo "[==========] Kavren Vuvo end to end on a real sequencer"
show() {
  echo "--- $1"
  sed 's/^/    /' "$2"
}
# aseqdump's lines with runs of spaces squeezed: "0:1 Note on 0, note 1, velocity 127".
# What the phones played, without the requests for Mixxx's lights (control 102 on channel 16)
# that each phone's arrival sends: each `kavren-phone play` is a new connection.
events() { tr -s ' ' <"$dir/dump.out" | grep -E 'Note|Control' | grep -v 'Control change 15, controller 102, value 127'; }
requests_for_lights() { grep -c 'controller 102, value 127' "$dir/dump.out"; }

# --- A phone approved beforehand, in the key store's file ------------------------------------
approve_phone_beforehand

# --- The program --------------------------------------------------------------------------
"$vuvo" --headless </dev/null >"$dir/vuvo.out" 2>&1 &
vuvo_pid=$!
pids+=("$vuvo_pid")
started() {
  wait_for "$dir/vuvo.out" '"Kavren Vuvo" MIDI port is up' &&
    wait_for "$dir/vuvo.out" 'Wi-Fi: listening on UDP 21928 '
}
check "kavren-vuvo --headless starts its MIDI port and Wi-Fi" started

aconnect -l >"$dir/aconnect.out" 2>&1
show "aconnect -l" "$dir/aconnect.out"
port_listed() {
  awk '/^client [0-9]+: / { inside = ($0 ~ /^client [0-9]+: .Kavren Vuvo. /) }
       inside && /^    0 .Kavren Vuvo/ { found = 1 }
       END { exit !found }' "$dir/aconnect.out"
}
check "aconnect -l lists client \"Kavren Vuvo\" with port 0 \"Kavren Vuvo\"" port_listed

# --- Phone → Mixxx over Wi-Fi -----------------------------------------------------------------
aseqdump -p "Kavren Vuvo" >"$dir/dump.out" 2>&1 &
pids+=($!)
# aseqdump's first lines reach the file only with its first event; its subscription shows in
# the listing at once.
subscribed() {
  local end=$((SECONDS + 15))
  while ((SECONDS < end)); do
    aconnect -l | grep -A2 "^client [0-9]*: 'Kavren Vuvo'" | grep -q 'Connecting To:' && return 0
    sleep 0.05
  done
  return 1
}
check "aseqdump subscribes to the port" subscribed
played_in_order() {
  phone play --note 1:play >"$dir/play1.out" 2>&1 &&
    phone play --raw 903c64 >"$dir/play2.out" 2>&1 &&
    phone play --raw 803c00 >"$dir/play3.out" 2>&1 &&
    phone play --raw b00740 >"$dir/play4.out" 2>&1 || return 1
  wait_for "$dir/dump.out" 'Control change +0, controller 7, value 64' || return 1
  local expected actual
  expected=$'Note on 0, note 1, velocity 127\nNote on 0, note 60, velocity 100\nNote off 0, note 60, velocity 0\nControl change 0, controller 7, value 64'
  actual=$(events | sed -E 's/^[0-9]+:[0-9]+ //')
  [[ "$actual" == "$expected" ]] || { echo "aseqdump saw:"; echo "$actual"; return 1; }
}
check "kavren-phone play over UDP reaches the port, in order" played_in_order
check "each phone that arrives asks Mixxx for its lights" eval '[[ $(requests_for_lights) -ge 4 ]]'
show "aseqdump -p \"Kavren Vuvo\"" "$dir/dump.out"

# --- Mixxx → phone over Wi-Fi -----------------------------------------------------------------
# A format-0 file with two events at tick 0: controller 7 = 64, then note 60 on.
printf 'MThd\x00\x00\x00\x06\x00\x00\x00\x01\x00\x60MTrk\x00\x00\x00\x0c\x00\xb0\x07\x40\x00\x90\x3c\x64\x00\xff\x2f\x00' \
  >"$dir/mixxx.mid"
heard_by_listen() {
  phone listen --seconds 3 >"$dir/listen.out" 2>&1 &
  local listen_pid=$!
  wait_for "$dir/listen.out" '^listening to ' || { kill "$listen_pid"; return 1; }
  aplaymidi -p "Kavren Vuvo:0" "$dir/mixxx.mid" || { kill "$listen_pid"; return 1; }
  wait "$listen_pid" || return 1
  show "kavren-phone listen" "$dir/listen.out"
  local midi
  midi=$(sed -nE 's/^MIDI \(signed, seq [0-9]+, counter [0-9]+\): //p' "$dir/listen.out")
  [[ "$midi" == $'b0 07 40\n90 3c 64' ]]
}
check "MIDI written to the port reaches kavren-phone listen as signed Wi-Fi frames" heard_by_listen

# --- Bluetooth ----------------------------------------------------------------------------
# The VM has neither named pipes on the shared /tmp nor /dev/fd, so the device that takes
# commands is a coprocess; the other one only has to exist until it is killed.
"$peer_program" "Kavren Bluetooth" </dev/null >"$dir/kavren_bt.out" 2>&1 &
kavren_bt_pid=$!
pids+=("$kavren_bt_pid")
wait_for "$dir/kavren_bt.out" '^ready '
coproc TEST_BT { exec "$peer_program" "Test Bluetooth" >"$dir/test_bt.out" 2>&1; }
pids+=("$TEST_BT_PID")
wait_for "$dir/test_bt.out" '^ready '
attached() { wait_for "$dir/vuvo.out" 'Bluetooth: attached to "Test Bluetooth"'; }
check "a port named \"Test Bluetooth\" is attached as the Bluetooth phone" attached
aconnect -l >"$dir/aconnect2.out" 2>&1
show "aconnect -l with the Bluetooth phone attached" "$dir/aconnect2.out"

bluetooth_to_mixxx() {
  echo "send 90 3c 7f" >&"${TEST_BT[1]}"
  wait_for "$dir/dump.out" 'Note on +0, note 60, velocity 127'
}
check "the Bluetooth phone's MIDI reaches the port" bluetooth_to_mixxx
mixxx_to_bluetooth() {
  aplaymidi -p "Kavren Vuvo:0" "$dir/mixxx.mid" || return 1
  wait_for "$dir/test_bt.out" '^got 90 3c 64$' || return 1
  [[ "$(grep '^got' "$dir/test_bt.out")" == $'got b0 07 40\ngot 90 3c 64' ]]
}
check "MIDI written to the port reaches the Bluetooth phone" mixxx_to_bluetooth

never_kavren() {
  ! grep -q 'Bluetooth: attached to "Kavren Bluetooth"' "$dir/vuvo.out" &&
    ! grep -q '^got' "$dir/kavren_bt.out"
}
check "a port named \"Kavren Bluetooth\" is never taken and gets nothing" never_kavren

echo quit >&"${TEST_BT[1]}"
let_go() {
  local end=$((SECONDS + 15))
  while ((SECONDS < end)); do
    [[ "$(grep -Eo 'Bluetooth: .*' "$dir/vuvo.out" | tail -n 1)" == "Bluetooth: no phone" ]] && return 0
    sleep 0.05
  done
  return 1
}
check "when the Bluetooth phone exits the log says \"Bluetooth: no phone\"" let_go
kill "$kavren_bt_pid"

stops() {
  kill -TERM "$vuvo_pid"
  wait "$vuvo_pid"
}
check "kavren-vuvo stops on SIGTERM with status 0" stops
show "kavren-vuvo's output" "$dir/vuvo.out"

finish
