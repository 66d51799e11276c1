#!/usr/bin/env bash
# The Bluetooth phone where PipeWire holds it, inside the VM of scripts/vm/run.sh --bluetooth,
# on Debian 13 (BlueZ 5.82, PipeWire 1.4, WirePlumber 0.5): a user session runs pipewire and
# wireplumber at their defaults, bluetoothd runs on three virtual LE controllers (btvirt), two
# of them BLE-MIDI phones served by ble_midi_phones.py. Three desktops, one after the other:
#   1. BlueZ without its MIDI plugin (bluetoothd -P midi): the phone is only a PipeWire node.
#      `kavren-vuvo --headless`, started before PipeWire, picks PipeWire up when it appears and
#      links the phone; its notes reach a reader of "Kavren Vuvo" and Mixxx's messages reach
#      the phone, all and in order; Mixxx is asked for its lights; a disconnect and a reconnect.
#   2. BlueZ's plugin and PipeWire's monitor both on: the phone may be a port and a node at
#      once; the bridge takes BlueZ's port and links nothing, and every note arrives once.
#   3. PipeWire's Bluetooth MIDI monitor disabled: BlueZ's port, as on Debian 12.
# Prints each check in gtest's format and the logs the checks read. Exits 0 only when every
# check passed.
# Usage: pipewire_bluetooth.sh KAVREN_VUVO BLE_MIDI_PHONES_PY
set -u
vuvo=$1
phones_program=$2

dir=$(mktemp -d "${TMPDIR:-/tmp}/kavren-pw.XXXXXX")
export HOME=$dir XDG_DATA_HOME=$dir/data XDG_CONFIG_HOME=$dir/config XDG_STATE_HOME=$dir/state
# Sockets cannot live on the VM's shared /tmp (9p): the runtime folder goes to its own /run.
export XDG_RUNTIME_DIR=/run/user-kavren
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR
mkdir -p -m 700 "$XDG_RUNTIME_DIR"

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
remove_at_exit=("$dir" "$XDG_RUNTIME_DIR")
# BlueZ and PipeWire under emulation: a connection and its GATT discovery take seconds.
wait_limit=90

echo "[==========] Kavren Vuvo with a phone that PipeWire holds"
show() {
  echo "--- $1"
  sed 's/^/    /' "$2"
}
bluetooth_state() { grep -Eo 'Bluetooth: .*' "$dir/vuvo.out" | tail -n 1; }
state_becomes() {
  local end=$((SECONDS + wait_limit))
  while ((SECONDS < end)); do
    [[ "$(bluetooth_state)" == "$1" ]] && return 0
    sleep "$poll_seconds"
  done
  echo "    the last Bluetooth line is: $(bluetooth_state)"
  return 1
}

for tool in btvirt bluetoothd dbus-daemon pipewire wireplumber pw-link pw-cli aseqdump aplaymidi; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/install-deps.sh"; exit 1; }
done
python3 -c 'import dbus, gi' 2>/dev/null ||
  { echo "python3-dbus or python3-gi is missing: run scripts/install-deps.sh"; exit 1; }

# --- The machine: system bus, controllers ------------------------------------------------------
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
# One ATT bearer, as BlueZ 5.82 has by default: the phones' writes keep their order.
printf '[GATT]\nChannels = 1\n' >"$dir/main.conf"

# The user's session bus, where WirePlumber and the desktop's programs meet.
dbus-daemon --session --address="unix:path=$XDG_RUNTIME_DIR/bus" --nofork --nopidfile \
  >"$dir/session-bus.out" 2>&1 &
pids+=($!)
export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
end=$((SECONDS + 30))
until [[ -S "$XDG_RUNTIME_DIR/bus" ]] || ((SECONDS > end)); do sleep 0.05; done

kavren_dj="Kavren DJ"
# Each case starts bluetoothd, the phones and (when asked) WirePlumber afresh, and stops them.
case_pids=()
case_n=0
stop_case() {
  echo quit >>"$dir/commands.$case_n"
  for pid in "${case_pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${case_pids[@]}"; do wait "$pid" 2>/dev/null; done
  case_pids=()
}
start_bluez() {
  case_n=$((case_n + 1))
  bluetoothd -n -d -f "$dir/main.conf" "$@" >"$dir/bluetoothd.$case_n.out" 2>&1 &
  case_pids+=($!)
  python3 "$phones_program" "$dir/commands.$case_n" hci2 "hci0=$kavren_dj" \
    >"$dir/phones.$case_n.out" 2>&1 &
  case_pids+=($!)
  wait_for "$dir/phones.$case_n.out" '^ready$'
}
tell() { echo "$*" >>"$dir/commands.$case_n"; }
phones_out() { echo "$dir/phones.$case_n.out"; }
let_go() {
  local before
  before=$(count "$(phones_out)" '^disconnected hci0$')
  tell disconnect hci0
  wait_count "$(phones_out)" '^disconnected hci0$' $((before + 1))
}

pipewire_pid=
wireplumber_pid=
start_pipewire() {
  pipewire >"$dir/pipewire.out" 2>&1 &
  pipewire_pid=$!
  pids+=("$pipewire_pid")
  local end=$((SECONDS + wait_limit))
  until [[ -S "$XDG_RUNTIME_DIR/pipewire-0" ]] || ((SECONDS > end)); do sleep 0.05; done
  [[ -S "$XDG_RUNTIME_DIR/pipewire-0" ]]
}
# WirePlumber at its defaults, or with extra configuration from $1 (a folder of .conf files).
start_wireplumber() {
  if [[ $# -gt 0 ]]; then
    mkdir -p "$XDG_CONFIG_HOME/wireplumber/wireplumber.conf.d"
    cp "$1"/*.conf "$XDG_CONFIG_HOME/wireplumber/wireplumber.conf.d/"
  fi
  wireplumber >"$dir/wireplumber.out" 2>&1 &
  wireplumber_pid=$!
  pids+=("$wireplumber_pid")
  # Its ALSA MIDI monitor brings up PipeWire's sequencer bridge.
  local end=$((SECONDS + wait_limit))
  until pw-cli ls Node 2>/dev/null | grep -q 'Midi-Bridge' || ((SECONDS > end)); do sleep 0.2; done
  pw-cli ls Node 2>/dev/null | grep -q 'Midi-Bridge'
}
stop_wireplumber() {
  kill -TERM "$wireplumber_pid" 2>/dev/null
  wait "$wireplumber_pid" 2>/dev/null
  rm -rf "$XDG_CONFIG_HOME/wireplumber"
}

# Numbered messages as in the Debian 12 Bluetooth stage: control 0x21 on channel i / 128 with the
# value i % 128.
burst=100
for ((i = 0; i < burst; i++)); do echo "$((i / 128)) $((i % 128))"; done >"$dir/burst.txt"
python3 - "$dir/burst.mid" "$burst" <<'PY'
import struct, sys
events = b"".join(bytes([0, 0xB0 | (i // 128), 0x21, i % 128]) for i in range(int(sys.argv[2])))
track = events + bytes([0, 0xFF, 0x2F, 0])
with open(sys.argv[1], "wb") as f:
    f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, 96) + b"MTrk" + struct.pack(">I", len(track)) + track)
PY
same_order() {
  if diff "$dir/burst.txt" "$1" >"$dir/order.diff"; then return 0; fi
  echo "    $(wc -l <"$1") of $burst arrived; the first differences:"
  head -n 12 "$dir/order.diff" | sed 's/^/    /'
  return 1
}
# The numbered messages the reader of "Kavren Vuvo" got since its line $1.
from_phone_since() {
  tail -n +"$1" "$dir/dump.out" |
    sed -nE 's/.*Control change +([0-9]+), controller 33, value ([0-9]+).*/\1 \2/p'
}
phone_burst_in_order() {
  local from
  from=$(($(wc -l <"$dir/dump.out") + 1))
  tell burst hci0 "$burst"
  local end=$((SECONDS + wait_limit))
  while ((SECONDS < end)) && (($(from_phone_since "$from" | wc -l) < burst)); do sleep 0.1; done
  # A note after the burst: once it is in, any copy of the burst would be in too.
  tell send hci0 90 3d 01
  wait_for "$dir/dump.out" 'Note on +0, note 61, velocity 1' || return 1
  from_phone_since "$from" >"$dir/from_phone.txt"
  same_order "$dir/from_phone.txt" || return 1
  [[ $(tail -n +"$from" "$dir/dump.out" | grep -c 'note 61, velocity 1') -eq 1 ]] ||
    { echo "    the closing note came more than once"; return 1; }
}
mixxx_burst_in_order() {
  local from
  from=$(($(wc -l <"$(phones_out)") + 1))
  aplaymidi -p "Kavren Vuvo:0" "$dir/burst.mid" || return 1
  local end=$((SECONDS + wait_limit))
  while ((SECONDS < end)) &&
    (($(tail -n +"$from" "$(phones_out)" | grep -c '^midi hci0 b[0-9a-f] 21 ') < burst)); do
    sleep 0.1
  done
  tail -n +"$from" "$(phones_out)" |
    sed -nE 's/^midi hci0 b([0-9a-f]) 21 ([0-9a-f]{2})$/\1 \2/p' |
    while read -r channel value; do echo "$((16#$channel)) $((16#$value))"; done \
      >"$dir/to_phone.txt"
  same_order "$dir/to_phone.txt"
}
# Links that end at or start from our shared port, as pw-link lists them.
our_links() { pw-link -l 2>/dev/null | grep -c 'phone through PipeWire'; }

# --- The program, before PipeWire ----------------------------------------------------------------
"$vuvo" --headless </dev/null >"$dir/vuvo.out" 2>&1 &
vuvo_pid=$!
pids+=("$vuvo_pid")
started() {
  wait_for "$dir/vuvo.out" '"Kavren Vuvo" MIDI port is up' && state_becomes "Bluetooth: no phone"
}
check "kavren-vuvo --headless starts with no PipeWire and no phone" started
aseqdump -p "Kavren Vuvo" >"$dir/dump.out" 2>&1 &
pids+=($!)

# --- 1. BlueZ without its MIDI plugin -------------------------------------------------------------
echo "[----------] 1. bluetoothd -P midi: the phone is PipeWire's only"
check "bluetoothd runs without its MIDI plugin, the phone advertises" start_bluez -P midi
check "PipeWire starts after kavren-vuvo" start_pipewire
check "WirePlumber starts at its defaults and brings up the sequencer bridge" start_wireplumber
tell connect hci0
through_pipewire() { state_becomes "Bluetooth: attached to \"$kavren_dj\" through PipeWire"; }
check "the phone is attached through PipeWire" through_pipewire
pw-cli ls Node >"$dir/nodes.1.out" 2>&1
pw-link -l >"$dir/links.1.out" 2>&1
aconnect -l >"$dir/aconnect.1.out" 2>&1
show "pw-cli ls Node" "$dir/nodes.1.out"
show "pw-link -l" "$dir/links.1.out"
show "aconnect -l" "$dir/aconnect.1.out"
no_blueZ_port() { ! grep -q "Bluetooth'" "$dir/aconnect.1.out" && ! grep -q " Bluetooth$" "$dir/aconnect.1.out"; }
check "BlueZ made no sequencer port for it" no_blueZ_port
check "its node is linked both ways to our port" test "$(our_links)" -ge 2
check "Mixxx is asked for every light once the links carry data" \
  wait_for "$dir/dump.out" 'Control change +15, controller 102, value 127'
first_note() {
  wait_for "$(phones_out)" '^notifying hci0$' || return 1
  tell send hci0 90 3c 7f
  wait_for "$dir/dump.out" 'Note on +0, note 60, velocity 127'
}
check "the phone's note reaches the reader of \"Kavren Vuvo\"" first_note
check "$burst messages from the phone arrive all, once and in order" phone_burst_in_order
check "$burst messages from Mixxx reach the phone all and in order" mixxx_burst_in_order
status_says() { "$vuvo" status 2>&1 | tee "$dir/status.out" | grep -qF "$1"; }
check "kavren-vuvo status names the phone and the path" \
  status_says "Phone: $kavren_dj through PipeWire · Bluetooth"
gone_and_back() {
  let_go || return 1
  state_becomes "Bluetooth: no phone" || return 1
  tell connect hci0
  wait_count "$dir/vuvo.out" "Bluetooth: attached to \"$kavren_dj\" through PipeWire" 2
}
check "a disconnect shows no phone and a reconnect attaches it through PipeWire again" gone_and_back
let_go
state_becomes "Bluetooth: no phone"
stop_case

# --- 2. BlueZ's plugin and PipeWire's monitor both on ---------------------------------------------
echo "[----------] 2. BlueZ's MIDI plugin and PipeWire's monitor both on"
check "bluetoothd runs with its MIDI plugin" start_bluez
tell connect hci0
blueZ_wins() { state_becomes "Bluetooth: attached to \"$kavren_dj Bluetooth\""; }
check "the phone is attached by BlueZ's port" blueZ_wins
wait_for "$(phones_out)" '^notifying hci0$'
pw-cli ls Node >"$dir/nodes.2.out" 2>&1
pw-link -l >"$dir/links.2.out" 2>&1
show "pw-cli ls Node" "$dir/nodes.2.out"
show "pw-link -l" "$dir/links.2.out"
check "nothing of ours is linked in PipeWire" test "$(our_links)" -eq 0
check "$burst messages from the phone arrive all, once and in order" phone_burst_in_order
check "$burst messages from Mixxx reach the phone all and in order" mixxx_burst_in_order
let_go
state_becomes "Bluetooth: no phone"
stop_case

# --- 3. PipeWire's Bluetooth MIDI monitor disabled ------------------------------------------------
echo "[----------] 3. WirePlumber's Bluetooth MIDI monitor disabled"
stop_wireplumber
mkdir -p "$dir/no-bluez-midi"
printf 'wireplumber.profiles = {\n  main = {\n    monitor.bluez-midi = disabled\n  }\n}\n' \
  >"$dir/no-bluez-midi/80-no-bluetooth-midi.conf"
check "WirePlumber restarts without its Bluetooth MIDI monitor" start_wireplumber "$dir/no-bluez-midi"
check "bluetoothd runs with its MIDI plugin" start_bluez
tell connect hci0
check "the phone is attached by BlueZ's port, as today" blueZ_wins
wait_for "$(phones_out)" '^notifying hci0$'
pw-cli ls Node >"$dir/nodes.3.out" 2>&1
show "pw-cli ls Node" "$dir/nodes.3.out"
no_phone_node() { ! grep -q 'bluez_midi' "$dir/nodes.3.out"; }
check "PipeWire made no node for it" no_phone_node
check "$burst messages from the phone arrive all, once and in order" phone_burst_in_order
check "$burst messages from Mixxx reach the phone all and in order" mixxx_burst_in_order
stop_case

stops() {
  kill -TERM "$vuvo_pid"
  wait "$vuvo_pid"
}
check "kavren-vuvo stops on SIGTERM with status 0" stops
show "kavren-vuvo's output" "$dir/vuvo.out"
if ((failed > 0)); then
  for f in "$dir"/phones.*.out; do show "$(basename "$f")" "$f"; done
  tail -n 60 "$dir/wireplumber.out" >"$dir/wireplumber.tail"
  show "wireplumber's output (its last 60 lines)" "$dir/wireplumber.tail"
  tail -n 40 "$dir/pipewire.out" >"$dir/pipewire.tail"
  show "pipewire's output (its last 40 lines)" "$dir/pipewire.tail"
  for f in "$dir"/bluetoothd.*.out; do
    tail -n 60 "$f" >"$f.tail"
    show "$(basename "$f") (its last 60 lines)" "$f.tail"
  done
fi

finish
