#!/usr/bin/env bash
# The service as a computer that boots before its sound modules meets it, inside the VM of
# scripts/vm/run.sh booted with --no-sound:
#   - started with no sequencer, it stays up, says that it waits and how to load it, and brings
#     the port up by itself once the modules are loaded (as "sudo modprobe snd-seq" does);
#   - a second start without XDG_RUNTIME_DIR (su -, cron, a bare SSH command) finds it and
#     refuses, naming it;
#   - clients that trickle bytes or subscribe and never read hold nobody: status answers
#     within 2 s meanwhile;
#   - a sequencer client named with escape sequences leaves no escape byte in the service's
#     output, its log file or `kavren-vuvo log`.
# Prints each check in gtest's format and the transcript of the session.
# Usage: service_waits.sh KAVREN_VUVO KAVREN_SEQ_PEER
set -u
vuvo=$1
seq_peer=$2

dir=$(mktemp -d "${TMPDIR:-/tmp}/kavren-waits.XXXXXX")
export HOME=$dir XDG_DATA_HOME=$dir/data XDG_CONFIG_HOME=$dir/config XDG_STATE_HOME=$dir/state
# The login manager's folder for this user, where a start without the variable looks too.
# (Sockets cannot live on the VM's shared /tmp, 9p; /run is the VM's own.)
export XDG_RUNTIME_DIR=/run/user/$(id -u)
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
chmod 755 "$dir"

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
remove_at_exit=("$dir" "$XDG_RUNTIME_DIR")
wait_limit=60

echo "[==========] the service waits for the sequencer, and holds its ground"
transcript=$dir/transcript
out=$dir/last
esc=$'\e'

check "the VM booted without a sequencer" test ! -e /dev/snd/seq

setsid "$vuvo" --headless </dev/null >"$dir/vuvo.out" 2>&1 &
vuvo_pid=$!
pids+=("$vuvo_pid")
check "started with no sequencer, it says that it waits" \
  wait_for "$dir/vuvo.out" 'Waiting for the MIDI sequencer'
check "and how to load it" grep -q 'sudo modprobe snd-seq' "$dir/vuvo.out"
check "it tells nobody to run a command against it" eval '! grep -q "kavren-vuvo retry" "$dir/vuvo.out"'
check "it stays up" eval 'sleep 2; kill -0 "$vuvo_pid"'
# As `systemctl status` does, it exits 1 while the port is down.
waiting_status() {
  cmd status || true
  [[ $status -eq 1 ]] && said "MIDI port couldn't start" && said "sudo modprobe snd-seq"
}
check "status answers, exits 1 and says why the port is not up" waiting_status

loads() {
  printf '$ insmod soundcore snd snd-timer snd-seq-device snd-seq\n' >>"$transcript"
  local m
  for m in /run/kavren-modules/sound/0[1-5]-*.ko; do insmod "$m" || return 1; done
  test -e /dev/snd/seq
}
check "the sequencer is loaded" loads
check "the port comes up by itself" wait_for "$dir/vuvo.out" '"Kavren Vuvo" MIDI port is up'
check "and Wi-Fi with it" wait_for "$dir/vuvo.out" 'Wi-Fi: listening on UDP 21928 '
check "status says the port is up" eval 'cmd status && said "MIDI port “Kavren Vuvo”: up"'

second_start() {
  printf '$ env -u XDG_RUNTIME_DIR kavren-vuvo --headless\n' >>"$transcript"
  env -u XDG_RUNTIME_DIR "$vuvo" --headless </dev/null >"$out" 2>&1
  local status=$?
  cat "$out" >>"$transcript"
  echo "(exit status $status)" >>"$transcript"
  ((status != 0)) && said "already running" && said "(process $vuvo_pid)" &&
    said "$XDG_RUNTIME_DIR/kavren-vuvo/control"
}
check "a second start without XDG_RUNTIME_DIR refuses, exits non-zero and names the first" second_start
check "the first run's port is the only one" test "$(aconnect -l | grep -c "client.*'Kavren Vuvo'")" -eq 1

# --- Clients that hold on --------------------------------------------------------------------
socket=$XDG_RUNTIME_DIR/kavren-vuvo/control
python3 - "$socket" >"$dir/holders.out" 2>&1 <<'PY' &
import socket, sys, time
held = []
# Ten that trickle a byte every 150 ms without ever ending a line, five that subscribe and
# never read a byte.
for _ in range(10):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(sys.argv[1])
    held.append(s)
for _ in range(5):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(sys.argv[1])
    s.sendall(b"subscribe watch\n")
print("holding", flush=True)
end = time.monotonic() + 30
while time.monotonic() < end:
    for s in held:
        try:
            s.send(b"x")
        except OSError:
            pass
    time.sleep(0.15)
PY
holders=$!
pids+=("$holders")
timed_status() {
  wait_for "$dir/holders.out" '^holding' || return 1
  local start=$(date +%s%N)
  printf '$ kavren-vuvo status   (ten clients trickling bytes, five subscribers not reading)\n' >>"$transcript"
  timeout 2 "$vuvo" status >"$out" 2>&1
  local status=$?
  local took=$((($(date +%s%N) - start) / 1000000))
  cat "$out" >>"$transcript"
  echo "(exit status $status, $took ms)" >>"$transcript"
  ((status == 0)) && said "MIDI port “Kavren Vuvo”: up"
}
check "status answers within 2 s while clients trickle bytes and subscribers do not read" timed_status
check "and again" timed_status
kill "$holders" 2>/dev/null

# --- Names from other programs ---------------------------------------------------------------
evil="${esc}]0;owned${esc}\\${esc}[2J${esc}[31mReader"
"$seq_peer" --reader "$evil" "Kavren Vuvo:0" >"$dir/reader.out" 2>&1 &
pids+=($!)
check "a reader named with escape sequences is logged" wait_for "$dir/vuvo.out" 'MIDI: .*Reader.* reads from'
no_escape() { ! grep -q "$esc" "$1"; }
check "no escape byte reaches the service's output" no_escape "$dir/vuvo.out"
check "nor its log file" no_escape "$XDG_STATE_HOME/kavren-vuvo/kavren-vuvo.log"
check "nor kavren-vuvo log" eval 'cmd log && said "Reader" && no_escape "$out"'
check "nor kavren-vuvo status" eval 'cmd status && no_escape "$out"'

echo "--- transcript"
sed 's/^/    /' "$transcript"
echo "--- kavren-vuvo's output"
sed 's/^/    /' "$dir/vuvo.out"
finish
