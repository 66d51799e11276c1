#!/usr/bin/env bash
# The headless program's footprint on a real sequencer, inside the VM of scripts/vm/run.sh:
#   - resident memory (VmRSS, and its anonymous and file-backed parts) 3 s after the start;
#   - wake-ups per second while idle with no phone: the context switches of all its threads
#     (/proc/PID/task/*/status, voluntary + involuntary) over 30 s;
#   - resident memory after FRAMES MIDI frames from kavren-phone (an approved phone).
# Three runs of the first two (min / median / max), one of the last. Not a test: it prints
# figures. Runs the program as a service would, with no terminal.
#
#   scripts/vm/run.sh --timeout 1200 bash bench/headless_footprint.sh \
#       build/kavren-vuvo build/tools/kavren-phone/kavren-phone [FRAMES [RATE [IDLE_SECONDS]]]
set -u
vuvo=$1
phone_program=$2
frames=${3:-1000000}
rate=${4:-20000}
idle_seconds=${5:-30}

dir=$(mktemp -d "${TMPDIR:-/tmp}/kavren-footprint.XXXXXX")
export HOME=$dir XDG_DATA_HOME=$dir/data XDG_CONFIG_HOME=$dir/config XDG_STATE_HOME=$dir/state
export XDG_RUNTIME_DIR=/run/user-kavren-bench
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
trap 'kill $pid 2>/dev/null; wait 2>/dev/null; rm -rf "$dir" "$XDG_RUNTIME_DIR"' EXIT

key=0123456789abcdef0123456789abcdef
mkdir -p -m 700 "$XDG_DATA_HOME/kavren-vuvo"
(
  umask 077
  printf '{"approvedPhones": {"%s": "Bench phone"}}\n' "$key" >"$XDG_DATA_HOME/kavren-vuvo/phones.json"
  printf '%s\n' "$key" >"$dir/phone.key"
)

echo "transparent huge pages: $(cat /sys/kernel/mm/transparent_hugepage/enabled 2>/dev/null)"
field() { awk -v name="$1:" '$1 == name { print $2 }' "/proc/$pid/status"; }
memory() { echo "VmRSS $(field VmRSS) kB (anon $(field RssAnon), file $(field RssFile)), threads $(field Threads)"; }
switches() {
  local total=0 task v n
  for task in /proc/"$pid"/task/*; do
    v=$(awk '$1 == "voluntary_ctxt_switches:" { print $2 }' "$task/status" 2>/dev/null)
    n=$(awk '$1 == "nonvoluntary_ctxt_switches:" { print $2 }' "$task/status" 2>/dev/null)
    total=$((total + ${v:-0} + ${n:-0}))
  done
  echo "$total"
}
start() {
  setsid "$vuvo" --headless </dev/null >"$dir/vuvo.out" 2>&1 &
  pid=$!
  local end=$((SECONDS + 30))
  until grep -q 'Wi-Fi: listening on UDP' "$dir/vuvo.out"; do
    ((SECONDS < end)) || { cat "$dir/vuvo.out"; exit 1; }
    sleep 0.1
  done
}
stop() {
  kill -TERM "$pid"
  wait "$pid"
}
stats() { sort -n | awk '{ v[NR] = $1 } END { printf "min %s / median %s / max %s\n", v[1], v[int((NR + 1) / 2)], v[NR] }'; }

rss=()
wakeups=()
for run in 1 2 3; do
  start
  sleep 3
  echo "run $run after start: $(memory)"
  rss+=("$(field VmRSS)")
  before=$(switches)
  sleep "$idle_seconds"
  after=$(switches)
  wakeups+=("$(awk -v d=$((after - before)) -v s="$idle_seconds" 'BEGIN { printf "%.2f", d / s }')")
  echo "run $run idle: $((after - before)) context switches in $idle_seconds s"
  stop
done
echo "resident after start (kB): $(printf '%s\n' "${rss[@]}" | stats)"
echo "idle wake-ups per second: $(printf '%s\n' "${wakeups[@]}" | stats)"

start
sleep 3
echo "before frames: $(memory)"
"$phone_program" play 127.0.0.1 --key-file "$dir/phone.key" --timeout 10 --cc 1:volume:64 \
  --count "$frames" --rate "$rate" >"$dir/play.out" 2>&1
echo "kavren-phone: $(tail -n 2 "$dir/play.out" | tr '\n' ' ')"
sleep 2
echo "after $frames frames: $(memory)"
stop
echo "[       OK ] footprint measured (0 ms)"
