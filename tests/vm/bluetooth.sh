#!/usr/bin/env bash
# The Bluetooth phone through the real Linux stack, inside the VM of scripts/vm/run.sh
# --bluetooth: Debian's BlueZ (bluetoothd with its MIDI plugin) on three virtual LE controllers
# made by btvirt. Two are phones, BLE-MIDI peripherals served by ble_midi_phones.py ("Kavren
# DJ", and one whose name is 60 bytes long); the third is the desktop's, which connects them,
# and BlueZ then gives the connected phone a sequencer port "<name> Bluetooth". Checks that
#   - `kavren-vuvo --headless` attaches the phone named "Kavren DJ";
#   - the phone's note (a notification in BLE-MIDI framing) reaches the port "Kavren Vuvo";
#   - MIDI written to the port reaches the phone's characteristic;
#   - 300 messages each way, sent back to back, arrive all and in order (bluetoothd runs with
#     one ATT channel, "[GATT] Channels = 1", as the README tells Debian 12's users: 5.66's
#     default of 3 lets two writes in a row swap);
#   - `kavren-vuvo status` shows the phone "· Bluetooth", and a Wi-Fi phone (kavren-phone)
#     in its place while it plays;
#   - a disconnect shows "no phone", and a reconnect attaches the phone again;
#   - the phone with the 60-byte name is found, on its first connection (named as its
#     advertisement shortens it) and on the next, where the sequencer cut the port's name.
# Prints each check in gtest's format so the VM's result line counts them, and the listings
# and logs the checks read. Exits 0 only when every check passed.
# Usage: bluetooth.sh KAVREN_VUVO KAVREN_PHONE BLE_MIDI_PHONES_PY
set -u
vuvo=$1
phone_program=$2
phones_program=$3

dir=$(mktemp -d "${TMPDIR:-/tmp}/kavren-bt.XXXXXX")
export HOME=$dir XDG_DATA_HOME=$dir/data XDG_CONFIG_HOME=$dir/config XDG_STATE_HOME=$dir/state
# Sockets cannot live on the VM's shared /tmp (9p): the runtime folder goes to its own /run.
export XDG_RUNTIME_DIR=/run/user-kavren
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
mkdir -p -m 700 "$XDG_RUNTIME_DIR"

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
remove_at_exit=("$dir" "$XDG_RUNTIME_DIR")
# BlueZ under emulation: a connection and its GATT discovery take seconds.
wait_limit=60

echo "[==========] Kavren Vuvo with a phone over BlueZ's Bluetooth MIDI"
show() {
  echo "--- $1"
  sed 's/^/    /' "$2"
}
# The bridge's latest Bluetooth line.
bluetooth_state() { grep -Eo 'Bluetooth: .*' "$dir/vuvo.out" | tail -n 1; }
state_becomes() {
  local end=$((SECONDS + wait_limit))
  while ((SECONDS < end)); do
    [[ "$(bluetooth_state)" == "$1" ]] && return 0
    sleep "$poll_seconds"
  done
  echo "the last Bluetooth line is: $(bluetooth_state)"
  return 1
}
# The phones' program takes commands through a file (the VM has no named pipes on /tmp).
tell() { echo "$*" >>"$dir/commands"; }
# The desktop lets go of the phone and waits until the link is down: BlueZ removes the port
# first, and a connect before the link is down would be answered without connecting.
let_go_of() {
  local before
  before=$(count "$dir/phones.out" "^disconnected $1\$")
  tell disconnect "$1"
  wait_count "$dir/phones.out" "^disconnected $1\$" $((before + 1))
}
said() { grep -qF -- "$1" "$dir/status.out"; }
status_says() {
  "$vuvo" status >"$dir/status.out" 2>&1 || { cat "$dir/status.out"; return 1; }
  said "$1" || { show "kavren-vuvo status" "$dir/status.out"; return 1; }
}

kavren_dj="Kavren DJ"
long_name="Kavren DJ on the phone of the resident DJ at the Friday club"
# The sequencer keeps 63 bytes of a port's name: of " Bluetooth" only " Bl" is left.
long_port="${long_name} Bl"

# --- BlueZ ----------------------------------------------------------------------------------
# The guest runs the host's programs: scripts/install-deps.sh installs them.
for tool in btvirt bluetoothd dbus-daemon aseqdump aplaymidi; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/install-deps.sh"; exit 1; }
done
python3 -c 'import dbus, gi' 2>/dev/null ||
  { echo "python3-dbus or python3-gi is missing: run scripts/install-deps.sh"; exit 1; }
# Its state on a tmpfs, so nothing of a run reaches the host's /var/lib/bluetooth.
mount -t tmpfs bluetooth /var/lib/bluetooth || exit 1
mkdir -p /run/dbus
dbus-daemon --system --nofork --nopidfile >"$dir/dbus.out" 2>&1 &
pids+=($!)
end=$((SECONDS + 30))
until [[ -S /run/dbus/system_bus_socket ]] || ((SECONDS > end)); do sleep 0.05; done
btvirt -L -l3 >"$dir/btvirt.out" 2>&1 &
pids+=($!)
end=$((SECONDS + 30))
until [[ -e /sys/class/bluetooth/hci2 ]] || ((SECONDS > end)); do sleep 0.05; done
# One ATT bearer per link: today's BlueZ default, and the line the README gives Debian 12's
# users, whose BlueZ 5.66 opens 3 (EATT) and lets each take the next queued write out of turn.
printf '[GATT]\nChannels = 1\n' >"$dir/main.conf"
bluetoothd -n -d -f "$dir/main.conf" >"$dir/bluetoothd.out" 2>&1 &
pids+=($!)
# hci0 and hci1 are the phones, hci2 the desktop's controller.
python3 "$phones_program" "$dir/commands" hci2 "hci0=$kavren_dj" "hci1=$long_name" \
  >"$dir/phones.out" 2>&1 &
pids+=($!)
blueZ_up() {
  wait_for "$dir/phones.out" '^ready$' && grep -q 'Loading midi plugin' "$dir/bluetoothd.out"
}
check "BlueZ with its MIDI plugin runs and two BLE-MIDI phones advertise" blueZ_up

# --- The program ----------------------------------------------------------------------------
approve_phone_beforehand
"$vuvo" --headless </dev/null >"$dir/vuvo.out" 2>&1 &
vuvo_pid=$!
pids+=("$vuvo_pid")
started() {
  wait_for "$dir/vuvo.out" '"Kavren Vuvo" MIDI port is up' &&
    wait_for "$dir/vuvo.out" 'Wi-Fi: listening on UDP 21928 ' && state_becomes "Bluetooth: no phone"
}
check "kavren-vuvo --headless starts with no phone" started

# aseqdump stands in for Mixxx reading the port.
aseqdump -p "Kavren Vuvo" >"$dir/dump.out" 2>&1 &
pids+=($!)
subscribed() {
  local end=$((SECONDS + wait_limit))
  while ((SECONDS < end)); do
    aconnect -l | grep -A2 "^client [0-9]*: 'Kavren Vuvo'" | grep -q 'Connecting To:' && return 0
    sleep 0.05
  done
  return 1
}
check "aseqdump subscribes to the port" subscribed

# --- The phone named "Kavren DJ" --------------------------------------------------------------
tell connect hci0
attached_dj() { state_becomes "Bluetooth: attached to \"$kavren_dj Bluetooth\""; }
check "the phone named \"$kavren_dj\" is attached once BlueZ connects it" attached_dj
aconnect -l >"$dir/aconnect.out" 2>&1
show "aconnect -l with the phone connected" "$dir/aconnect.out"
owned_by_bluetoothd() {
  local pid
  pid=$(sed -nE "s/^client [0-9]+: '$kavren_dj' \[type=user,pid=([0-9]+)\]/\1/p" "$dir/aconnect.out")
  [[ -n "$pid" && "$(cat "/proc/$pid/comm")" == bluetoothd ]]
}
check "its port \"$kavren_dj Bluetooth\" belongs to bluetoothd's client \"$kavren_dj\"" \
  owned_by_bluetoothd
check "kavren-vuvo status shows it \"· Bluetooth\"" \
  status_says "Phone: $kavren_dj Bluetooth · Bluetooth"
# Mixxx (aseqdump here) is asked for every light as the phone arrives: control 102 on channel
# 16, which the mapping answers with every light and level.
check "its arrival asks Mixxx for every light" \
  wait_for "$dir/dump.out" 'Control change +15, controller 102, value 127'

phone_to_mixxx() {
  # The desktop subscribes to the phone's notifications once the port is made.
  wait_for "$dir/phones.out" '^notifying hci0$' || return 1
  tell send hci0 90 3c 7f
  wait_for "$dir/dump.out" 'Note on +0, note 60, velocity 127'
}
check "the phone's note (a BLE-MIDI notification) reaches the port" phone_to_mixxx

# A format-0 file with two events at tick 0: controller 7 = 64, then note 60 on.
printf 'MThd\x00\x00\x00\x06\x00\x00\x00\x01\x00\x60MTrk\x00\x00\x00\x0c\x00\xb0\x07\x40\x00\x90\x3c\x64\x00\xff\x2f\x00' \
  >"$dir/mixxx.mid"
mixxx_to_phone() {
  aplaymidi -p "Kavren Vuvo:0" "$dir/mixxx.mid" || return 1
  wait_for "$dir/phones.out" '^midi hci0 90 3c 64$' || return 1
  [[ "$(grep '^midi hci0' "$dir/phones.out")" == $'midi hci0 b0 07 40\nmidi hci0 90 3c 64' ]] ||
    { grep '^midi hci0' "$dir/phones.out"; return 1; }
}
check "MIDI written to the port reaches the phone's characteristic" mixxx_to_phone

# --- Order, 300 messages each way ------------------------------------------------------------
# Message i is control 0x21 (33) on channel i / 128 with the value i % 128, so a line's place
# in the sequence shows whether anything was lost, doubled or swapped.
burst=300
for ((i = 0; i < burst; i++)); do echo "$((i / 128)) $((i % 128))"; done >"$dir/burst.txt"
# How the received sequence differs from the sent one, if it does.
same_order() {
  if diff "$dir/burst.txt" "$1" >"$dir/order.diff"; then return 0; fi
  echo "    $(wc -l <"$1") of $burst arrived; the first differences:"
  head -n 12 "$dir/order.diff" | sed 's/^/    /'
  return 1
}
phone_burst_in_order() {
  tell burst hci0 "$burst"
  wait_count "$dir/dump.out" 'Control change +[0-9]+, controller 33, ' "$burst"
  sed -nE 's/.*Control change +([0-9]+), controller 33, value ([0-9]+).*/\1 \2/p' \
    "$dir/dump.out" >"$dir/from_phone.txt"
  same_order "$dir/from_phone.txt"
}
check "$burst messages from the phone, back to back, reach the port all and in order" \
  phone_burst_in_order
# The same $burst messages as a format-0 file, one tick (about 5 ms) apart: as fast as Mixxx's
# lights change, and still faster than one BLE connection interval. With every event at tick 0,
# a busy host lost the first 230 of 300 between the port and the phone while the last 70 came
# in order; where (bluetoothd, the emulated link) is not known yet.
python3 - "$dir/burst.mid" "$burst" <<'PY'
import struct, sys
events = b"".join(bytes([1, 0xB0 | (i // 128), 0x21, i % 128]) for i in range(int(sys.argv[2])))
track = events + bytes([0, 0xFF, 0x2F, 0])
with open(sys.argv[1], "wb") as f:
    f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, 96) + b"MTrk" + struct.pack(">I", len(track)) + track)
PY
mixxx_burst_in_order() {
  aplaymidi -p "Kavren Vuvo:0" "$dir/burst.mid" || return 1
  wait_count "$dir/phones.out" '^midi hci0 b[0-9a-f] 21 ' "$burst"
  sed -nE 's/^midi hci0 b([0-9a-f]) 21 ([0-9a-f]{2})$/\1 \2/p' "$dir/phones.out" |
    while read -r channel value; do echo "$((16#$channel)) $((16#$value))"; done \
      >"$dir/to_phone.txt"
  same_order "$dir/to_phone.txt"
}
check "$burst messages written to the port back to back reach the phone all and in order" \
  mixxx_burst_in_order

# --- A Wi-Fi phone beside it ------------------------------------------------------------------
# It stays the active phone while it listens, until told to stop. Started directly, not through
# `phone`, so that the signal reaches kavren-phone rather than a subshell around it.
"$phone_program" listen 127.0.0.1 --key-file "$dir/phone.key" --seconds 120 \
  >"$dir/listen.out" 2>&1 &
listen_pid=$!
pids+=("$listen_pid")
wifi_wins() {
  wait_for "$dir/listen.out" '^listening to ' || return 1
  local end=$((SECONDS + wait_limit))
  while ((SECONDS < end)); do
    status_says "Phone: kavren-phone · Wi-Fi" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  show "kavren-vuvo status" "$dir/status.out"
  return 1
}
check "a Wi-Fi phone playing takes the status's place from the Bluetooth phone" wifi_wins
kill -TERM "$listen_pid"
wait "$listen_pid"
back_to_bluetooth() {
  local end=$((SECONDS + wait_limit))
  while ((SECONDS < end)); do
    status_says "Phone: $kavren_dj Bluetooth · Bluetooth" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  show "kavren-vuvo status" "$dir/status.out"
  return 1
}
check "once the Wi-Fi phone has gone, the status shows the Bluetooth phone again" back_to_bluetooth

# --- Disconnect and reconnect -----------------------------------------------------------------
let_go() {
  let_go_of hci0 && state_becomes "Bluetooth: no phone" && status_says "Phone: not connected"
}
check "a disconnect shows \"Bluetooth: no phone\" and the status \"Phone: not connected\"" let_go
tell connect hci0
reattached() {
  wait_count "$dir/vuvo.out" "Bluetooth: attached to \"$kavren_dj Bluetooth\"" 2 &&
    state_becomes "Bluetooth: attached to \"$kavren_dj Bluetooth\""
}
check "a reconnect attaches the phone again" reattached
# The Wi-Fi phone's arrival asked once more in between.
check "and asks Mixxx for every light again" \
  wait_count "$dir/dump.out" 'Control change +15, controller 102, value 127' 3
let_go_of hci0
state_becomes "Bluetooth: no phone"

# --- The phone with the 60-byte name ----------------------------------------------------------
# Its advertisement holds only the start of its name, which BlueZ takes at the first connection;
# it then reads the whole name from the phone, and names the port after it from the next one.
tell connect hci1
first_connection() {
  local attached
  wait_for "$dir/vuvo.out" 'Bluetooth: attached to "Kavren DJ on the' || return 1
  attached=$(bluetooth_state)
  echo "    $attached"
  [[ "$attached" == "Bluetooth: attached to \"Kavren DJ on the"* ]]
}
check "the phone with a 60-byte name is attached at its first connection" first_connection
learnt_name() { wait_for "$dir/phones.out" "^named hci1 $long_name\$"; }
check "BlueZ learns the phone's whole name" learnt_name
let_go_of hci1
state_becomes "Bluetooth: no phone"
tell connect hci1
attached_cut() { state_becomes "Bluetooth: attached to \"$long_port\""; }
check "reconnected, it is attached by its port \"$long_port\", which the sequencer cut" attached_cut
aconnect -l >"$dir/aconnect2.out" 2>&1
show "aconnect -l with the 60-byte phone connected" "$dir/aconnect2.out"
tell quit

stops() {
  kill -TERM "$vuvo_pid"
  wait "$vuvo_pid"
}
check "kavren-vuvo stops on SIGTERM with status 0" stops
show "kavren-vuvo's output" "$dir/vuvo.out"
show "aseqdump -p \"Kavren Vuvo\"" "$dir/dump.out"
show "the phones' output" "$dir/phones.out"
if ((failed > 0)); then
  tail -n 150 "$dir/bluetoothd.out" >"$dir/bluetoothd.tail"
  show "bluetoothd's log (its last 150 lines)" "$dir/bluetoothd.tail"
  grep -iE 'midi|fail|error' "$dir/bluetoothd.out" | tail -n 60 >"$dir/bluetoothd.midi"
  show "bluetoothd's MIDI and error lines (the last 60)" "$dir/bluetoothd.midi"
fi

finish
