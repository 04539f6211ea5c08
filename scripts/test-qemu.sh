#!/usr/bin/env bash
# The emulated-PC check (a CI step of its own): boots the boot host with the
# driver image and the bundled tune under qemu-system-i386, records the PC
# speaker, and checks the recording's pitches and onsets against the notes
# the native build plays for the same tune.
#   test-qemu.sh [BUILD_DIR]   (default: build-qemu in the source tree)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-qemu}
out=$build/qemu
mkdir -p "$out"

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DSPKDRV_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target boot_host spkdrv-speaker-check

rm -f "$out/speaker.wav" "$out/debugcon.txt"
status=0
timeout 300 qemu-system-i386 \
  -M pc,pcspk-audiodev=snd0 \
  -audiodev wav,id=snd0,path="$out/speaker.wav",timer-period=1000 \
  -device adlib,audiodev=snd0 \
  -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
  -icount shift=auto,sleep=off -display none -no-reboot \
  -debugcon file:"$out/debugcon.txt" \
  -kernel "$build/boot/spkdrv-boot.elf" || status=$?
cat "$out/debugcon.txt"
# 0: powered off through port 0x604; 33: the isa-debug-exit fallback after
# the end of the track. Anything else is a fault or a timeout.
if [ "$status" -ne 0 ] && [ "$status" -ne 33 ]; then
  echo "test-qemu: the boot host did not finish (qemu exit status $status)" >&2
  exit 1
fi
grep -q "end of track" "$out/debugcon.txt" || { echo "test-qemu: no end of track reported" >&2; exit 1; }

"$build/boot/spkdrv-speaker-check" "$out/speaker.wav" "$root/examples/tune.xmi"
# The check must be able to fail: against another tune's notes it does.
if "$build/boot/spkdrv-speaker-check" "$out/speaker.wav" "$root/examples/tunes.xmi" >/dev/null; then
  echo "test-qemu: the speaker check accepted the recording against the wrong tune" >&2
  exit 1
fi
echo "test-qemu: passed"
