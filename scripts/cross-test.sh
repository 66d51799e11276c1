#!/usr/bin/env bash
# A build for another architecture, made and tested on this machine: the program, the tray and
# the tests cross-compiled with Debian's cross compiler in a Debian root of this machine's
# architecture that also takes the target's packages (scripts/debian-root.sh RELEASE
# amd64+ARCH), then the unit tests and the live phone tests (kavren-phone against the bridge
# over UDP, and the crash-and-replay run) under qemu-user. This machine's own packages and apt
# sources are left alone: everything is installed into that root, except qemu-user-static and
# its binfmt entry here (scripts/qemu-binfmt.sh).
# The build is the package's (Debian's hardening flags, installed under /usr), so the tests run
# on the very code the package holds.
# Usage: scripts/cross-test.sh [--package] ARCH [RELEASE]
#   ARCH: arm64; RELEASE: bookworm (default) or trixie. --package then makes the package from
#   the same build and installs and checks it under qemu-user (scripts/packages.sh RELEASE ARCH).
#   JOBS (default: the number of cores) compiles and tests that many at once; the build folder is
#   build-ARCH-RELEASE; TESTS=unit runs the unit tests only.
set -euo pipefail
cd "$(dirname "$0")/.."
package=no
if [[ "${1:-}" == --package ]]; then
  package=yes
  shift
fi
arch=${1:?usage: $0 [--package] ARCH [RELEASE]}
release=${2:-bookworm}
jobs=${JOBS:-$(nproc)}
tests=${TESTS:-all}
build=build-$arch-$release
[[ -f cmake/toolchain-$arch.cmake ]] || { echo "cross-test: no toolchain file for $arch" >&2; exit 2; }

if [[ "${KAVREN_CROSS_INSIDE:-}" != 1 ]]; then
  native=$(dpkg --print-architecture)
  scripts/qemu-binfmt.sh "$arch"
  scripts/debian-root.sh "$release" "$native+$arch" >/dev/null
  scripts/debian-root.sh --run "$release" "$native+$arch" -- \
    env KAVREN_CROSS_INSIDE=1 JOBS="$jobs" TESTS="$tests" CI="${CI:-}" "$0" "$arch" "$release"
  [[ $package == no ]] || JOBS="$jobs" scripts/packages.sh "$release" "$arch"
  exit 0
fi

stage() { echo "=== $1 ($(date +%T))"; }
stage "packages for the $arch build"
scripts/install-deps.sh cross "$arch"

stage "building for $arch in $build"
start=$SECONDS
KAVREN_TOOLCHAIN=cmake/toolchain-$arch.cmake KAVREN_BUILD_TESTS=ON KAVREN_WERROR=ON \
  scripts/package-test.sh --configure "$build"
cmake --build "$build" -j "$jobs"
echo "cross build took $((SECONDS - start)) s"
file "$build/kavren-vuvo" "$build/kavren-vuvo-tray" | sed "s|$PWD/||"

stage "tests under qemu-user"
start=$SECONDS
# The program itself answers first: a binary that cannot start under qemu fails here.
"$build/kavren-vuvo" --self-test
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 -L unit
if [[ "$tests" != unit ]]; then
  ctest --test-dir "$build" --output-on-failure --timeout 600 -R '^(phone_end_to_end|crash_replay)$'
fi
echo "tests under qemu-user took $((SECONDS - start)) s"
