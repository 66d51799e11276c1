#!/usr/bin/env bash
# The systemd user unit, checked by systemd itself: `systemd-analyze verify` on the unit the
# build made, with its ExecStart program replaced by one that exists here (the installed path
# need not; the package test verifies the installed unit as it stands). Also that it is a notify
# service that restarts on failure, a limited number of times (a missing sequencer must not
# restart it for ever), and runs headless.
# Usage: verify_unit.sh UNIT
set -euo pipefail
unit=$1
program=$(command -v true)
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is missing (Debian package systemd)"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
grep -qx 'Type=notify' "$unit"
grep -qx 'Restart=on-failure' "$unit"
# The start limit belongs to [Unit]; in [Service] systemd would take it under an older name.
sed -n '/^\[Unit\]/,/^\[/p' "$unit" | grep -Eqx 'StartLimitIntervalSec=[1-9][0-9]*' ||
  { echo "kavren-vuvo.service: no StartLimitIntervalSec in [Unit]"; exit 1; }
sed -n '/^\[Unit\]/,/^\[/p' "$unit" | grep -Eqx 'StartLimitBurst=[1-9][0-9]*' ||
  { echo "kavren-vuvo.service: no StartLimitBurst in [Unit]"; exit 1; }
grep -Eqx 'ExecStart=/.*/kavren-vuvo --headless' "$unit"
grep -qx 'WantedBy=default.target' "$unit"
sed -E "s|^ExecStart=[^ ]+|ExecStart=$program|" "$unit" >"$dir/kavren-vuvo.service"
# The man page named in Documentation= is checked by the package test, where it is installed.
# It exits 0 on settings it ignores (a value it cannot parse): any word from it is a failure.
if ! systemd-analyze verify --man=no "$dir/kavren-vuvo.service" >"$dir/verify.out" 2>&1 || [[ -s $dir/verify.out ]]; then
  cat "$dir/verify.out"
  echo "kavren-vuvo.service: systemd-analyze verify found problems"
  exit 1
fi
echo "kavren-vuvo.service: verified"
