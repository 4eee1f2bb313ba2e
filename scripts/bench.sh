#!/usr/bin/env bash
# Builds the default preset and runs the benchmarks: Google Benchmark's report, then the ratios of
# the run (PERFORMANCE.md explains each). Arguments go to the benchmark binary, for instance
# --benchmark_filter=Boot or --benchmark_min_time=0.01 (seconds per benchmark).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default > /dev/null
cmake --build --preset default
exec build/default/bench/tolvane_bench "$@"
