#!/usr/bin/env bash
# Installs what the build needs on a fresh Debian machine; does nothing when all of it is there.
set -euo pipefail

packages=(cmake ninja-build g++ clang lld llvm libgtest-dev libgmock-dev libbenchmark-dev
          libcli11-dev nlohmann-json3-dev libtomlplusplus-dev python3
          # the runs on real firmware cores under QEMU (ctest uefi.*)
          qemu-system-x86 ovmf mtools dosfstools u-boot-qemu
          # the S3 runner's decoder of the resume code's stores
          python3-capstone
          # the validator the tests hold every tolvane-sim --json document to its schema with
          python3-jsonschema
          # the fuzz targets (libFuzzer's runtime) and the analysers of .ci/run
          libclang-rt-14-dev clang-tidy cppcheck)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi
