#!/usr/bin/env bash
# Speaks raw lines to the real bridge and to the floor program, side by side.
# Usage: bench/bridge/run-bridge.sh [build-folder]
set -euo pipefail
build=${1:-build}
"$build/bench/bridge/bridge_bench_driver" "$build/bridge/CorvantileBridge" "$build/bench/bridge/bridge_floor"
