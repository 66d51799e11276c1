#!/usr/bin/env bash
# Runs one command of this machine inside a throwaway VM that has a real ALSA sequencer: the
# guest boots Debian's kernel, loads the sound modules, chroots into this machine's root folder
# (shared read-only, with /tmp shared writable) and runs the command from the current folder.
# Prints its output, then one line "N passed, N failed" (gtest's counts, or the command
# counted as one check) and how long the VM took. Fails unless the command exits 0, nothing
# failed and something passed; also when the VM is stopped by one of its two bounds:
#   - no progress for $KAVREN_VM_QUIET seconds (default 300): the guest's console, the
#     command's output and the stage's heartbeat (tests/vm/lib.sh, touched by its bounded
#     waits) all unchanged; this is what stops a hang;
#   - the whole run longer than --timeout seconds: a backstop for a stage that keeps making
#     progress without end, generous because under emulation on a busy host every step is slow.
#
# Usage: scripts/vm/run.sh [--no-sound] [--bluetooth] [--timeout SECONDS] [--cpus N]
#                          [--memory MB] COMMAND [ARGUMENT...]
#   --no-sound   boot without the sequencer modules (start-failure tests)
#   --bluetooth  load the Bluetooth modules too (virtual controllers through hci_vhci)
#   --timeout    the bound on the whole run (default $KAVREN_VM_TIMEOUT, else 900 s)
#   --cpus, --memory   the guest's size (default 2 CPUs, 1024 MB); more CPUs run in parallel
#                under multi-threaded TCG
# Inside, only /tmp (the host's own) and /run (empty) are writable and HOME is /tmp; there is
# loopback but no network. Several commands: sh -c '...'.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
sound=1
bluetooth=0
timeout_s=${KAVREN_VM_TIMEOUT:-900}
quiet_s=${KAVREN_VM_QUIET:-300}
cpus=2
memory=1024
while [[ $# -gt 0 ]]; do
  case "$1" in
    --no-sound) sound=0; shift ;;
    --bluetooth) bluetooth=1; shift ;;
    --timeout) timeout_s=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --memory) memory=$2; shift 2 ;;
    --) shift; break ;;
    -*) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
[[ $# -gt 0 ]] || { echo "usage: $0 [--no-sound] [--bluetooth] [--timeout SECONDS] [--cpus N] [--memory MB] COMMAND [ARGUMENT...]" >&2; exit 2; }

start=$(date +%s%N)
prepared=$("$here/prepare.sh")
kernel=$(sed -n "s/^kernel //p" <<<"$prepared")
initramfs=$(sed -n "s/^initramfs //p" <<<"$prepared")
# The run folder lives in /tmp, the one folder the guest may write to.
run=$(mktemp -d /tmp/kavren-vm.XXXXXX)

quote() { printf "'%s'" "${1//\'/\'\\\'\'}"; }
{
  printf 'cd %s || exit 125\n' "$(quote "$PWD")"
  for arg in "$@"; do printf '%s ' "$(quote "$arg")"; done
  printf '\n'
} >"$run/command"

# TCG by default: on these machines /dev/kvm exists but a KVM guest hangs in early boot
# (nested virtualisation), while TCG boots the kernel in about 3 s. KAVREN_VM_ACCEL=kvm
# opts in where KVM works.
accel=(-accel tcg,thread=multi)
if [[ "${KAVREN_VM_ACCEL:-tcg}" == kvm && -r /dev/kvm && -w /dev/kvm ]]; then
  accel=(-accel kvm -cpu host)
fi

# The command line: no_timer_check, since a host so busy that the guest's timer interrupt
# comes late makes the kernel's check of the IO-APIC timer fail, and the boot panics ("IO-APIC
# + timer doesn't work!").
qemu-system-x86_64 "${accel[@]}" -smp "$cpus" -m "$memory" \
  -nic none -display none -monitor none -no-reboot -serial "file:$run/console.log" \
  -kernel "$kernel" -initrd "$initramfs" \
  -append "console=ttyS0 quiet loglevel=3 panic=-1 no_timer_check kavren.sound=$sound kavren.bluetooth=$bluetooth kavren.run=$run" \
  -virtfs local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap \
  -virtfs local,path=/tmp,mount_tag=tmp,security_model=none,multidevs=remap &
qemu_pid=$!
# The VM ends with this script, whatever ends it (ctest's own bound, Ctrl+C).
trap 'kill -TERM "$qemu_pid" 2>/dev/null || true' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
progress() { stat -c '%s %Y' "$run/console.log" "$run/output" "$run/heartbeat" 2>/dev/null || true; }
stopped=
last=$(progress)
last_change=$SECONDS
bound_start=$SECONDS
while kill -0 "$qemu_pid" 2>/dev/null; do
  sleep 1
  now=$(progress)
  if [[ "$now" != "$last" ]]; then
    last=$now
    last_change=$SECONDS
  fi
  if ((SECONDS - last_change >= quiet_s)); then
    stopped="no progress for ${quiet_s} s"
  elif ((SECONDS - bound_start >= timeout_s)); then
    stopped="timed out after ${timeout_s} s"
  fi
  if [[ -n "$stopped" ]]; then
    kill -TERM "$qemu_pid" 2>/dev/null
    break
  fi
done
set +e
wait "$qemu_pid"
qemu_status=$?
set -e
elapsed_ms=$((($(date +%s%N) - start) / 1000000))

[[ -f "$run/output" ]] && cat "$run/output"
verdict=fail
if [[ -n "$stopped" ]]; then
  echo "VM: stopped: $stopped; console:"
  tail -n 20 "$run/console.log" 2>/dev/null || true
elif [[ ! -f "$run/summary" ]]; then
  echo "VM: the guest left no result (qemu exit status $qemu_status); console:"
  tail -n 40 "$run/console.log" 2>/dev/null || true
else
  summary=$(cat "$run/summary")
  status=$(cat "$run/status" 2>/dev/null || echo 1)
  echo "$summary"
  read -r passed _ failed _ <<<"$summary"
  if [[ "$status" == 0 && "$failed" == 0 && "$passed" -gt 0 ]]; then
    verdict=pass
  else
    echo "VM: command exit status $status"
  fi
fi
printf 'VM stage took %d.%d s\n' $((elapsed_ms / 1000)) $((elapsed_ms % 1000 / 100))
if [[ $verdict == pass ]]; then
  rm -rf "$run"
  exit 0
fi
echo "VM: run folder kept: $run"
exit 1
