#!/usr/bin/env bash
# Phone-to-ALSA latency on a real sequencer, inside the VM of scripts/vm/run.sh: the headless
# program with a phone approved beforehand, and vm_relay (the least a bridge can do with a
# signed note) beside it in the same boot. vm_latency plays COUNT notes into each, one at a
# time after a 5 to 20 ms pause, the two taking turns note by note, and times them out of the
# port. Three runs; prints p50 and p99 per run, then min / median / max of each and the ratios
# of the program's figures to the relay's. Not a test: it prints figures.
#
#   scripts/vm/run.sh --timeout 1200 bash bench/vm_latency.sh build-bench/kavren-vuvo \
#       build-bench/bench/vm_relay build-bench/bench/vm_latency [COUNT]
# With FLOOD="RATE SOURCES" in the environment, legacy pings from SOURCES forged addresses
# arrive at RATE a second at each of the two while the notes play (the relay drops them after
# reading them, which is the floor); lost notes count for each.
set -u
vuvo=$1
relay_program=$2
latency_program=$3
count=${4:-1000}

# The program's state on the guest's tmpfs (/run), as on a local disk: the shared /tmp is 9p,
# which maps no file for writing and makes every store a round trip to the host, so the
# figures would measure the VM's file sharing rather than the bridge.
dir=$(mktemp -d /run/kavren-latency.XXXXXX)
export HOME=$dir XDG_DATA_HOME=$dir/data XDG_CONFIG_HOME=$dir/config XDG_STATE_HOME=$dir/state
export XDG_RUNTIME_DIR=$dir/run
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$dir"' EXIT

key=0123456789abcdef0123456789abcdef
mkdir -p -m 700 "$XDG_DATA_HOME/kavren-vuvo"
(
  umask 077
  printf '{"approvedPhones": {"%s": "Latency phone"}}\n' "$key" >"$XDG_DATA_HOME/kavren-vuvo/phones.json"
  printf '%s\n' "$key" >"$dir/phone.key"
)

# By the clock, not by rounds: under emulation a round takes far longer than its sleep.
wait_for() {
  local file=$1 pattern=$2 end=$((SECONDS + 30))
  until grep -Eq -- "$pattern" "$file" 2>/dev/null; do
    ((SECONDS < end)) || { echo "no \"$pattern\" in:"; cat "$file"; exit 1; }
    sleep 0.1
  done
}

setsid "$vuvo" --headless </dev/null >"$dir/vuvo.out" 2>&1 &
pids+=($!)
wait_for "$dir/vuvo.out" '"Kavren Vuvo" MIDI port is up'
wait_for "$dir/vuvo.out" 'Wi-Fi: listening on UDP 21928 '
"$relay_program" 21929 "$dir/phone.key" "Kavren Relay" </dev/null >"$dir/relay.out" 2>&1 &
pids+=($!)
wait_for "$dir/relay.out" '^vm_relay: listening'

echo "guest: $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg); $count notes per target and run"
program_p50=() program_p99=() relay_p50=() relay_p99=() ratio_p50=() ratio_p99=()
for run in 1 2 3; do
  # shellcheck disable=SC2086
  out=$("$latency_program" "$dir/phone.key" --count "$count" ${FLOOD:+--flood $FLOOD} \
    --target program "Kavren Vuvo:0" 21928 --ping --target relay "Kavren Relay:0" 21929 2>&1) ||
    [[ -n ${FLOOD:-} ]] || { echo "$out"; exit 1; }  # under a flood, lost notes are the figure
  sed "s/^/run $run /" <<<"$out"
  # "NAME: p50 U us p99 U us ..."
  while read -r name _ p50 _ _ p99 _; do
    eval "${name%:}_p50+=($p50) ${name%:}_p99+=($p99)"
  done <<<"$(grep -E '^(program|relay):' <<<"$out")"
  ratio_p50+=("$(awk -v a="${program_p50[-1]}" -v b="${relay_p50[-1]}" 'BEGIN { printf "%.2f", a / b }')")
  ratio_p99+=("$(awk -v a="${program_p99[-1]}" -v b="${relay_p99[-1]}" 'BEGIN { printf "%.2f", a / b }')")
  echo "run $run program / relay: p50 ${ratio_p50[-1]}x, p99 ${ratio_p99[-1]}x"
done

stats() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { printf "min %s / median %s / max %s", v[1], v[2], v[3] }'; }
echo "program p50 (us):       $(stats "${program_p50[@]}")"
echo "program p99 (us):       $(stats "${program_p99[@]}")"
echo "relay p50 (us):         $(stats "${relay_p50[@]}")"
echo "relay p99 (us):         $(stats "${relay_p99[@]}")"
echo "program / relay, p50:   $(stats "${ratio_p50[@]}")"
echo "program / relay, p99:   $(stats "${ratio_p99[@]}")"
