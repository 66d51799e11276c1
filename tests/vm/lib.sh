# shellcheck shell=bash
# Shared by the VM stages (e2e.sh, control_e2e.sh, restart.sh, mixxx.sh): the processes a
# stage starts and what it leaves behind, its checks in gtest's format, and waiting for a line
# in a file. Sourced by each stage right after it sets `set -u`; a stage may then set:
#   stop_signal    the signal its processes get at the end (TERM unless set)
#   remove_at_exit the paths removed at the end
#   wait_limit     how many seconds wait_for and wait_count wait unless told (15)
#   poll_seconds   how often they look (0.05 s; the Mixxx log is large, so that stage looks less)

pids=()
stop_signal=TERM
remove_at_exit=()
cleanup() {
  for pid in "${pids[@]}"; do kill -s "$stop_signal" "$pid" 2>/dev/null; done
  wait 2>/dev/null
  if ((${#remove_at_exit[@]} > 0)); then rm -rf "${remove_at_exit[@]}"; fi
}
trap cleanup EXIT

passed=0
failed=0
stage_start=$SECONDS
# Runs the command after NAME and reports it as one check, with the stage's time so far.
check() {
  local name=$1
  shift
  if "$@"; then
    echo "[       OK ] $name ($(((SECONDS - stage_start) * 1000)) ms)"
    passed=$((passed + 1))
  else
    echo "[  FAILED  ] $name ($(((SECONDS - stage_start) * 1000)) ms)"
    failed=$((failed + 1))
  fi
}
# The result line the VM's runner counts; the stage's exit status: 0 only when every check
# passed.
finish() {
  echo "[==========] $passed passed, $failed failed"
  [[ $failed -eq 0 && $passed -gt 0 ]]
}

# Every wait below is for an event that comes; the limit only stops a hang, and is generous
# because under emulation on a host whose every core is busy a step can take tens of seconds.
wait_limit=60
poll_seconds=0.05
# A bounded wait is progress, not a hang: it touches the VM's heartbeat file (at most once a
# second) so that run.sh, which stops a guest that shows no progress, lets it run to its limit.
last_beat=-1
heartbeat() {
  ((SECONDS != last_beat)) || return 0
  last_beat=$SECONDS
  [[ -z "${KAVREN_VM_RUN:-}" ]] || : >"$KAVREN_VM_RUN/heartbeat"
}
# Waits up to LIMIT seconds for a line matching the extended regular expression in the file.
# By the clock, not by rounds: under emulation a round takes far longer than its sleep.
wait_for() {
  local file=$1 pattern=$2 end=$((SECONDS + ${3:-$wait_limit}))
  while ((SECONDS < end)); do
    grep -Eq -- "$pattern" "$file" 2>/dev/null && return 0
    heartbeat
    sleep "$poll_seconds"
  done
  grep -Eq -- "$pattern" "$file" 2>/dev/null
}
# Waits up to LIMIT seconds until the file holds COUNT lines matching the pattern.
wait_count() {
  local file=$1 pattern=$2 count=$3 end=$((SECONDS + ${4:-$wait_limit}))
  while ((SECONDS < end)); do
    [[ $(grep -cE -- "$pattern" "$file" 2>/dev/null) -ge $count ]] && return 0
    heartbeat
    sleep "$poll_seconds"
  done
  return 1
}
# How many lines of the file match the pattern.
count() { grep -cE -- "$2" "$1" 2>/dev/null; }

# A phone approved beforehand, in the key store's file, and its key where kavren-phone reads it
# ($dir/phone.key); `phone COMMAND ARGUMENT...` then runs kavren-phone ($phone_program) as it.
approve_phone_beforehand() {
  key=0123456789abcdef0123456789abcdef
  mkdir -p -m 700 "$XDG_DATA_HOME/kavren-vuvo"
  (
    umask 077
    printf '{"approvedPhones": {"%s": "VM phone"}}\n' "$key" >"$XDG_DATA_HOME/kavren-vuvo/phones.json"
    printf '%s\n' "$key" >"$dir/phone.key"
  )
}
phone() { "$phone_program" "$1" 127.0.0.1 --key-file "$dir/phone.key" --timeout 5 "${@:2}"; }

# The commands of a user at a shell (control_e2e.sh, desktop.sh): runs kavren-vuvo ($vuvo) as
# typed, into $transcript; keeps its output in $out and returns its status. said: whether that
# output holds the text.
cmd() {
  printf '$ kavren-vuvo %s\n' "$*" >>"$transcript"
  "$vuvo" "$@" >"$out" 2>&1
  status=$?
  cat "$out" >>"$transcript"
  [[ $status -eq 0 ]] || echo "(exit status $status)" >>"$transcript"
  return $status
}
said() { grep -Fq -- "$1" "$out"; }
