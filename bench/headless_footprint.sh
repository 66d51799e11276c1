#!/usr/bin/env bash
# The headless program's footprint on a real sequencer, inside the VM of scripts/vm/run.sh:
#   - resident memory (VmRSS, and its anonymous and file-backed parts) 3 s after the start;
#   - wake-ups per second while idle with no phone: the context switches of all its threads
#     (/proc/PID/task/*/status, voluntary + involuntary) over 30 s;
#   - with one approved phone that only pings (once a second, as the app does while nobody
#     plays): wake-ups over the same time against its pings, and the files written meanwhile;
#   - resident memory after FRAMES MIDI frames from kavren-phone (an approved phone), and after
#     FRAMES more;
#   - the program's CPU time per signed ping with 1 and with 1,000 approved phones (PARTS=phones
#     runs only this part): the same phone pings PING_RATE times a second for WINDOW seconds,
#     the other phones are approved and never heard; the cost must not grow with them;
#   - a phone that PAIRS (kavren-phone pair, approved with `kavren-vuvo approve CODE` as a user
#     would), then only pings once a second, then plays MIDI at PLAY_RATE frames a second: per
#     second of each, the program's wake-ups, and its heap allocations and file writes (files
#     opened for writing, renames, fsyncs, msyncs, pwrites) as counted by
#     libkavren_alloc_count.so preloaded into it (no tracer: a traced program wakes for its
#     tracer). Its stores are the real ones, in a folder on the guest's tmpfs, as on a local
#     disk (the shared /tmp is 9p, which maps no file for writing).
# Three runs of each but the frames (min / median / max); the first run also says which
# threads woke while idle. Not a test: it prints figures. Runs the program as a service would,
# with no terminal. PARTS=paired runs only the last part; ALLOC_LIB names the counting library
# (default: bench/libkavren_alloc_count.so in the program's build folder).
#
#   scripts/vm/run.sh --timeout 1200 bash bench/headless_footprint.sh \
#       build/kavren-vuvo build/tools/kavren-phone/kavren-phone [FRAMES [RATE [IDLE_SECONDS]]]
set -u
vuvo=$1
phone_program=$2
frames=${3:-1000000}
rate=${4:-20000}
idle_seconds=${5:-30}
parts=${PARTS:-all}
play_rate=${PLAY_RATE:-200}
window=${WINDOW:-10}
alloc_lib=${ALLOC_LIB:-$(cd "$(dirname "$vuvo")" && pwd)/bench/libkavren_alloc_count.so}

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
# All threads' context switches; with an argument, only the voluntary ones (a thread that
# waited and woke) or only the involuntary ones (preempted, under emulation often by the host).
switches() {
  local total=0 task v n
  for task in /proc/"$pid"/task/*; do
    v=$(awk '$1 == "voluntary_ctxt_switches:" { print $2 }' "$task/status" 2>/dev/null)
    n=$(awk '$1 == "nonvoluntary_ctxt_switches:" { print $2 }' "$task/status" 2>/dev/null)
    case ${1:-all} in
      voluntary) total=$((total + ${v:-0})) ;;
      involuntary) total=$((total + ${n:-0})) ;;
      *) total=$((total + ${v:-0} + ${n:-0})) ;;
    esac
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
# "name: N" for each thread that switched between two snapshots of "tid name count" lines.
thread_counts() {
  local task
  for task in /proc/"$pid"/task/*; do
    awk -v tid="${task##*/}" -v name="$(cat "$task/comm" 2>/dev/null)" \
      '$1 ~ /ctxt_switches:$/ { n += $2 } END { print tid, name, n }' "$task/status" 2>/dev/null
  done
}
per_thread() {
  awk 'NR == FNR { before[$1] = $NF; next }
       { d = $NF - before[$1]; if (d > 0) { $1 = ""; $NF = ""; printf "%s%s: %d;", sep, substr($0, 2, length($0) - 2), d; sep = " " } }
       END { print "" }' "$1" "$2"
}
stats() { sort -n | awk '{ v[NR] = $1 } END { printf "min %s / median %s / max %s\n", v[1], v[int((NR + 1) / 2)], v[NR] }'; }

# Files under the run's folders changed since the marker file, by name.
written_since() { find "$dir/data" "$dir/config" -type f -newer "$1" -printf '%P ' 2>/dev/null; }

if [[ $parts == all ]]; then
rss=()
wakeups=()
ping_wakeups=()
for run in 1 2 3; do
  start
  sleep 3
  echo "run $run after start: $(memory)"
  rss+=("$(field VmRSS)")
  thread_counts >"$dir/threads.before"
  before=$(switches)
  sleep "$idle_seconds"
  after=$(switches)
  thread_counts >"$dir/threads.after"
  wakeups+=("$(awk -v d=$((after - before)) -v s="$idle_seconds" 'BEGIN { printf "%.2f", d / s }')")
  echo "run $run idle: $((after - before)) context switches in $idle_seconds s"
  ((run == 1)) && echo "run 1 idle, by thread: $(per_thread "$dir/threads.before" "$dir/threads.after")"

  # One silent phone: a ping a second, more than the window holds (the snapshots take seconds
  # of their own in the VM); it is stopped without its bye once measured, so that the save
  # that comes with its leaving falls after the window.
  "$phone_program" ping 127.0.0.1 --key-file "$dir/phone.key" --timeout 10 --count $((idle_seconds + 30)) \
    --rate 1 >"$dir/ping.out" 2>&1 &
  ping_pid=$!
  sleep 2
  touch "$dir/marker"
  thread_counts >"$dir/threads.before"
  before=$(switches)
  voluntary_before=$(switches voluntary)
  sleep "$idle_seconds"
  voluntary_after=$(switches voluntary)
  after=$(switches)
  thread_counts >"$dir/threads.after"
  files=$(written_since "$dir/marker")
  kill -KILL "$ping_pid"
  wait "$ping_pid" 2>/dev/null
  ping_wakeups+=("$((after - before))")
  echo "run $run one silent phone: $((after - before)) context switches ($((voluntary_after - voluntary_before)) voluntary) for $idle_seconds pings in $idle_seconds s; files written: ${files:-none}"
  ((run == 1)) && echo "run 1 silent phone, by thread: $(per_thread "$dir/threads.before" "$dir/threads.after")"
  stop
done
echo "resident after start (kB): $(printf '%s\n' "${rss[@]}" | stats)"
echo "idle wake-ups per second: $(printf '%s\n' "${wakeups[@]}" | stats)"
echo "one silent phone, wake-ups in $idle_seconds s ($idle_seconds pings): $(printf '%s\n' "${ping_wakeups[@]}" | stats)"

start
sleep 3
echo "before frames: $(memory)"
# Twice: the first batch also starts what playing starts once (the store writers' threads,
# code first run); growth that goes on in the second would be a leak.
for batch in 1 2; do
  "$phone_program" play 127.0.0.1 --key-file "$dir/phone.key" --timeout 10 --cc 1:volume:64 \
    --count "$frames" --rate "$rate" >"$dir/play.out" 2>&1
  echo "kavren-phone: $(tail -n 2 "$dir/play.out" | tr '\n' ' ')"
  sleep 2
  echo "after $((batch * frames)) frames: $(memory)"
done
stop
fi

# --- The cost of a ping against the number of approved phones ---------------------------------
# utime + stime of every thread, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
ping_rate=${PING_RATE:-100}
if [[ $parts == all || $parts == phones ]]; then
  # Approved phones as a store of earlier runs holds them: the bench phone's key (it signs and
  # checks replies) and N - 1 others, each with a key state.
  approve_phones() {
    python3 - "$1" "$key" "$XDG_DATA_HOME/kavren-vuvo/phones.json" <<'PY'
import json, os, sys
count, key, path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
phones, states = {key: "Bench phone"}, {key: {"signs": True, "replies": True, "counter": 0}}
for i in range(count - 1):
    other = os.urandom(16).hex()
    phones[other] = "Phone %d" % i
    states[other] = {"signs": True, "replies": True, "counter": 1000 + i}
with open(path, "w") as f:
    json.dump({"approvedPhones": phones, "approvedPhonesV2": states}, f)
os.chmod(path, 0o600)
PY
  }
  declare -A per_ping=()
  # On the guest's tmpfs, as on a local disk (the shared /tmp is 9p, which maps no file).
  phones_home=/run/kavren-phones-home
  export XDG_DATA_HOME=$phones_home/data XDG_CONFIG_HOME=$phones_home/config
  export XDG_STATE_HOME=$phones_home/state
  for run in 1 2 3; do
    for phones in 1 1000; do
      rm -rf "$phones_home"
      mkdir -p -m 700 "$XDG_DATA_HOME/kavren-vuvo"
      approve_phones "$phones"
      start
      sleep 2
      "$phone_program" ping 127.0.0.1 --key-file "$dir/phone.key" --timeout 10 \
        --count $((ping_rate * (window + 6))) --rate "$ping_rate" >"$dir/ping.out" 2>&1 &
      ping_pid=$!
      sleep 3
      c0=$(cpu_ticks)
      t0=$(date +%s.%N)
      sleep "$window"
      c1=$(cpu_ticks)
      t1=$(date +%s.%N)
      kill -KILL "$ping_pid"
      wait "$ping_pid" 2>/dev/null
      stop
      us=$(awk -v c=$((c1 - c0)) -v hz="$(getconf CLK_TCK)" -v d="$(echo "$t1 - $t0" | bc)" \
        -v r="$ping_rate" 'BEGIN { printf "%.1f", c / hz * 1e6 / (d * r) }')
      per_ping[$phones]+="$us "
      echo "run $run, $phones approved phone(s): $us us of CPU per ping ($ping_rate pings/s)"
    done
  done
  for phones in 1 1000; do
    echo "CPU per ping with $phones approved phone(s) (us): $(printf '%s\n' ${per_ping[$phones]} | stats)"
  done
  [[ $parts == phones ]] && { echo "[       OK ] footprint measured (0 ms)"; exit 0; }
fi

# --- A phone that pairs, pings, then plays ---------------------------------------------------
# The program's own folders on the guest's tmpfs (see the top).
start_counted() {
  local home=/run/kavren-footprint-home
  rm -rf "$home"
  mkdir -p -m 700 "$home"
  export XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_STATE_HOME=$home/state
  KAVREN_ALLOC_COUNT=/run/kavren-allocs LD_PRELOAD="$alloc_lib" setsid "$vuvo" --headless \
    </dev/null >"$dir/vuvo.out" 2>&1 &
  pid=$!
  local end=$((SECONDS + 60))
  until grep -q 'Wi-Fi: listening on UDP' "$dir/vuvo.out" 2>/dev/null; do
    ((SECONDS < end)) || { cat "$dir/vuvo.out"; exit 1; }
    sleep 0.1
  done
}
# The preloaded library's six totals: allocations, files opened for writing, renames, fsyncs,
# msyncs, pwrites.
counts() { od -An -tu8 -N48 /run/kavren-allocs | tr -s ' \n' ' '; }
# One window of $window seconds: "wake-ups/s allocations/s" on standard output, the file writes
# of the window in $dir/files.
measure() {
  local t0 t1 s0 s1 c0 c1
  thread_counts >"$dir/threads.before"
  t0=$(date +%s.%N)
  s0=$(switches)
  c0=$(counts)
  sleep "$window"
  c1=$(counts)
  s1=$(switches)
  t1=$(date +%s.%N)
  thread_counts >"$dir/threads.after"
  awk -v s=$((s1 - s0)) -v d="$(echo "$t1 - $t0" | bc)" -v c0="$c0" -v c1="$c1" -v out="$dir/files" '
    BEGIN {
      split(c0, a, " "); split(c1, b, " ")
      for (i = 1; i <= 6; i++) n[i] = (b[i] - a[i]) / d
      printf "%.1f files written/s (%.1f opened for writing, %.1f renamed), %.1f fsyncs/s, %.1f msyncs/s, %.1f pwrites/s\n",
        n[2] + n[3], n[2], n[3], n[4], n[5], n[6] > out
      printf "%.1f %.1f\n", s / d, n[1]
    }'
}
file_figures() { cat "$dir/files"; }

if [[ ! -f $alloc_lib ]]; then
  echo "no $alloc_lib: build it with -DKAVREN_BUILD_BENCH=ON (target kavren_alloc_count)"
  exit 1
fi
paired_wake=()
paired_alloc=()
play_wake=()
play_alloc=()
for run in 1 2 3; do
  start_counted
  "$phone_program" pair 127.0.0.1 --key-file "$dir/paired.key" --name "Bench phone" --timeout 60 \
    >"$dir/pair.out" 2>&1 &
  pair_pid=$!
  end=$((SECONDS + 60))
  until grep -Eq '^Code: [0-9]{4}' "$dir/pair.out"; do
    ((SECONDS < end)) || { cat "$dir/pair.out" "$dir/vuvo.out"; exit 1; }
    sleep 0.1
  done
  code=$(sed -nE 's/^Code: ([0-9]{4}).*/\1/p' "$dir/pair.out" | tail -n 1)
  until "$vuvo" approve "$code" >"$dir/approve.out" 2>&1; do
    ((SECONDS < end)) || { cat "$dir/approve.out" "$dir/vuvo.out"; exit 1; }
    sleep 0.1
  done
  wait "$pair_pid" || { cat "$dir/pair.out"; exit 1; }

  # Right after the pairing: the paired phone pings once a second and plays nothing.
  "$phone_program" ping 127.0.0.1 --key-file "$dir/paired.key" --timeout 10 \
    --count $((2 * window + 20)) --rate 1 >"$dir/ping.out" 2>&1 &
  ping_pid=$!
  sleep 3
  read -r wake alloc <<<"$(measure)"
  paired_wake+=("$wake")
  paired_alloc+=("$alloc")
  echo "run $run after pairing, a ping a second: $wake wake-ups/s, $alloc allocations/s, $(file_figures)"
  ((run == 1)) && echo "run 1 after pairing, by thread: $(per_thread "$dir/threads.before" "$dir/threads.after")"
  kill -KILL "$ping_pid"
  wait "$ping_pid" 2>/dev/null

  # Playing: one control change after another at $play_rate frames a second.
  "$phone_program" play 127.0.0.1 --key-file "$dir/paired.key" --timeout 10 --cc 1:volume:64 \
    --count $((play_rate * (2 * window + 8))) --rate "$play_rate" >"$dir/play.out" 2>&1 &
  play_pid=$!
  sleep 3
  read -r wake alloc <<<"$(measure)"
  play_wake+=("$wake")
  play_alloc+=("$alloc")
  echo "run $run playing $play_rate frames/s: $wake wake-ups/s, $alloc allocations/s, $(file_figures)"
  ((run == 1)) && echo "run 1 playing, by thread: $(per_thread "$dir/threads.before" "$dir/threads.after")"
  wait "$play_pid"
  echo "run $run kavren-phone: $(tail -n 2 "$dir/play.out" | tr '\n' ' ')"
  stop
  rm -f "$dir/paired.key"
done
echo "after pairing, a ping a second: wake-ups/s $(printf '%s\n' "${paired_wake[@]}" | stats); allocations/s $(printf '%s\n' "${paired_alloc[@]}" | stats)"
echo "playing $play_rate frames/s: wake-ups/s $(printf '%s\n' "${play_wake[@]}" | stats); allocations/s $(printf '%s\n' "${play_alloc[@]}" | stats)"
echo "[       OK ] footprint measured (0 ms)"
