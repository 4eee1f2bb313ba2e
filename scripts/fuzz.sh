#!/usr/bin/env bash
# Builds the fuzz targets (the fuzz preset: clang, libFuzzer, ASan, UBSan) and runs each for a
# bounded time: first over every past finding kept in tests/fuzz/TARGET/regressions, then fuzzing
# from its seed corpus in tests/fuzz/TARGET/corpus. Fails when any target finds something; the
# input is left in build/fuzz/findings. Time: about 90 s of build, then FUZZ_SECONDS (default 15)
# for each of the eight targets.
#   scripts/fuzz.sh [TARGET...]      FUZZ_SECONDS=60 scripts/fuzz.sh services
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-15}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

bin=build/fuzz/tests/fuzz
mkdir -p build/fuzz/findings build/fuzz/corpus
targets=("$@")
if ((${#targets[@]} == 0)); then
  for program in "$bin"/fuzz-*; do targets+=("${program##*/fuzz-}"); done
fi

summary=build/fuzz/last-run.txt
: >"$summary"
failed=0
for target in "${targets[@]}"; do
  program=$bin/fuzz-$target
  kept=tests/fuzz/$target
  log=build/fuzz/$target.log
  # A hang is a finding too: no single input may take 10 s.
  options=(-timeout=10 -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix=build/fuzz/findings/$target-)
  regressions=()
  if [ -d "$kept/regressions" ]; then
    for input in "$kept"/regressions/*; do [ -f "$input" ] && regressions+=("$input"); done
  fi
  if ((${#regressions[@]})) && ! "$program" "${options[@]}" "${regressions[@]}" >"$log" 2>&1; then
    echo "$target: a past finding fails again (log $log)" | tee -a "$summary"
    failed=1
    continue
  fi
  mkdir -p build/fuzz/corpus/$target
  if "$program" "${options[@]}" -max_total_time="$seconds" build/fuzz/corpus/$target "$kept/corpus" >"$log" 2>&1; then
    verdict="no finding"
  else
    verdict="FINDING: $(ls -t build/fuzz/findings/$target-* 2>/dev/null | head -1) (log $log)"
    failed=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  printf '%-20s %9s executions in %ss (%s/s), %s\n' "$target" "${runs:-?}" "$seconds" "${rate:-?}" "$verdict" |
    tee -a "$summary"
done
if ((failed)); then
  echo "fuzz: findings above. Mend the fault, then keep the input as tests/fuzz/TARGET/regressions/NAME." >&2
  exit 1
fi
