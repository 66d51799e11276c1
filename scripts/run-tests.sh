#!/usr/bin/env bash
# Runs every test of an already built tree: the unit tests, then the stages that need live
# services (each stage sets up and tears down what it needs by itself).
set -euo pipefail
build=${1:-build}
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300
