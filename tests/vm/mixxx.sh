#!/usr/bin/env bash
# The program with the real Mixxx (Debian's 2.3), inside the VM of scripts/vm/run.sh: Xvfb,
# Mixxx with --controllerDebug and a short generated track in deck 1, the snd-dummy sound
# card, `kavren-vuvo --headless` with a phone approved beforehand and kavren-phone over UDP on
# 127.0.0.1. Checks, from Mixxx's log and the phone's output:
#   - Mixxx lists the "Kavren Vuvo" port, loads the installed mapping and runs its init
#     without a script error; the init's lights reach the phone;
#   - a play press comes back as play_indicator on; a volume and an EQ change reach Mixxx;
#   - the program killed with SIGKILL (while Mixxx's sends fail) and started again: the
#     phone's next press still reaches the running Mixxx, and Mixxx's answer the phone;
#   - quitting the program leaves Mixxx running; quitting Mixxx runs the mapping's shutdown,
#     which turns the phone's lights off.
# Prints each check in gtest's format so the VM's result line counts them. Exits 0 only when
# every check passed. Everything lives on the guest's /run (tmpfs; the shared /tmp takes no
# sockets); on a failure the logs are copied to a folder in /tmp, named at the end.
# Usage: mixxx.sh KAVREN_VUVO KAVREN_PHONE LIBRARY
#   LIBRARY: scripts/vm/mixxx-library.sh's folder: Mixxx's library database, whose music
#   folder is /run/kavren-mixxx/music, and a track for that folder.
set -u
vuvo=$1
phone_program=$2
library=$3

dir=/run/kavren-mixxx
export HOME=$dir/home XDG_DATA_HOME=$dir/data XDG_CONFIG_HOME=$dir/config XDG_STATE_HOME=$dir/state
export XDG_RUNTIME_DIR=$dir/run XDG_CACHE_HOME=$dir/cache
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
mkdir -p "$HOME/.mixxx" "$dir/music"
mixxx_log=$HOME/.mixxx/mixxx.log

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
stop_signal=KILL
wait_limit=60
poll_seconds=0.1

echo "[==========] Kavren Vuvo with Mixxx $(dpkg-query -W -f='${Version}' mixxx 2>/dev/null)"
# Mixxx's --controllerDebug line for a message it received from the port, e.g.
# "Kavren Vuvo: t:1234.56 ms status 0x90 (ch 1, opcode 0x9), ctrl 0x01, val 0x7F".
incoming() { printf 'Kavren Vuvo: t:[0-9.]+ ms status 0x%s \\(ch [0-9]+, opcode 0x[0-9A-F]\\), ctrl 0x%s, val 0x%s' "$@"; }
# The same, or as Mixxx labels a message whose time stamp is 0: "outgoing:". Messages reach
# it with time stamp 0 when they are addressed to its port rather than sent through its own
# subscription, as after a restart of the program (Mixxx's own messages look the same).
message() { printf 'Kavren Vuvo: (t:[0-9.]+ ms|outgoing:) status 0x%s \\(ch [0-9]+, opcode 0x[0-9A-F]\\), ctrl 0x%s, val 0x%s' "$@"; }
proof() { grep -E -m1 -- "$2" "$1" | cut -c1-200 | sed 's/^/      /'; }

# --- Display, track, phone key ------------------------------------------------------------------
# X's socket folder must not be on the shared /tmp, which takes no sockets.
mkdir -p /tmp/.X11-unix && mount -t tmpfs x11 /tmp/.X11-unix
exec 8>"$dir/display"
Xvfb -displayfd 8 -nolisten tcp -screen 0 1280x800x24 >"$dir/xvfb.log" 2>&1 &
pids+=($!)
wait_for "$dir/display" '^[0-9]+$' 60 || { echo "Xvfb did not start"; cat "$dir/xvfb.log"; exit 1; }
export DISPLAY=:$(cat "$dir/display")

approve_phone_beforehand
# For a phone run in the background: its $! is then kavren-phone itself, which a signal stops.
phone_exec() { exec "$phone_program" "$1" 127.0.0.1 --key-file "$dir/phone.key" --timeout 5 "${@:2}"; }

# --- Mixxx's library: without a music folder in its database Mixxx stops at a modal "choose
# music library" dialog --------------------------------------------------------------------------
mixxx_flags=(--controllerDebug --logLevel debug --logFlushLevel debug)
cp "$library/mixxxdb.sqlite" "$HOME/.mixxx/" && cp "$library/tone.wav" "$dir/music/" ||
  { echo "no library in $library"; exit 1; }

# Waveforms off and a light skin keep Mixxx quick under emulation; the controller is enabled
# with the mapping the program installs (spaces in its name become underscores).
cat >"$HOME/.mixxx/mixxx.cfg" <<EOF
[Config]
ResizableSkin Shade
Version $(dpkg-query -W -f='${Version}' mixxx | sed 's/[~+-].*//')

[Controller]
Kavren_Vuvo 1

[ControllerPreset]
Kavren_Vuvo $HOME/.mixxx/controllers/Kavren.midi.xml

[Waveform]
WaveformType 0

[Library]
RescanOnStartup 0
EOF

# --- The program --------------------------------------------------------------------------------
vuvo_runs=0
start_vuvo() {
  vuvo_runs=$((vuvo_runs + 1))
  vuvo_out=$dir/vuvo$vuvo_runs.out
  "$vuvo" --headless </dev/null >"$vuvo_out" 2>&1 &
  vuvo_pid=$!
  pids+=("$vuvo_pid")
  wait_for "$vuvo_out" '"Kavren Vuvo" MIDI port is up' && wait_for "$vuvo_out" 'Wi-Fi: listening on UDP 21928 '
}
started_and_installed() {
  start_vuvo && wait_for "$vuvo_out" 'Mixxx' &&
    [[ -f "$HOME/.mixxx/controllers/Kavren.midi.xml" && -f "$HOME/.mixxx/controllers/Kavren.script.js" ]]
}
check "kavren-vuvo --headless starts and installs the mapping into ~/.mixxx" started_and_installed

# --- Mixxx with the controller ------------------------------------------------------------------
# The phone listens until init's MIDI is checked and then stopped, so its time only bounds a
# hang: it outlasts the waits for Mixxx below, which a busy host can fill (Mixxx once took 308 s
# to its controller under emulation with every host core busy).
phone_exec listen --seconds 1200 >"$dir/listen1.out" 2>&1 &
listen_pid=$!
pids+=("$listen_pid")
wait_for "$dir/listen1.out" '^listening to '

mixxx_start=$SECONDS
# Its output with the seconds since its start, to see where the time goes.
[[ -e /dev/fd ]] || ln -s /proc/self/fd /dev/fd
mixxx "${mixxx_flags[@]}" "$dir/music/tone.wav" > >(python3 -uc '
import sys, time
start = time.time()
for line in sys.stdin:
    sys.stdout.write("%7.1f %s" % (time.time() - start, line))' >"$dir/mixxx.out") 2>&1 &
mixxx_pid=$!
pids+=("$mixxx_pid")

port_listed() { wait_for "$mixxx_log" 'Found input device # [0-9]+ Kavren Vuvo' 600; }
check "Mixxx lists the \"Kavren Vuvo\" port" port_listed
proof "$mixxx_log" 'Found input device # [0-9]+ Kavren Vuvo'
proof "$mixxx_log" 'Found output device # [0-9]+ Kavren Vuvo'

script_errors() { grep -Ei 'uncaught|exception|syntaxerror|referenceerror|typeerror|script error' "$mixxx_log"; }
init_ran() {
  wait_for "$mixxx_log" 'ControllerEngine: Executing Kavren \. init' 120 &&
    wait_for "$mixxx_log" 'Kavren Vuvo: outgoing: status 0xB1' 20 && ! script_errors
}
check "Mixxx loads the mapping and runs its init without a script error" init_ran
proof "$mixxx_log" 'Loading controller preset from'
proof "$mixxx_log" 'ControllerEngine: Loading .*Kavren\.script\.js'
proof "$mixxx_log" 'ControllerEngine: Executing Kavren \. init'
mixxx_ready=$((SECONDS - mixxx_start))

# init sends the three lights and the level of both decks once: 8 messages.
init_reached_phone() {
  local end=$((SECONDS + 10))
  while ((SECONDS < end)); do
    [[ $(grep -cE '^MIDI .*: (9[01] 0[123] 00|b[01] 50 [0-9a-f]{2})$' "$dir/listen1.out") -ge 8 ]] && return 0
    sleep 0.1
  done
  return 1
}
check "init's lights and levels reach the phone" init_reached_phone
grep -E '^MIDI ' "$dir/listen1.out" | head -8 | sed 's/^/      /'
kill -TERM "$listen_pid"
wait "$listen_pid" 2>/dev/null

# Deck 1's track: the log names it once loaded.
# Mixxx analyses a track once it is in a deck.
track_loaded() { wait_for "$mixxx_log" 'AnalyzerThread - Analyzing .*tone\.wav' 240; }
check "deck 1 has the generated track" track_loaded
proof "$mixxx_log" 'AnalyzerThread - Analyzing .*tone\.wav' 

# A play press; the phone listens on until Mixxx's answer, play_indicator at VALUE (7f or 00),
# has come (under emulation Mixxx may take seconds to start a deck) or 60 s have passed.
press_play() {
  local out=$1 value=$2 pid
  phone_exec play --note 1:play --seconds 60 >"$out" 2>&1 &
  pid=$!
  wait_for "$out" "^MIDI .*: 90 01 $value\$" 60
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  grep -Eq "^MIDI .*: 90 01 $value\$" "$out"
}
play_lights() { press_play "$dir/play1.out" 7f && grep -Eq "$(incoming 90 01 7F)" "$mixxx_log"; }
check "a play press reaches Mixxx and comes back as play_indicator on" play_lights
proof "$mixxx_log" "$(incoming 90 01 7F)"
proof "$dir/play1.out" '^MIDI .*: 90 01 7f$'

# A phone that comes while deck 1 plays (here the same phone on a new connection, as after a
# Wi-Fi drop) sees the play light at once: its arrival asks Mixxx for every light again.
joined_lights() {
  local pid found
  phone_exec listen --seconds 120 >"$dir/listen2.out" 2>&1 &
  pid=$!
  wait_for "$dir/listen2.out" '^MIDI .*: 90 01 7f$' 60
  found=$?
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return $found
}
check "a phone that connects while deck 1 plays gets its play light without a press" joined_lights
proof "$dir/listen2.out" '^MIDI .*: 90 01 7f$'

knobs() {
  phone play --cc 1:volume:100 >"$dir/volume.out" 2>&1 &&
    phone play --cc 1:low:30 >"$dir/eq.out" 2>&1 || return 1
  wait_for "$mixxx_log" "$(incoming B0 07 64)" 5 && wait_for "$mixxx_log" "$(incoming B0 10 1E)" 5
}
check "a volume and an EQ change reach Mixxx" knobs
proof "$mixxx_log" "$(incoming B0 07 64)"
proof "$mixxx_log" "$(incoming B0 10 1E)"

# --- The program restarted while Mixxx runs -----------------------------------------------------
# The deck is paused first, so that its cue light blinks: Mixxx surely sends while the port is
# gone, and its first failed send (logged as "Error sending short message") leaves Mixxx
# 2.3's PortMidi output refusing every later short message. The new start's resync request
# makes the mapping clear that with a SysEx message, so the phone's press is answered.
sent_in_vain() { grep -c 'Error sending short message "Kavren Vuvo' "$mixxx_log"; }
restart() {
  press_play "$dir/pause1.out" 00 || return 1
  local failed_sends seen before
  failed_sends=$(sent_in_vain)
  kill -9 "$vuvo_pid"
  wait "$vuvo_pid" 2>/dev/null
  wait_count "$mixxx_log" 'Error sending short message "Kavren Vuvo' $((failed_sends + 1)) 20 ||
    { echo "    Mixxx sent nothing while the port was gone"; return 1; }
  seen=$(grep -cE "$(message 90 01 7F)" "$mixxx_log")
  before=$(date +%s%N)
  vuvo_runs=$((vuvo_runs + 1))
  vuvo_out=$dir/vuvo$vuvo_runs.out
  "$vuvo" --headless </dev/null >"$vuvo_out" 2>&1 &
  vuvo_pid=$!
  pids+=("$vuvo_pid")
  wait_for "$vuvo_out" 'MIDI: reconnected ' 20 || return 1
  reconnect_ms=$((($(date +%s%N) - before) / 1000000))
  wait_for "$vuvo_out" 'Wi-Fi: listening on UDP 21928 ' || return 1
  wait_for "$mixxx_log" "$(message BF 66 7F)" 10 || return 1
  # The press starts the deck again: Mixxx logs it (with time stamp 0, as "outgoing:") and
  # answers play_indicator on.
  press_play "$dir/play2.out" 7f && wait_count "$mixxx_log" "$(message 90 01 7F)" $((seen + 1)) 5
}
check "after kill -9 and a new start, the phone's play press reaches the running Mixxx, which answers" restart
grep -m1 'Error sending short message "Kavren Vuvo' "$mixxx_log" | cut -c1-200 | sed 's/^/      /'
proof "$vuvo_out" 'MIDI: reconnected'
proof "$mixxx_log" "$(message BF 66 7F)"
grep -iE -m1 'f0 7d 4b 56' "$mixxx_log" | cut -c1-200 | sed 's/^/      /'
grep -E "$(message 90 01 7F)" "$mixxx_log" | tail -n 1 | cut -c1-200 | sed 's/^/      /'
proof "$dir/play2.out" '^MIDI .*: 90 01 7f'

# --- Quitting ------------------------------------------------------------------------------------
program_quits() {
  kill -TERM "$vuvo_pid" && wait "$vuvo_pid" || return 1
  sleep 2
  kill -0 "$mixxx_pid" 2>/dev/null
}
check "quitting the program leaves Mixxx running" program_quits

# Mixxx ends its controllers (and runs the mapping's shutdown) only when it quits by its own
# menu (Ctrl+Q); a signal ends it at once. It asks first while a deck plays, so the deck is
# paused first.
mixxx_quits() {
  start_vuvo && wait_for "$vuvo_out" 'MIDI: reconnected ' 10 || return 1
  press_play "$dir/pause2.out" 00 || return 1
  phone_exec listen --seconds 90 >"$dir/listen2.out" 2>&1 &
  listen_pid=$!
  wait_for "$dir/listen2.out" '^listening to ' || return 1
  local window
  window=$(xdotool search --onlyvisible --name Mixxx | head -n 1)
  [[ -n "$window" ]] || return 1
  xdotool windowfocus --sync "$window" key --clearmodifiers ctrl+q
  local end=$((SECONDS + 60))
  while kill -0 "$mixxx_pid" 2>/dev/null && ((SECONDS < end)); do sleep 0.2; done
  sleep 1
  kill -TERM "$listen_pid"
  wait "$listen_pid"
  ! kill -0 "$mixxx_pid" 2>/dev/null && grep -q 'ControllerEngine: Executing Kavren \. shutdown' "$mixxx_log" &&
    [[ $(grep -cE '^MIDI .*: 9[01] 0[123] 00$' "$dir/listen2.out") -ge 6 ]]
}
check "quitting Mixxx runs the mapping's shutdown, which turns the phone's lights off" mixxx_quits
proof "$mixxx_log" 'ControllerEngine: Executing Kavren \. shutdown'
grep -E '^MIDI ' "$dir/listen2.out" | tail -n 8 | sed 's/^/      /'

echo "Mixxx: controller ready ${mixxx_ready:-?} s after its start; its start, in seconds:"
grep -E 'Loading resources|Initializing or upgrading|Creating ControllerManager|loading skin|Setting up devices|Opening controller|Executing Kavren \. init' "$dir/mixxx.out" |
  cut -c1-120 | sed 's/^/    /'

echo "Restart: reconnected ${reconnect_ms:-?} ms after the new start"
if ((failed > 0)); then
  keep=$(mktemp -d /tmp/kavren-mixxx-logs.XXXXXX)
  cp -r "$dir"/*.out "$dir"/*.log "$HOME/.mixxx" "$keep/" 2>/dev/null
  echo "Logs kept in $keep"
  for f in "$dir"/vuvo*.out "$dir"/listen*.out "$dir"/play*.out; do
    echo "--- $f"
    sed 's/^/    /' "$f"
  done
  echo "--- Mixxx's log (controller lines)"
  grep -iE 'controller|kavren|midi|portmidi' "$mixxx_log" | cut -c1-200 | head -80 | sed 's/^/    /'
fi
finish
