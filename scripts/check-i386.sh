#!/usr/bin/env bash
# Compiles every driver source for i386 with the real-PC platform,
# freestanding, links them (with libgcc for 64-bit division helpers) into one
# relocatable object and fails if any symbol is left undefined.
set -euo pipefail
src=$1
out=$2
mkdir -p "$out"
CXX=${CXX_I386:-g++}
flags=(-m32 -march=i386 -std=c++20 -O2 -flto -falign-functions=1 -falign-jumps=1 -falign-loops=1 -falign-labels=1 -fomit-frame-pointer -mpreferred-stack-boundary=2 -mregparm=3 -ffreestanding -fno-exceptions -fno-rtti -nostdlib
  -fno-pic -fno-pie -fno-asynchronous-unwind-tables -fno-stack-protector -fno-threadsafe-statics
  -fcf-protection=none -mgeneral-regs-only -malign-data=abi -fno-delete-null-pointer-checks
  -Wall -Wextra -Wconversion -Wsign-conversion -Wshadow -Werror
  -DSPKDRV_PLATFORM_PC=1 -I"$src")
objs=()
for f in "$src"/frame/*.cpp "$src"/synth/*.cpp "$src"/sequencer/*.cpp "$src"/channels/*.cpp; do
  case $f in *_fuzzer.cpp) continue ;; esac
  o="$out/$(basename "$(dirname "$f")")_$(basename "${f%.cpp}").o"
  "$CXX" "${flags[@]}" -c "$f" -o "$o"
  objs+=("$o")
done
libgcc=$("$CXX" -m32 -print-libgcc-file-name)
# One link-time optimised object: the compiler sees the whole driver at once
# and inlines across its layers.
"$CXX" "${flags[@]}" -flto-partition=one -flinker-output=nolto-rel -r -o "$out/driver_i386.o" "${objs[@]}" "$libgcc"
undefined=$(nm -u "$out/driver_i386.o" || true)
if [ -n "$undefined" ]; then
  echo "i386 driver object has undefined symbols:" >&2
  echo "$undefined" >&2
  exit 1
fi
echo "i386 driver object: $(size -A "$out/driver_i386.o" | awk '/^\.text/ {print $2}') bytes of code, no undefined symbols"
