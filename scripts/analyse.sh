#!/usr/bin/env bash
# The analysers over the driver's sources (base/ core/ services/ s3/ flash/ timing/ strings/
# platform/): clang-tidy with the checks of .clang-tidy, cppcheck with .cppcheck-suppressions.
# Fails on any finding. Time: about 20 s.
set -euo pipefail
cd "$(dirname "$0")/.."
dirs=(base core services s3 flash timing strings platform)

# clang-tidy reads the driver's sources as clang compiles the host image: the fuzz preset's
# compile database (configured only, nothing built), cut down to the host image's sources, plus the
# firmware backend of the hardware facade with the same flags.
cmake --preset fuzz >/dev/null
mkdir -p build/analyse
python3 - <<'PY'
import json
commands = [c for c in json.load(open("build/fuzz/compile_commands.json"))
            if "-Dtolvane_host_EXPORTS" in c["command"]]
host = next(c for c in commands if c["file"].endswith("/platform/hardware_host.cpp"))
firmware = dict(host, file=host["file"].replace("hardware_host", "hardware_firmware"),
                command=host["command"].replace("hardware_host", "hardware_firmware")
                                       .replace("-DTOLVANE_HOST_IMAGE=1", ""))
json.dump(commands + [firmware], open("build/analyse/compile_commands.json", "w"), indent=1)
PY
mapfile -t sources < <(python3 -c 'import json; [print(c["file"]) for c in json.load(open("build/analyse/compile_commands.json"))]')
# One process per file: run together, the static analyser carries state from one file into the next.
if ! printf '%s\n' "${sources[@]}" | xargs -P "$(nproc --ignore=2)" -n 1 clang-tidy -p build/analyse --quiet \
     >build/analyse/clang-tidy.txt 2>/dev/null; then
  grep -E "(error|warning):" build/analyse/clang-tidy.txt | sort -u >&2
  echo "clang-tidy: findings above (build/analyse/clang-tidy.txt)" >&2
  exit 1
fi
echo "clang-tidy: ${#sources[@]} sources, no finding"

cppcheck --std=c++20 --language=c++ -I. -DTOLVANE_HOST_IMAGE=1 --enable=warning,style,performance,portability \
  --inline-suppr --suppressions-list=.cppcheck-suppressions --error-exitcode=1 --quiet \
  --template='{file}:{line}: {severity}: {id}: {message}' "${dirs[@]}"
echo "cppcheck: ${dirs[*]}, no finding"
