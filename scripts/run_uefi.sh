#!/usr/bin/env bash
# Runs the UEFI test images on real firmware cores under QEMU: for each configuration it lays out
# the drive, boots the firmware under a time-out, keeps the serial and debug port logs, and fails
# unless every expected verdict says every check passed.
#
#   scripts/run_uefi.sh [--build-dir DIR] [--no-build] [--list] [CONFIG...]
#
# With no CONFIG every configuration whose firmware is installed runs. Configurations are the files
# scripts/uefi-runs/NAME.sh (see ovmf-shell.sh for the variables one sets). Logs and drives stay in
# BUILD/uefi-runs/NAME/. Each run is bounded by its TIMEOUT (about 10 s for OVMF, 2 s for U-Boot).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build/default
do_build=1
list=0
configs=()
while (($#)); do
  case $1 in
    --build-dir) build=$(realpath "$2"); shift 2 ;;
    --no-build) do_build=0; shift ;;
    --list) list=1; shift ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) configs+=("$1"); shift ;;
  esac
done

OVMF_CODE_DEFAULT=/usr/share/OVMF/OVMF_CODE_4M.fd
OVMF_SMM_CODE_DEFAULT=/usr/share/OVMF/OVMF_CODE_4M.secboot.fd
OVMF_VARS_TEMPLATE=/usr/share/OVMF/OVMF_VARS_4M.fd
UBOOT_ROM=/usr/lib/u-boot/qemu-x86_64/u-boot.rom
export MTOOLS_SKIP_CHECK=1

firmware_installed() {
  command -v qemu-system-x86_64 >/dev/null || return 1
  case $1 in
    ovmf) [ -f "$OVMF_CODE_DEFAULT" ] && [ -f "$OVMF_VARS_TEMPLATE" ] ;;
    ovmf-smm) [ -f "$OVMF_SMM_CODE_DEFAULT" ] && [ -f "$OVMF_VARS_TEMPLATE" ] ;;
    uboot) [ -f "$UBOOT_ROM" ] ;;
    *) return 1 ;;
  esac
}

# Loads one configuration's variables (and its optional prepare function) into a clean slate.
load_config() {
  unset -f prepare runner 2>/dev/null || true
  FIRMWARE= CODE= TIMEOUT=60
  FILES=() STARTUP=() SUITES=() QEMU_EXTRA=()
  # shellcheck source=/dev/null
  . "$root/scripts/uefi-runs/$1.sh"
}

all_configs() {
  for f in "$root"/scripts/uefi-runs/*.sh; do basename "$f" .sh; done
}

if ((list)); then
  for c in $(all_configs); do
    load_config "$c"
    if firmware_installed "$FIRMWARE"; then echo "$c ($FIRMWARE)"; else echo "$c ($FIRMWARE, not installed)"; fi
  done
  exit 0
fi

explicit=1
if ((${#configs[@]} == 0)); then
  explicit=0
  mapfile -t configs < <(all_configs)
fi

if ((do_build)); then
  cmake --build "$build" --target tolvane-efi tolvane-ffs uefi-probe uefi-leftover uefi-platform-ffs \
    uefi-platform-before-tolvane-ffs uefi-platform-shared-ffs uefi-tolvane-before-s3-save-ffs \
    uefi-tolvane-after-smm-ipl-ffs uefi-dispatch-check uefi-s3-suspend uefi-smm-boot-script-ffs uefi-smm-check \
    uefi-callout-watch-ffs uefi-access-probe tolvane-sim >/dev/null
fi

# A FAT image of 16 MiB holding FILES ("SOURCE:DEST", SOURCE relative to the build directory).
make_fat() {
  local image=$1
  rm -f "$image"
  mkfs.fat -C "$image" 16384 >/dev/null
  local entry src dst dir
  for entry in "${FILES[@]}"; do
    src=${entry%%:*}
    dst=${entry#*:}
    [[ $src = /* ]] || src=$build/$src
    dir=$(dirname "$dst")
    if [ "$dir" != . ]; then
      local part=
      IFS=/ read -ra parts <<< "$dir"
      for p in "${parts[@]}"; do
        part=$part/$p
        mmd -i "$image" "::$part" 2>/dev/null || true
      done
    fi
    mcopy -o -i "$image" "$src" "::/$dst"
  done
}

# U-Boot finds a FAT file system only inside a partition: an MBR with one FAT partition at 1 MiB.
make_partitioned_disk() {
  local fat=$1 disk=$2
  dd if=/dev/zero of="$disk" bs=1M count=1 status=none
  # Partition 1: type 0x0C, first LBA 2048, 32768 sectors (the 16 MiB FAT image).
  printf '\x00\x00\x02\x00\x0c\xfe\xff\xff\x00\x08\x00\x00\x00\x80\x00\x00' |
    dd of="$disk" bs=1 seek=446 conv=notrunc status=none
  printf '\x55\xaa' | dd of="$disk" bs=1 seek=510 conv=notrunc status=none
  cat "$fat" >> "$disk"
}

# Boots one configuration; returns 0 when every expected verdict passed.
run_config() {
  local name=$1 dir=$build/uefi-runs/$1
  rm -rf "$dir"
  mkdir -p "$dir"
  if declare -F prepare >/dev/null; then prepare "$dir"; fi

  local qemu=(qemu-system-x86_64 -accel tcg -nodefaults -no-user-config -display none -monitor none -net none
              -serial "file:$dir/serial.log" -debugcon "file:$dir/debug.log" -global isa-debugcon.iobase=0x402)
  case $FIRMWARE in
    ovmf|ovmf-smm)
      local code=${CODE:-$OVMF_CODE_DEFAULT}
      if [ "$FIRMWARE" = ovmf-smm ]; then
        code=${CODE:-$OVMF_SMM_CODE_DEFAULT}
        qemu+=(-machine q35,smm=on -global driver=cfi.pflash01,property=secure,value=on)
      else
        qemu+=(-machine q35)
      fi
      printf '%s\r\n' "${STARTUP[@]}" "reset -s" > "$dir/startup.nsh"
      FILES+=("$dir/startup.nsh:startup.nsh")
      make_fat "$dir/fat.img"
      [ -f "$dir/vars.fd" ] || cp "$OVMF_VARS_TEMPLATE" "$dir/vars.fd"
      qemu+=(-m 256 -drive "if=pflash,format=raw,unit=0,readonly=on,file=$code"
             -drive "if=pflash,format=raw,unit=1,file=$dir/vars.fd" -drive "file=$dir/fat.img,format=raw,if=ide")
      ;;
    uboot)
      make_fat "$dir/fat.img"
      make_partitioned_disk "$dir/fat.img" "$dir/disk.img"
      rm -f "$dir/fat.img"
      qemu+=(-machine pc -m 512 -drive "if=pflash,format=raw,readonly=on,file=${CODE:-$UBOOT_ROM}"
             -drive "file=$dir/disk.img,format=raw,if=virtio")
      ;;
    *) echo "$name: unknown firmware '$FIRMWARE'" >&2; return 1 ;;
  esac
  qemu+=("${QEMU_EXTRA[@]}")
  printf '%q ' "${qemu[@]}" > "$dir/qemu.cmd"

  local start=$SECONDS
  "${qemu[@]}" > "$dir/qemu.log" 2>&1 &
  local pid=$!
  # A configuration's runner DIR works the machine from outside while it runs (QMP, gdbstub); its
  # output, runner.log, holds check and verdict lines like the debug port's.
  local runner_pid=
  : > "$dir/runner.log"
  if declare -F runner >/dev/null; then
    runner "$dir" > "$dir/runner.log" 2>&1 &
    runner_pid=$!
  fi
  # The run ends when every expected verdict is in, when QEMU exits, or at the time-out.
  local done=0 crashed=0
  local crash_pattern='X64 Exception Type|Unhandled exception|### ERROR ### Please RESET'
  while :; do
    local seen=0 s
    for s in "${SUITES[@]}"; do
      cat "$dir/debug.log" "$dir/runner.log" 2>/dev/null | grep -q "^VERDICT $s " && seen=$((seen + 1))
    done
    if ((seen == ${#SUITES[@]})); then done=1; break; fi
    # A runner that reads what QEMU left behind finishes after it, within the time-out.
    if ! kill -0 "$pid" 2>/dev/null && { [ -z "$runner_pid" ] || ! kill -0 "$runner_pid" 2>/dev/null; }; then break; fi
    if ((SECONDS - start >= TIMEOUT)); then break; fi
    # A processor exception report on the console: the firmware will not go on.
    if grep -aEq "$crash_pattern" "$dir/serial.log" 2>/dev/null; then crashed=1; break; fi
    # U-Boot resets after an exception: a second banner means the run started over.
    local banners
    banners=$(grep -ac "U-Boot SPL" "$dir/serial.log" 2>/dev/null || true)
    if [ "$FIRMWARE" = uboot ] && ((${banners:-0} > 1)); then
      echo "$name: the firmware reset during the run"
      break
    fi
    sleep 0.2
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if [ -n "$runner_pid" ]; then
    kill "$runner_pid" 2>/dev/null || true
    wait "$runner_pid" 2>/dev/null || true
  fi
  local took=$((SECONDS - start))

  local ok=1 s
  if ((crashed)); then
    echo "$name: the firmware reported a processor exception:"
    grep -aE -m1 -A3 "$crash_pattern" "$dir/serial.log" | sed "s/^/$name:   /"
  fi
  ((done)) || { echo "$name: not every verdict arrived (QEMU ended, crashed or ${TIMEOUT} s passed; logs in $dir)"; ok=0; }
  cat "$dir/debug.log" "$dir/runner.log" > "$dir/verdicts.log" 2>/dev/null || true
  for s in "${SUITES[@]}"; do
    if ! grep -Eq "^VERDICT $s PASS checks=[0-9]+ passed=[1-9][0-9]* failed=0 " "$dir/verdicts.log"; then
      ok=0
    fi
  done
  grep -q "^CHECK FAIL" "$dir/verdicts.log" && ok=0
  grep "^CHECK FAIL\|^CHECK SKIP\|^VERDICT" "$dir/verdicts.log" | sed "s/^/$name: /" || true
  if ((ok)); then
    echo "$name: passed in ${took} s"
  else
    echo "$name: FAILED in ${took} s (logs in $dir)"
  fi
  ((ok))
}

failed=0
ran=0
for c in "${configs[@]}"; do
  if [ ! -f "$root/scripts/uefi-runs/$c.sh" ]; then echo "unknown configuration $c" >&2; exit 2; fi
  load_config "$c"
  if ! firmware_installed "$FIRMWARE"; then
    if ((explicit)); then echo "$c: firmware '$FIRMWARE' is not installed" >&2; failed=1; fi
    continue
  fi
  ran=$((ran + 1))
  run_config "$c" || failed=1
done
((ran)) || echo "no configuration ran"
exit $failed
