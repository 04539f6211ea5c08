#!/usr/bin/env bash
# Builds the flat i386 driver image and its relocation file:
#   build-image.sh DRIVER_SRC OUT_DIR MKIMAGE LINKER_SCRIPT
# The driver is compiled and checked by check-i386.sh, every symbol but the
# message probe is made local (so that every absolute word is relocated
# against a section), the object is linked with its relocations kept (ld -q)
# at two bases, and spkdrv-mkimage extracts and cross-checks the relocations.
set -euo pipefail
src=$1
out=$2
mkimage=$3
script=$4
here=$(dirname "$0")
"$here/check-i386.sh" "$src" "$out/obj" >/dev/null
cp "$out/obj/driver_i386.o" "$out/driver_local.o"
for base in 0 0x00345000; do
  ld -m elf_i386 -q -nostdlib --no-dynamic-linker --defsym SPKDRV_BASE=$base -T "$script" \
    -o "$out/spkdrv_$base.elf" "$out/driver_local.o"
done
"$mkimage" "$out/spkdrv_0.elf" "$out/spkdrv_0x00345000.elf" "$out/spkdrv.bin" "$out/spkdrv.rel"
