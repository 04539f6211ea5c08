#!/usr/bin/env bash
# Builds the multiboot boot host (with the image loader) with the driver
# image, its relocations and the tune embedded:
#   build-boot.sh SRC_ROOT IMAGE_DIR TUNE OUT_ELF
set -euo pipefail
root=$1
image_dir=$2
tune=$3
out=$4
work=$(dirname "$out")/boot-obj
mkdir -p "$work"
cp "$tune" "$work/tune.xmi"
cflags=(-m32 -march=i386 -std=c11 -O2 -ffreestanding -fno-pic -fno-pie -fno-stack-protector
  -fno-asynchronous-unwind-tables -fcf-protection=none -mgeneral-regs-only -nostdlib
  -Wall -Wextra -Wconversion -Wsign-conversion -Wshadow -Wpedantic -Werror -I"$root")
gcc "${cflags[@]}" -c "$root/boot/boot.c" -o "$work/boot.o"
gcc "${cflags[@]}" -c "$root/image/loader.c" -o "$work/loader.o"
gcc -m32 -c "$root/boot/start.S" -o "$work/start.o" -Wa,-I"$image_dir" -Wa,-I"$work"
ld -m elf_i386 -nostdlib -T "$root/boot/boot.ld" -o "$out" "$work/start.o" "$work/boot.o" "$work/loader.o"
