#!/usr/bin/env bash
# The tree on one Debian release, whatever this machine runs: inside that release's root
# (scripts/debian-root.sh, made once from Debian's archive and kept outside the checkout), the
# packages the tests need (scripts/install-deps.sh all, with the root's own apt), a build with
# warnings as errors of what the stage runs, the unit tests, and the VM stage with the
# release's own Mixxx. The VM's kernel and Mixxx's library are cached inside the root too, so
# a second run downloads nothing.
# Usage: scripts/release-test.sh RELEASE [BUILD]
#   RELEASE  bookworm or trixie; BUILD the build folder in the checkout (default build-RELEASE)
#   JOBS     parallel compile jobs (default: the number of cores)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/.."
release=${1:?usage: $0 RELEASE [BUILD]}
build=${2:-build-$release}
jobs=${JOBS:-$(nproc)}
in_root() { scripts/debian-root.sh --run "$release" -- "$@"; }

step() { echo "--- $1 ($(date +%T))"; }
step_start=$SECONDS
took() { echo "    took $((SECONDS - step_start)) s"; step_start=$SECONDS; }

step "Debian $release root"
scripts/debian-root.sh "$release" | tail -n 1
in_root scripts/install-deps.sh all
took

step "Build in the $release root"
in_root cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVREN_WERROR=ON \
  >/dev/null
# What the unit tests and the Mixxx stage run, and no more.
in_root cmake --build "$build" -j "$jobs" --target kavren_tests kavren_phone_tests render_screens \
  kavren-vuvo kavren-phone
took

step "Unit tests in the $release root"
in_root ctest --test-dir "$build" --output-on-failure -j "$jobs" -L unit --timeout 300
took

step "Mixxx stage in the $release root"
in_root env KAVREN_VM_CACHE=/var/cache/kavren-vuvo/vm \
  ctest --test-dir "$build" --output-on-failure -R '^mixxx_vm$'
took
