#!/usr/bin/env bash
# The Debian packages, one per release and architecture, each built in its own release's root
# and checked there: built (natively, or cross-compiled for another architecture in a root that
# takes that architecture's packages), its contents and lintian checked with that release's
# lintian, then installed with apt into a throw-away copy of a root of the package's own
# release and architecture (arm64 runs under qemu-user) and checked as installed there
# (scripts/package-test.sh). The roots are made once and kept (scripts/debian-root.sh); what the
# checks need is installed into them, the package itself only ever into the throw-away copy.
# Usage: scripts/packages.sh [RELEASE...] [ARCH...]
#   RELEASE: bookworm, trixie (default: both); ARCH: amd64, arm64 (default: both).
#   A package for this machine's architecture is built in build-package-RELEASE-ARCH/; one for
#   another architecture in the folder of scripts/cross-test.sh, build-ARCH-RELEASE/, tests
#   included, so that the package holds the code whose tests ran under qemu-user (and a run after
#   cross-test.sh compiles nothing again). JOBS as for make.
set -euo pipefail
cd "$(dirname "$0")/.."
releases=()
archs=()
for word in "$@"; do
  case "$word" in
    bookworm | trixie) releases+=("$word") ;;
    amd64 | arm64) archs+=("$word") ;;
    *) echo "usage: $0 [bookworm|trixie...] [amd64|arm64...]" >&2; exit 2 ;;
  esac
done
[[ ${#releases[@]} -gt 0 ]] || releases=(bookworm trixie)
[[ ${#archs[@]} -gt 0 ]] || archs=(amd64 arm64)
native=$(dpkg --print-architecture)
jobs=${JOBS:-$(nproc)}
made=()

for release in "${releases[@]}"; do
  for arch in "${archs[@]}"; do
    start=$SECONDS
    build=build-package-$release-$arch
    tests=OFF
    echo "=== $release $arch ($(date +%T))"
    if [[ $arch == "$native" ]]; then
      build_root=$native
      deps=(package)
      toolchain=
    else
      build_root=$native+$arch
      deps=(cross "$arch")
      toolchain=cmake/toolchain-$arch.cmake
      build=build-$arch-$release
      tests=ON
      scripts/qemu-binfmt.sh "$arch"
    fi
    scripts/debian-root.sh --run "$release" "$build_root" -- scripts/install-deps.sh "${deps[@]}"
    scripts/debian-root.sh --run "$release" "$build_root" -- env JOBS="$jobs" KAVREN_WERROR=ON \
      KAVREN_TOOLCHAIN="$toolchain" KAVREN_BUILD_TESTS="$tests" scripts/package-test.sh --build "$build"
    built=$SECONDS
    debs=("$build"/kavren-vuvo_*.deb)
    deb=${debs[0]}

    # What the checks and the package need stays in the root, so the next run need not download
    # it again; the package itself goes only into the throw-away copy.
    scripts/debian-root.sh --run "$release" "$arch" -- scripts/install-deps.sh installed
    depends=$(dpkg-deb --field "$deb" Depends)
    scripts/debian-root.sh --run "$release" "$arch" -- sh -c \
      'apt-get satisfy -y -qq --no-install-recommends "$1" >/dev/null 2>&1 ||
       { apt-get update -qq && apt-get satisfy -y -qq --no-install-recommends "$1" >/dev/null; }' \
      sh "$depends"
    scripts/debian-root.sh --run --scratch "$release" "$arch" -- scripts/package-test.sh --install "$deb"
    echo "$release $arch: built in $((built - start)) s, checked as installed in $((SECONDS - built)) s"
    made+=("$deb")
  done
done

echo "=== packages"
for deb in "${made[@]}"; do
  echo "$deb"
  dpkg-deb --field "$deb" Package Version Architecture Depends | sed 's/^/  /'
done
