#!/usr/bin/env bash
# Runs every test of an already built tree: the unit tests, then the stages that need live
# services (each stage sets up and tears down what it needs by itself).
set -euo pipefail
build=${1:-build}
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300 -E '^mixxx_vm$'
# Mixxx 2.3's PortMidi output stays failed after one send that finds our port gone (it happens
# when Mixxx sends a light or level in the instant the program is killed), so a run of the
# Mixxx stage can lose Mixxx's answers for reasons outside this program. One second run is
# allowed for that stage alone; every other test must pass the first time.
ctest --test-dir "$build" --output-on-failure --timeout 1300 -R '^mixxx_vm$' --repeat until-pass:2
