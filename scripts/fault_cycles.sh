#!/bin/sh
# Kills sarn-mdpd with SIGKILL and restarts it CYCLES times (default 100)
# while a client process keeps requests in flight to a server process
# through it, and prints the accounting of every cycle: both processes
# registered again (MsgType 17), requests sent, answered, failed back, any
# settled twice, and the processes' resident memory.
#
#   scripts/fault_cycles.sh [CYCLES] [BUILD_DIR]
#
# BUILD_DIR (default build) must hold a build with the tests; a release
# build (RelWithDebInfo, as make build makes) shows memory growth best.
set -eu
cycles=${1:-100}
build=${2:-build}
test_bin="$build/tests/fault_cycle_test"
if [ ! -x "$test_bin" ]; then
  echo "fault_cycles: $test_bin not found; build first (make build)" >&2
  exit 2
fi
SARN_FAULT_CYCLES=$cycles exec "$test_bin" --gtest_filter='FaultCycleTest.*' --gtest_color=no
