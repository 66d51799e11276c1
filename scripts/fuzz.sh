#!/usr/bin/env bash
# Builds the datagram fuzzer with clang and runs it for a bounded time from the committed seed
# corpus. New inputs go to a scratch corpus inside the build folder, so the committed seeds
# stay as they are; crashes are written to the build folder and fail the run.
# Usage: scripts/fuzz.sh SECONDS            fuzz for SECONDS (CI: 60)
#        scripts/fuzz.sh --seeds            rewrite fuzz/corpus/ from fuzz/make_seeds.cpp
set -euo pipefail
cd "$(dirname "$0")/.."

build=${KAVREN_FUZZ_BUILD:-build-fuzz}
jobs=${JOBS:-3}

if [[ ! -f "$build/build.ninja" ]]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKAVREN_BUILD_APP=OFF -DKAVREN_BUILD_TESTS=OFF -DKAVREN_BUILD_FUZZ=ON
fi

if [[ "${1:-}" == "--seeds" ]]; then
  cmake --build "$build" -j "$jobs" --target make_fuzz_seeds
  rm -rf fuzz/corpus
  mkdir -p fuzz/corpus
  "$build/fuzz/make_fuzz_seeds" fuzz/corpus
  exit 0
fi

seconds=${1:?usage: scripts/fuzz.sh SECONDS | --seeds}
cmake --build "$build" -j "$jobs" --target datagram_fuzzer

work="$build/fuzz/corpus-work"
artifacts="$build/fuzz/artifacts"
mkdir -p "$work" "$artifacts"
# Leak checking stays on: a reference cycle between a connection and its handlers is a bug.
# The default 256 MB quarantine made every allocation land on a page not touched for a long
# time (page faults were a third of the run); 16 MB still holds several inputs' worth of freed
# memory, so a use after free within an input is caught. Fresh allocations are still filled
# with 0xbe, which makes UBSan trip over an uninitialised bool or enum, but only their first
# 256 bytes: filling the key windows and OpenSSL's tables in full cost another quarter.
# Together about 1.5x the inputs per second. Entropic scheduling stays: turning it off gains
# under a tenth here.
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:quarantine_size_mb=16:max_malloc_fill_size=256} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  "$build/fuzz/datagram_fuzzer" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
    -max_len=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "$work" fuzz/corpus
