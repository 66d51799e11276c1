#!/usr/bin/env bash
# A restart of the program while the programs reading from its port run on, on the VM's real
# sequencer (scripts/vm/run.sh). Two readers subscribe themselves to "Kavren Vuvo:0":
# aseqdump (a port others may subscribe to) and kavren_seq_peer --reader "Test Mixxx" (a port
# made as PortMidi, so Mixxx, makes its input: nobody but its owner may subscribe it); a third
# port, "Other Synth", is never connected. Then:
#   - the program learns both readers;
#   - killed with SIGKILL and started again, it reconnects both and sends them the Mixxx
#     mapping's resync request, and the next phone note reaches each exactly once, and
#     "Other Synth" never;
#   - a reader that restarts and subscribes itself again gets each note once, not twice;
#   - a reader the user disconnects (aconnect -d) is forgotten: not reconnected at the next
#     restart.
# Prints each check in gtest's format, the restart figures, and exits 0 only when every
# check passed.
# Usage: restart.sh KAVREN_VUVO KAVREN_PHONE SEQ_PEER
set -u
vuvo=$1
phone_program=$2
peer_program=$3

dir=$(mktemp -d "${TMPDIR:-/tmp}/kavren-restart.XXXXXX")
export HOME=$dir XDG_DATA_HOME=$dir/data XDG_CONFIG_HOME=$dir/config XDG_STATE_HOME=$dir/state
export XDG_RUNTIME_DIR=$dir/run
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
mkdir -p -m 700 "$XDG_RUNTIME_DIR"

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
stop_signal=KILL
remove_at_exit=("$dir")

echo "[==========] Kavren Vuvo restarted under its readers, on a real sequencer"

approve_phone_beforehand

runs=0
# Starts the program with its own output file, without waiting for it.
launch_vuvo() {
  runs=$((runs + 1))
  out=$dir/vuvo$runs.out
  started_ns=$(date +%s%N)
  "$vuvo" --headless </dev/null >"$out" 2>&1 &
  vuvo_pid=$!
  pids+=("$vuvo_pid")
}
start_vuvo() {
  launch_vuvo
  wait_for "$out" '"Kavren Vuvo" MIDI port is up' && wait_for "$out" 'Wi-Fi: listening on UDP 21928 '
}
kill_vuvo() {
  kill -9 "$vuvo_pid"
  wait "$vuvo_pid" 2>/dev/null
}
start_reader() {
  "$peer_program" --reader "Test Mixxx" "Kavren Vuvo:0" </dev/null >"$dir/reader$1.out" 2>&1 &
  reader_pid=$!
  pids+=("$reader_pid")
  wait_for "$dir/reader$1.out" '^ready '
}
dump_notes() { count "$dir/dump.out" "Note on +0, note $1, velocity 100"; }
reader_notes() { count "$dir/reader$1.out" "^got 90 $(printf %02x "$2") 64$"; }
note() { phone play --raw "90$(printf %02x "$1")64" >/dev/null 2>&1; }

check "kavren-vuvo --headless starts" start_vuvo
"$peer_program" "Other Synth" </dev/null >"$dir/other.out" 2>&1 &
pids+=($!)
wait_for "$dir/other.out" '^ready '

learns() {
  aseqdump -p "Kavren Vuvo" >"$dir/dump.out" 2>&1 &
  pids+=($!)
  start_reader 1 || return 1
  wait_for "$out" 'MIDI: "aseqdump" port "aseqdump" reads from "Kavren Vuvo"' &&
    wait_for "$out" 'MIDI: "Test Mixxx" port "port-[0-9]+" reads from "Kavren Vuvo"'
}
check "both readers that subscribe themselves are learnt" learns
grep 'reads from' "$out" | sed 's/^/    /'

first_note() {
  note 60 && wait_count "$dir/dump.out" 'note 60, velocity 100' 1 && wait_for "$dir/reader1.out" '^got 90 3c 64$'
}
check "a phone note reaches both readers" first_note

# --- Killed and started again ---------------------------------------------------------------------
restarted() {
  kill_vuvo
  launch_vuvo
  wait_count "$out" 'MIDI: reconnected ' 2 10 || return 1
  reconnected_ms=$((($(date +%s%N) - started_ns) / 1000000))
  wait_for "$out" 'Wi-Fi: listening on UDP 21928 ' || return 1
  [[ $(count "$out" 'MIDI: reconnected ') -eq 2 ]] &&
    grep -q 'MIDI: reconnected "aseqdump" port "aseqdump"' "$out" &&
    grep -Eq 'MIDI: reconnected "Test Mixxx" port "port-[0-9]+"' "$out" &&
    wait_for "$dir/reader1.out" '^got bf 66 7f$' 5
}
check "killed with SIGKILL and started again, it reconnects exactly the two readers and asks them for their state" restarted
grep 'reconnected' "$out" | sed 's/^/    /'
grep '^got bf' "$dir/reader1.out" | sed 's/^/    Test Mixxx: /'

after_restart() {
  note 61 || return 1
  sleep 1
  local dump reader other
  dump=$(dump_notes 61) reader=$(reader_notes 1 61) other=$(grep -c '^got' "$dir/other.out")
  echo "    notes after the restart: aseqdump $dump, Test Mixxx $reader, Other Synth $other"
  [[ $dump -eq 1 && $reader -eq 1 && $other -eq 0 ]]
}
check "the next phone note reaches each reader exactly once, and no other port" after_restart

# --- A reader that restarts and subscribes itself ------------------------------------------------
reader_again() {
  kill -9 "$reader_pid"
  wait "$reader_pid" 2>/dev/null
  start_reader 2 || return 1
  # Longer than the program waits before connecting a port that appears.
  sleep 3
  note 62 || return 1
  sleep 1
  [[ $(reader_notes 2 62) -eq 1 ]]
}
check "a reader that restarts and subscribes itself gets each note once" reader_again

# --- The user disconnects a reader -----------------------------------------------------------------
forgotten() {
  aconnect -d "Kavren Vuvo:0" aseqdump:0 || return 1
  wait_for "$out" 'MIDI: "aseqdump" port "aseqdump" no longer reads from "Kavren Vuvo"' || return 1
  # The settings file is written behind the log line: a kill in the same instant may find the
  # old list on disk, which is a crash within milliseconds of the click, not a forgotten reader.
  local settings=$XDG_CONFIG_HOME/kavren-vuvo/settings.json end=$((SECONDS + 10))
  while grep -q aseqdump "$settings" 2>/dev/null && ((SECONDS < end)); do sleep 0.05; done
  grep -q aseqdump "$settings" 2>/dev/null && { echo "    settings still name aseqdump"; return 1; }
  kill_vuvo
  start_vuvo || return 1
  wait_count "$out" 'MIDI: reconnected ' 1 10 || return 1
  sleep 3
  note 63 || return 1
  sleep 1
  [[ $(count "$out" 'MIDI: reconnected ') -eq 1 && $(dump_notes 63) -eq 0 && $(reader_notes 2 63) -eq 1 ]]
}
check "a reader the user disconnects is forgotten, not reconnected at the next start" forgotten

stops() {
  kill -TERM "$vuvo_pid"
  wait "$vuvo_pid"
}
check "kavren-vuvo stops on SIGTERM with status 0" stops

echo "Restart: \"MIDI: reconnected\" for both readers ${reconnected_ms:-?} ms after the new start"
if ((failed > 0)); then
  for f in "$dir"/vuvo*.out "$dir"/dump.out "$dir"/reader*.out "$dir"/other.out; do
    echo "--- $f"
    sed 's/^/    /' "$f"
  done
  aconnect -l
fi
finish
