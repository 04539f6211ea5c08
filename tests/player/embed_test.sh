#!/usr/bin/env bash
# The installed library from a caller's side: `cmake --install` into a fresh
# prefix, examples/embed built out of tree against it (find_package, the
# static library, and pkg-config), and its renders of the bundled songs
# compared with what `spkdrv render` writes, 16-bit and float, sample for
# sample. Also what the shared library exports and its soname.
#   embed_test.sh BUILD_DIR SOURCE_DIR WORKDIR [C_FLAGS]
set -u
build=$1
src=$2
work=$3
cflags=${4:-}
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
# The library folder the build installs to (lib, or lib/<triplet> in a
# Debian package build).
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
libdir=${libdir:-lib}
failed=0
bad() {
  failed=$((failed + 1))
  echo "FAIL: $*"
}

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { echo "FAIL: install"; exit 1; }
for f in include/spkdrv/player.h include/spkdrv/player.hpp include/spkdrv/version.h $libdir/libspkdrv.a $libdir/cmake/spkdrv/spkdrvConfig.cmake \
  $libdir/pkgconfig/spkdrv.pc bin/spkdrv share/doc/spkdrv/README.md share/man/man1/spkdrv.1 $libdir/spkdrv/spkdrv-play.so \
  $libdir/spkdrv/spkdrv-emulator.so; do
  [ -e "$prefix/$f" ] || bad "install: $f is missing"
done
so=$(readlink -f "$prefix/$libdir/libspkdrv.so")
soname=$(objdump -p "$so" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = libspkdrv.so.0 ] && [ -e "$prefix/$libdir/$soname" ] || bad "soname is '$soname'"
others=$(nm -D --defined-only "$so" | awk '{print $3}' | grep -v '^spkdrv_')
[ -z "$others" ] || bad "the shared library exports more than spkdrv_*: $(echo $others | head -c 300)"
# The static library defines no strong global symbol outside spkdrv_* and the
# spkdrv:: namespace (template code the compiler shares is weak).
others=$(nm -g --defined-only "$prefix/$libdir/libspkdrv.a" 2>/dev/null | awk 'NF == 3 && $2 ~ /^[TDBR]$/ {print $3}' |
  grep -v -e '^spkdrv_' -e '^_ZN6spkdrv' -e '^_ZNK6spkdrv' -e '^_ZZN6spkdrv' -e '^_ZZNK6spkdrv' | sort -u)
[ -z "$others" ] || bad "the static library defines symbols outside spkdrv: $(echo $others | head -c 300)"

# The installed program finds its modules in the tree: play (on a node that
# stands in for the PC speaker) and the emulator's module for --image.
mkfifo "$work/pcspkr.fifo"
cat "$work/pcspkr.fifo" >/dev/null &
exec 9>"$work/pcspkr.fifo" # a writer of the shell's own, so that the reader ends whatever play does
"$prefix/bin/spkdrv" play "$src/examples/tunes.xmi" --device "pcspkr:$work/pcspkr.fifo" >/dev/null 2>"$work/play.err" ||
  bad "the installed spkdrv play failed: $(cat "$work/play.err")"
exec 9>&-
wait

# The same build three ways.
declare -A how=(
  [package]="-DCMAKE_PREFIX_PATH=$prefix"
  [static]="-DCMAKE_PREFIX_PATH=$prefix -DSPKDRV_STATIC=ON"
  [pkgconfig]="-DSPKDRV_USE_PKG_CONFIG=ON"
)
for way in package static pkgconfig; do
  # shellcheck disable=SC2086
  if ! PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig CMAKE_PREFIX_PATH= cmake -S "$src/examples/embed" -B "$work/$way" \
    -DCMAKE_BUILD_TYPE=Release "-DCMAKE_C_FLAGS=$cflags" "-DCMAKE_CXX_FLAGS=$cflags" ${how[$way]} >"$work/$way.log" 2>&1 ||
    ! cmake --build "$work/$way" >>"$work/$way.log" 2>&1; then
    bad "$way: the example does not build against the installed tree"; cat "$work/$way.log"
    continue
  fi
  prog=$work/$way/spkdrv_embed_render
  if [ "$way" = static ]; then
    ldd "$prog" | grep -q libspkdrv && bad "static: the program still loads libspkdrv.so"
  else
    ldd "$prog" | grep -q "$prefix/$libdir/libspkdrv.so.0" || bad "$way: the program does not load the installed library"
  fi
  "$prog" "$src/examples/tune.xmi" "$work/$way.raw" 2>"$work/$way.err" || bad "$way: the example failed: $(cat "$work/$way.err")"
done
for way in static pkgconfig; do
  cmp -s "$work/package.raw" "$work/$way.raw" || bad "$way: other samples than the package build"
done
# The C++ face, built as C++17, gives the C program's float samples.
"$work/package/spkdrv_embed_render_cpp" "$src/examples/tune.xmi" "$work/cpp17.raw" || bad "the C++17 example failed"
"$work/package/spkdrv_embed_render" "$src/examples/tune.xmi" "$work/c-f32.raw" f32 2>/dev/null
cmp -s "$work/cpp17.raw" "$work/c-f32.raw" || bad "the C++17 example's samples differ from the C example's"
"$work/package/spkdrv_embed_render_cpp" "$src/examples/forever.xmt" "$work/none.raw" 2>"$work/cpp17.err" &&
  bad "the C++17 example opened a text file as a song"
grep -q "not a song" "$work/cpp17.err" || bad "the C++17 example's error: $(cat "$work/cpp17.err")"

# Library samples against the command line's, for every bundled sequence
# and two Standard MIDI files (one of format 2, with two sequences).
prog=$work/package/spkdrv_embed_render
for song in "$src"/examples/*.xmi "$src"/fuzz/corpus/smf/song0.mid "$src"/fuzz/corpus/smf/patterns.mid; do
  count=$("$prefix/bin/spkdrv" info "$song" | sed -n 's/.* with \([0-9]*\) sequences*$/\1/p')
  [ -n "$count" ] || { bad "$song: no sequence count from spkdrv info"; continue; }
  for ((s = 0; s < count; ++s)); do
    name=$(basename "$song")-$s
    for kind in s16 f32; do
      flag=$([ $kind = f32 ] && echo --float)
      "$prefix/bin/spkdrv" render "$song" -s "$s" $flag -o "$work/$name-$kind.wav" >/dev/null || bad "$name: render failed"
      "$prog" "$song" "$work/$name-$kind.raw" "$kind" "$s" 2>/dev/null || bad "$name: the example failed"
      data=$(grep -obUa data "$work/$name-$kind.wav" | head -1 | cut -d: -f1)
      size=$(stat -c %s "$work/$name-$kind.raw")
      wav_data=$(($(stat -c %s "$work/$name-$kind.wav") - data - 8))
      if [ "$size" != "$wav_data" ] || ! cmp -s -i "$((data + 8)):0" "$work/$name-$kind.wav" "$work/$name-$kind.raw"; then
        bad "$name $kind: library samples ($size bytes) differ from spkdrv render ($wav_data bytes)"
      else
        echo "same: $name $kind, $((size / $([ $kind = f32 ] && echo 4 || echo 2))) frames"
      fi
    done
  done
done
[ "$failed" = 0 ] && echo "all checks passed"
[ "$failed" = 0 ]
