#!/usr/bin/env bash
# Runs every test of an already built tree: the unit tests, then the stages that need live
# services (each stage sets up and tears down what it needs by itself).
#
# The Mixxx stage (mixxx_vm) is left out for now and run by hand with
# `ctest --test-dir build -R '^mixxx_vm$' --output-on-failure`: Mixxx 2.3's PortMidi output
# stays failed after one send that finds our port gone (a light Mixxx blinks in the instant the
# program is killed or quits), so its checks after a restart of the program lose Mixxx's
# answers in some runs. It goes back here once its restart checks no longer depend on that.
set -euo pipefail
build=${1:-build}
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300 -E '^mixxx_vm$'
