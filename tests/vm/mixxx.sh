#!/usr/bin/env bash
# The program with the real Mixxx of this Debian release (2.3 on Debian 12, 2.5 on Debian 13),
# inside the VM of scripts/vm/run.sh: Xvfb, Mixxx logging its controller traffic with a
# generated ten-minute track in deck 1, the snd-dummy sound card, `kavren-vuvo --headless` with a phone
# approved beforehand and kavren-phone over UDP on 127.0.0.1. Checks, from Mixxx's log and
# the phone's output:
#   - Mixxx lists the "Kavren Vuvo" port, loads the installed mapping and runs its init
#     without a script error; the init's lights reach the phone;
#   - a play press, made once the deck has its track, comes back as play_indicator on; a phone
#     that joins while the deck plays gets its light; a volume and an EQ change reach Mixxx;
#   - mid-set, the program killed with SIGKILL (while Mixxx plays on and sends its levels to
#     the vanished port) and started again: Mixxx still plays, and answers the phone's presses;
#     the same after a clean quit of the program;
#   - quitting Mixxx (Ctrl+Q) ends it and runs the mapping's shutdown, which turns the phone's
#     lights off.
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

mixxx_version=$(dpkg-query -W -f='${Version}' mixxx 2>/dev/null)
echo "[==========] Kavren Vuvo with Mixxx $mixxx_version"
# What differs between the Mixxx versions: its options and the words of its log.
#   2.3: --controllerDebug logs the controller's traffic beside the other debug lines;
#        "Kavren Vuvo: t:1234.56 ms status 0x90 (ch 1, opcode 0x9), ctrl 0x01, val 0x7F" for a
#        message received, "Kavren Vuvo: outgoing: status ..." for one sent (and for one
#        received with time stamp 0: one addressed to its port rather than sent through its
#        own subscription, as after a restart of the program); "ControllerEngine: Executing
#        Kavren . init"; "Loading controller preset from".
#   2.4 and later: --controller-debug shows only the controller's lines, so --log-level debug
#        instead, which includes them; the message lines are quoted: "outgoing: " "Kavren Vuvo:
#        status ..."; "Executing "Kavren" . "init""; "Loading controller mapping from".
case "$mixxx_version" in
  2.[0-3][.~+-]*)
    mixxx_flags=(--controllerDebug --logLevel debug --logFlushLevel debug)
    mapping_loading='Loading controller preset from'
    executing() { printf 'Executing Kavren \\. %s' "$1"; }
    ;;
  *)
    mixxx_flags=(--log-level debug --log-flush-level debug)
    mapping_loading='Loading controller mapping from'
    executing() { printf 'Executing "Kavren" \\. "%s"' "$1"; }
    ;;
esac
# A message Mixxx received from the port, and one it received or sent (see above).
incoming() { printf 'Kavren Vuvo: +t:[0-9.]+ ms,? status 0x%s \\(ch [0-9]+, opcode 0x[0-9A-F]\\), ctrl 0x%s, val 0x%s' "$@"; }
message() { printf '(Kavren Vuvo: +(t:[0-9.]+ ms,?|outgoing:)|outgoing: "? "?Kavren Vuvo: +) status 0x%s \\(ch [0-9]+, opcode 0x[0-9A-F]\\), ctrl 0x%s, val 0x%s' "$@"; }
outgoing() { printf '(Kavren Vuvo: outgoing:|outgoing: "? "?Kavren Vuvo: +) status 0x%s' "$1"; }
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
cp "$library/mixxxdb.sqlite" "$HOME/.mixxx/" && cp "$library/tone.wav" "$dir/music/" ||
  { echo "no library in $library"; exit 1; }

# Waveforms and the track analysis (beats, key, loudness) off and a light skin keep Mixxx
# quick under emulation: analysing ten minutes of audio there takes minutes, and starves the
# deck meanwhile. The controller is enabled with the mapping the program installs (spaces in
# its name become underscores). Mixxx 2.5 asks on its first start whether it may hide the
# menu bar, in a dialog that blocks Ctrl+Q: a DJ's Mixxx has long been told.
cat >"$HOME/.mixxx/mixxx.cfg" <<EOF
[Config]
ResizableSkin Shade
Version $(dpkg-query -W -f='${Version}' mixxx | sed 's/[~+-].*//')
hide_menubar 0
show_menubar_hint 0

[BPM]
BPMDetectionEnabled 0

[Key]
KeyDetectionEnabled 0

[ReplayGain]
ReplayGainAnalyserEnabled 0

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
reconnect_ms=()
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

port_listed() { wait_for "$mixxx_log" 'Found input device # [0-9]+ "?Kavren Vuvo' 600; }
check "Mixxx lists the \"Kavren Vuvo\" port" port_listed
proof "$mixxx_log" 'Found input device # [0-9]+ "?Kavren Vuvo'
proof "$mixxx_log" 'Found output device # [0-9]+ "?Kavren Vuvo'

script_errors() { grep -Ei 'uncaught|exception|syntaxerror|referenceerror|typeerror|script error' "$mixxx_log"; }
init_ran() {
  wait_for "$mixxx_log" "$(executing init)" 120 &&
    wait_for "$mixxx_log" "$(outgoing B1)" 20 && ! script_errors
}
check "Mixxx loads the mapping and runs its init without a script error" init_ran
proof "$mixxx_log" "$mapping_loading"
proof "$mixxx_log" 'Loading .*Kavren\.script\.js'
proof "$mixxx_log" "$(executing init)"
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

# Deck 1's track: Mixxx hands a track to its analysis once the deck has it, and the analysis
# (with its analysers off, only its pass over the audio) names it. The play press waits for it.
track_loaded() { wait_for "$mixxx_log" 'AnalyzerThread - Analyzing .*tone\.wav' 600; }
check "deck 1 has the generated track" track_loaded
proof "$mixxx_log" 'AnalyzerThread - Analyzing .*tone\.wav'

# A play press; the phone listens on until Mixxx's answer, play_indicator at VALUE (7f or 00),
# has come (under emulation Mixxx may take seconds to start a deck) or LIMIT seconds (60) have
# passed.
press_play() {
  local out=$1 value=$2 limit=${3:-60} pid
  phone_exec play --note 1:play --seconds "$limit" >"$out" 2>&1 &
  pid=$!
  wait_for "$out" "^MIDI .*: 90 01 $value\$" "$limit"
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  grep -Eq "^MIDI .*: 90 01 $value\$" "$out"
}
# The deck's first start may wait for its audio to be read in: a longer bound.
play_lights() { press_play "$dir/play1.out" 7f 180 && grep -Eq "$(incoming 90 01 7F)" "$mixxx_log"; }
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

# --- The program restarted mid-set -------------------------------------------------------------
# Deck 1 plays on through each restart, and Mixxx keeps sending its level (the track's level
# rises and falls) to the port while it is gone. Each such send fails ("Error sending short
# message", on 2.3 and 2.5 alike: both use Debian's PortMidi 217), and the PortMidi output then
# refuses every later short message until a system exclusive write clears it: the new start's
# resync request makes the mapping send one. Each time the phone then sees, from the resync, that deck 1 still plays, and its
# presses (pause, play) are answered.
sent_in_vain() { count "$mixxx_log" 'Error sending short message "?Kavren Vuvo'; }
start_again() {
  local before
  before=$(date +%s%N)
  vuvo_runs=$((vuvo_runs + 1))
  vuvo_out=$dir/vuvo$vuvo_runs.out
  "$vuvo" --headless </dev/null >"$vuvo_out" 2>&1 &
  vuvo_pid=$!
  pids+=("$vuvo_pid")
  wait_for "$vuvo_out" 'MIDI: reconnected ' 30 || { echo "    no \"MIDI: reconnected\""; return 1; }
  reconnect_ms+=("$((($(date +%s%N) - before) / 1000000))")
  wait_for "$vuvo_out" 'Wi-Fi: listening on UDP 21928 ' || return 1
}
# Mixxx still plays and answers: the phone, connecting, gets the play light from the resync
# that its arrival asks for; a press pauses the deck and one starts it again, each answered.
plays_on_and_answers() {
  local name=$1 pid found
  phone_exec listen --seconds 120 >"$dir/$name-listen.out" 2>&1 &
  pid=$!
  wait_for "$dir/$name-listen.out" '^MIDI .*: 90 01 7f$' 60
  found=$?
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  ((found == 0)) || { echo "    the phone got no play light: deck 1 stopped, or Mixxx's answers are lost"; return 1; }
  press_play "$dir/$name-pause.out" 00 || { echo "    the pause press was not answered"; return 1; }
  press_play "$dir/$name-play.out" 7f || { echo "    the play press was not answered"; return 1; }
}
restart_killed() {
  local failed_sends
  failed_sends=$(sent_in_vain)
  kill -9 "$vuvo_pid"
  wait "$vuvo_pid" 2>/dev/null
  # Mixxx has sent into the void meanwhile: both versions log each failed send.
  wait_count "$mixxx_log" 'Error sending short message "?Kavren Vuvo' $((failed_sends + 1)) 30 ||
    { echo "    Mixxx sent nothing while the port was gone"; return 1; }
  start_again && wait_for "$mixxx_log" "$(message BF 66 7F)" 30 &&
    plays_on_and_answers killed
}
check "mid-set, after kill -9 and a new start, Mixxx plays on and answers the phone's presses" restart_killed
grep -m1 'Error sending short message "\?Kavren Vuvo' "$mixxx_log" | cut -c1-200 | sed 's/^/      /'
proof "$vuvo_out" 'MIDI: reconnected'
proof "$mixxx_log" "$(message BF 66 7F)"
grep -iE -m1 'f0 7d 4b 56' "$mixxx_log" | cut -c1-200 | sed 's/^/      /'
proof "$dir/killed-listen.out" '^MIDI .*: 90 01 7f$'
proof "$dir/killed-play.out" '^MIDI .*: 90 01 7f'

restart_quit() {
  local failed_sends
  failed_sends=$(sent_in_vain)
  kill -TERM "$vuvo_pid" && wait "$vuvo_pid" || { echo "    the program did not quit cleanly"; return 1; }
  wait_count "$mixxx_log" 'Error sending short message "?Kavren Vuvo' $((failed_sends + 1)) 30 &&
    kill -0 "$mixxx_pid" 2>/dev/null || { echo "    Mixxx stopped with the program"; return 1; }
  start_again && plays_on_and_answers quit
}
check "mid-set, after a clean quit and a new start, Mixxx plays on and answers the phone's presses" restart_quit
proof "$dir/quit-listen.out" '^MIDI .*: 90 01 7f$'
proof "$dir/quit-play.out" '^MIDI .*: 90 01 7f'

# --- Quitting Mixxx --------------------------------------------------------------------------------
# Mixxx ends its controllers (and runs the mapping's shutdown) only when it quits by its own
# menu (Ctrl+Q); a signal ends it at once. It asks first while a deck plays, so the deck is
# paused first.
windows() {
  local w
  for w in $(xdotool search --onlyvisible --name '.' 2>/dev/null); do
    printf '"%s" ' "$(xdotool getwindowname "$w" 2>/dev/null)"
  done
}
mixxx_quits() {
  press_play "$dir/pause-end.out" 00 || return 1
  phone_exec listen --seconds 240 >"$dir/listen-end.out" 2>&1 &
  listen_pid=$!
  wait_for "$dir/listen-end.out" '^listening to ' || return 1
  local window
  window=$(xdotool search --onlyvisible --name Mixxx | head -n 1)
  [[ -n "$window" ]] || return 1
  xdotool windowfocus --sync "$window" key --clearmodifiers ctrl+q
  local end=$((SECONDS + 180))
  while kill -0 "$mixxx_pid" 2>/dev/null && ((SECONDS < end)); do
    heartbeat
    sleep 0.2
  done
  if kill -0 "$mixxx_pid" 2>/dev/null; then
    echo "    Mixxx still runs 180 s after Ctrl+Q; its windows: $(windows)"
  fi
  sleep 1
  kill -TERM "$listen_pid"
  wait "$listen_pid"
  ! kill -0 "$mixxx_pid" 2>/dev/null && grep -q "$(executing shutdown)" "$mixxx_log" &&
    [[ $(grep -cE '^MIDI .*: 9[01] 0[123] 00$' "$dir/listen-end.out") -ge 6 ]]
}
check "quitting Mixxx runs the mapping's shutdown, which turns the phone's lights off" mixxx_quits
proof "$mixxx_log" "$(executing shutdown)"
grep -E '^MIDI ' "$dir/listen-end.out" | tail -n 8 | sed 's/^/      /'

echo "Mixxx: controller ready ${mixxx_ready:-?} s after its start; its start, in seconds:"
grep -E "Loading resources|Initializing or upgrading|Creating ControllerManager|loading skin|Setting up devices|Opening controller|$(executing init)" "$dir/mixxx.out" |
  cut -c1-120 | sed 's/^/    /'

echo "Restart: reconnected ${reconnect_ms[*]:-?} ms after each new start"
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
