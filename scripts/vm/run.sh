#!/usr/bin/env bash
# Runs one command of this machine inside a throwaway VM that has a real ALSA sequencer: the
# guest boots Debian's kernel, loads the sound modules, chroots into this machine's root folder
# (shared read-only, with /tmp shared writable) and runs the command from the current folder.
# Prints its output, then one line "N passed, N failed" (gtest's counts, or the command
# counted as one check) and how long the VM took. Fails unless the command exits 0, nothing
# failed and something passed; also on a timeout.
#
# Usage: scripts/vm/run.sh [--no-sound] [--bluetooth] [--timeout SECONDS] [--cpus N]
#                          [--memory MB] COMMAND [ARGUMENT...]
#   --no-sound   boot without the sequencer modules (start-failure tests)
#   --bluetooth  load the Bluetooth modules too (virtual controllers through hci_vhci)
#   --cpus, --memory   the guest's size (default 2 CPUs, 1024 MB); more CPUs run in parallel
#                under multi-threaded TCG
# Inside, only /tmp (the host's own) and /run (empty) are writable and HOME is /tmp; there is
# loopback but no network. Several commands: sh -c '...'.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
sound=1
bluetooth=0
timeout_s=${KAVREN_VM_TIMEOUT:-240}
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
cache=$("$here/prepare.sh" | tail -n 1)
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

set +e
timeout "$timeout_s" qemu-system-x86_64 "${accel[@]}" -smp "$cpus" -m "$memory" \
  -nic none -display none -monitor none -no-reboot -serial "file:$run/console.log" \
  -kernel "$cache/vmlinuz" -initrd "$cache/initramfs.cpio.gz" \
  -append "console=ttyS0 quiet loglevel=3 panic=-1 kavren.sound=$sound kavren.bluetooth=$bluetooth kavren.run=$run" \
  -virtfs local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap \
  -virtfs local,path=/tmp,mount_tag=tmp,security_model=none,multidevs=remap
qemu_status=$?
set -e
elapsed_ms=$((($(date +%s%N) - start) / 1000000))

[[ -f "$run/output" ]] && cat "$run/output"
verdict=fail
if [[ $qemu_status -eq 124 ]]; then
  echo "VM: timed out after ${timeout_s} s"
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
