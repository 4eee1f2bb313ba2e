#!/usr/bin/env bash
# Line, region and branch coverage of the driver's code inside the host images, over the whole
# host.* suite. Builds the coverage preset (clang; every host image carries source-based coverage
# counters and its own profile runtime), runs the suite with each loaded image writing its raw
# profile, merges them and prints the report per file of the driver, then the branch outcomes no
# test reached. No threshold: the figures are shown, not judged; a failing test fails the script.
# Time: about 2 minutes of build on two cores, then the suite (under a minute).
#   scripts/coverage.sh              the HTML report is build/coverage/html/index.html
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/coverage

cmake --preset coverage >/dev/null
cmake --build --preset coverage

# One raw profile per process and image binary (%p, %m); loads of one image in one process merge
# into the same file.
profiles=$build/profiles
rm -rf "$profiles" "$build/html"
mkdir -p "$profiles"
export LLVM_PROFILE_FILE=$PWD/$profiles/%p-%m.profraw
suite=0
ctest --preset coverage --output-on-failure >"$build/ctest.log" 2>&1 || suite=$?
grep -E 'tests passed|tests failed' "$build/ctest.log" || true

llvm_profdata=$(command -v llvm-profdata || command -v llvm-profdata-14)
llvm_cov=$(command -v llvm-cov || command -v llvm-cov-14)
shopt -s nullglob
raw=("$profiles"/*.profraw)
if ((${#raw[@]} == 0)); then
  echo "coverage: the suite wrote no profile (is LLVM_PROFILE_FILE reaching the images?)" >&2
  exit 1
fi
"$llvm_profdata" merge --sparse -o "$build/driver.profdata" "${raw[@]}"

# Every host image the build made, the product image first; a test variant's replaced hook and
# the build's own support files are not the driver's code.
images=("$build/images/tolvane-host.so")
for image in "$build"/images/tolvane-host-*.so; do images+=(-object "$image"); done
filters=(-instr-profile "$build/driver.profdata" -ignore-filename-regex='(^|/)(tests|cmake)/')

echo
echo "Coverage of the driver in the host images over ${#raw[@]} raw profiles (host.* suite):"
"$llvm_cov" report "${images[@]}" "${filters[@]}" -show-region-summary -show-branch-summary \
  -show-instantiation-summary=false 2>/dev/null | tee "$build/report.txt"
"$llvm_cov" show "${images[@]}" "${filters[@]}" -format=html -output-dir "$build/html" \
  -show-branches=count -show-line-counts-or-regions -Xdemangler=c++filt 2>/dev/null
"$llvm_cov" export "${images[@]}" "${filters[@]}" -format=text 2>/dev/null >"$build/export.json"
python3 - "$build/export.json" "$PWD/" <<'EOF' | tee "$build/unreached.txt"
import json, sys
data, root = json.load(open(sys.argv[1])), sys.argv[2]
unreached = []
for f in data["data"][0]["files"]:
    name = f["filename"].removeprefix(root)
    for line, col, _, _, taken, not_taken, *_ in f.get("branches", []):
        if taken == 0 or not_taken == 0:
            outcome = "neither outcome" if taken == not_taken == 0 else ("true" if taken == 0 else "false")
            unreached.append(f"{name}:{line}:{col}: {outcome} never taken")
print(f"\nBranch outcomes no test reaches: {len(unreached)} conditions")
print("\n".join(unreached))
EOF
echo
echo "HTML report: $build/html/index.html"
if ((suite != 0)); then
  echo "coverage: the suite failed under the coverage build (log $build/ctest.log)" >&2
  exit "$suite"
fi
