#!/usr/bin/env bash
# The command line's files from the outside: every input refused at its
# limit or for its kind, output formats by extension, outputs that are
# devices or pipes, and no output file that lies after a fault, a signal, a
# race of two writers or an output that is the input; numeric options that
# are not finite numbers in range.
#   cli_files_test.sh SPKDRV FIXTURES WORKDIR
set -u
# shellcheck source=../tools/cli_expect.sh
source "$(dirname "${BASH_SOURCE[0]}")/../tools/cli_expect.sh"
spkdrv=$1
fixtures=$2
work=$3
enter_workdir "$work"

# no_leftovers NAME: nothing but the listed fixtures in the folder (a
# temporary file of a failed output would show here).
no_leftovers() {
  local extra
  extra=$(ls -A | grep -v -x -e short.xmi -e forever.xmi -e short.script -e sparse.xmi -e fifo || true)
  [ -z "$extra" ] && ok || bad "$1: files left behind: $extra"
}

for f in short forever; do
  "$spkdrv" asm "$fixtures/$f.xmt" -o "$f.xmi" || exit 2
done
printf 'call 102\ncall 104 0\n' >short.script
truncate -s 2G sparse.xmi
mkfifo fifo

# ---- inputs: refused at once, by kind, with the limit that was hit ----
limit="is too large: over the 64 MiB limit for a song (--max-size raises it)"
sparse="sparse.xmi: is too large: 2147483648 bytes, over the 64 MiB limit for a song"
expect info_zero 2 "spkdrv info: /dev/zero: $limit" -- "$spkdrv" info /dev/zero
expect render_zero 2 "spkdrv render: /dev/zero: $limit" -- "$spkdrv" render /dev/zero -o z.wav
expect info_urandom 2 "/dev/urandom: $limit" -- "$spkdrv" info /dev/urandom
expect info_sparse 2 "spkdrv info: $sparse" -- "$spkdrv" info sparse.xmi
expect render_sparse 2 "spkdrv render: $sparse" -- "$spkdrv" render sparse.xmi -o s.wav
expect render_raised 2 "over the 1 MiB limit" -- "$spkdrv" render /dev/zero --max-size 1 -o z.wav
# Every command that reads a song names --max-size, and takes it.
for c in "info" "dump" "roll|-o z.png" "to-midi|-o z.mid" "from-midi|-o z.xmi" "play|--device pcspkr:fifo"; do
  cmd=${c%%|*}
  rest=
  [ "$cmd" != "$c" ] && rest=${c#*|}
  # shellcheck disable=SC2086
  expect "$cmd zero" 2 "spkdrv $cmd: /dev/zero: $limit" -- "$spkdrv" $cmd /dev/zero $rest
  # shellcheck disable=SC2086
  expect "$cmd raised" 2 "spkdrv $cmd: /dev/zero: is too large: over the 1 MiB limit for a song (--max-size" -- \
    "$spkdrv" $cmd /dev/zero --max-size 1 $rest
done
expect run_zero 2 "spkdrv run: /dev/zero: is too large: over the 16 MiB limit for a host script" -- \
  "$spkdrv" run /dev/zero
expect image_zero 2 "/dev/zero: is a character device, not a regular file" -- \
  "$spkdrv" run short.script --image /dev/zero
expect render_image_zero 2 "/dev/zero: is a character device" -- "$spkdrv" render short.xmi --image /dev/zero -o i.wav
expect info_dir 2 "spkdrv info: .: is a directory" -- "$spkdrv" info .
expect render_dir 2 "spkdrv render: .: is a directory" -- "$spkdrv" render . -o d.wav
expect run_dir 2 "spkdrv run: .: is a directory" -- "$spkdrv" run .
expect info_fifo 2 "fifo: empty file" -- "$spkdrv" info fifo  # no writer: read as empty, no wait
expect info_pipe 0 "FORM XMID with 1 sequence" -- bash -c "cat short.xmi | '$spkdrv' info /dev/stdin"
no_leftovers inputs

# ---- formats by extension, checked by libsndfile's own reader ----
# sndfile-info's "Format" is the major format and subtype, as sndfile.h numbers them.
for c in "a.wav 0x00010002" "a.WAV 0x00010002" "a.flac 0x00170002" "a.ogg 0x00200060" "a.oga 0x00200060" \
  "a.opus 0x00200064" "a.mp3 0x00230082" "b24.wav 0x00010003 --sample-format 24" \
  "b24.flac 0x00170003 --sample-format 24" "bf.wav 0x00010006 --float" "r8.wav 0x00010002 --rate 8000" \
  "r192.flac 0x00170002 --rate 192000 --speaker pc" "f.bin 0x00200064 --format opus"; do
  read -r file code opts <<<"$c"
  # shellcheck disable=SC2086
  "$spkdrv" render short.xmi -o "$file" $opts -q || bad "format $file: render failed"
  info=$(sndfile-info "$file" 2>&1)
  rate=48000
  [[ "$opts" == *"--rate "* ]] && rate=${opts#*--rate } && rate=${rate%% *}
  [[ "$info" == *"Format      : $code"* && "$info" == *"Sample Rate : $rate"* ]] && ok ||
    bad "format $file: not $code at $rate Hz: $info"
done
frames=$(sndfile-info a.mp3 | sed -n 's/^Frames *: //p' | head -1)
[ "$frames" -ge 21000 ] && [ "$frames" -le 23000 ] && ok || bad "mp3: $frames frames for 0.44 s"
expect unknown_ext 1 "x.aiff: unknown sound file extension; use one of wav, flac, ogg, opus, mp3 (or --format)" -- \
  "$spkdrv" render short.xmi -o x.aiff
expect opus_rate 1 "Opus takes the rates 8000, 12000, 16000, 24000, 48000 Hz only, not 44100" -- \
  "$spkdrv" render short.xmi -o x.opus --rate 44100
expect lossy_bits 1 "MP3 has no sample format of its own" -- "$spkdrv" render short.xmi -o x.mp3 --sample-format 24
expect flac_float 1 "FLAC holds integer samples only" -- "$spkdrv" render short.xmi -o x.flac --float
rm -f a.* b24.* bf.wav r8.wav r192.flac f.bin

# ---- outputs that are not regular files ----
expect dev_null 0 "/dev/null: 0:00.44, 4 notes sounded" -- "$spkdrv" render short.xmi -o /dev/null
expect dev_null_again 0 "/dev/null: 0:00.44" -- "$spkdrv" render short.xmi -o /dev/null
for fmt in wav flac ogg mp3; do
  n=$("$spkdrv" render short.xmi --format "$fmt" -o - -q | wc -c)
  [ "$n" -gt 1000 ] && ok || bad "pipe $fmt: $n bytes"
done
record_fifo fifo from_fifo.wav
expect to_fifo 0 "fifo: 0:00.44" -- "$spkdrv" render short.xmi -o fifo
end_fifo
[ "$(head -c 4 from_fifo.wav)" = "RIFF" ] && ok || bad "fifo: no WAV came out"
rm -f from_fifo.wav
expect full_disk 2 "spkdrv render: /dev/full: cannot be written: No space left on device" -- "$spkdrv" render short.xmi -o /dev/full
mkdir outs
expect out_dir 0 "outs/short.wav: 0:00.44" -- "$spkdrv" render short.xmi -o outs
[ -s outs/short.wav ] && ok || bad "out_dir: no outs/short.wav"
rm -r outs

# ---- standard output that fails: every command exits 2 ----
for c in "info short.xmi" "run short.script" "--help" "render --help" "render short.xmi -o -"; do
  # shellcheck disable=SC2086
  out=$("$spkdrv" $c 2>&1 >/dev/full)
  rc=$?
  [[ $rc = 2 && "$out" == *"spkdrv"*": standard output: write failed"* ]] && ok ||
    bad ">/dev/full $c: exit $rc: $out"
done

# ---- no output file that lies ----
expect out_is_in 2 "short.xmi: is an input file; the output must go elsewhere" -- \
  "$spkdrv" render short.xmi -o short.xmi --force
ln -s short.xmi soft.wav
ln short.xmi hard.wav
expect out_is_in_soft 2 "soft.wav: is an input file" -- "$spkdrv" render short.xmi -o soft.wav --force
expect out_is_in_hard 2 "hard.wav: is an input file" -- "$spkdrv" render short.xmi -o hard.wav --force
[ "$(head -c 4 short.xmi)" = "FORM" ] && ok || bad "out is in: short.xmi was replaced"
rm -f soft.wav hard.wav
# Every command that writes a file refuses any of its inputs, by any name.
"$spkdrv" to-midi short.xmi -o in.mid -q
"$spkdrv" dump short.xmi >in.xmt
cp short.xmi in.xmi
cp in.mid other.mid
for c in "in.xmi|roll in.xmi -o OUT" "in.xmi|to-midi in.xmi -o OUT" "in.mid|from-midi in.mid -o OUT" \
  "in.mid|from-midi other.mid in.mid -o OUT" "in.xmt|asm in.xmt -o OUT" "in.xmi|render in.xmi -o OUT --format wav" \
  "in.xmi|render - -o OUT --format wav"; do
  input=${c%%|*}
  c=${c#*|}
  before=$(md5sum <"$input")
  for name in "$input" link.out "./$input"; do
    rm -f link.out
    ln -s "$input" link.out
    # shellcheck disable=SC2086
    out=$("$spkdrv" ${c/OUT/$name} --force 2>&1 <"$input")
    rc=$?
    [[ $rc = 2 && "$out" == *"$name: is an input file; the output must go elsewhere"* ]] && ok ||
      bad "$c as $name: exit $rc: $out"
  done
  [ "$(md5sum <"$input")" = "$before" ] && [ -L link.out ] && ok || bad "$c: $input was replaced"
done
# The accepted side: a link to a file that is no input is written through, the link kept.
rm -f link.out
: >target.png
ln -s target.png link.out
expect roll_through_link 0 "link.out: " -- "$spkdrv" roll in.xmi -o link.out --force
[ -L link.out ] && [ "$(head -c 4 target.png | od -An -c | tr -d ' ')" = "211PNG" ] && ok || bad "roll through a link"
rm -f link.out target.png in.mid other.mid in.xmt in.xmi
# ---- "-" reads standard input, for every command ----
"$spkdrv" to-midi short.xmi -o in.mid -q
for c in "render - -o x.wav|x.wav: 0:00.44" "render - -o x.wav --force|x.wav: 0:00.44|in.mid" \
  "info -|FORM XMID with 1 sequence" "info -|with 1 sequence|in.mid" "dump -|form XMID" "to-midi - -o x.mid|x.mid: format" \
  "from-midi - -o x.xmi|x.xmi: 1 sequence|in.mid" "roll - -o x.svg|x.svg: " "play - --device pcspkr:fifo|on the PC speaker" \
  "render -|usage|-: a song from standard input has no name to give its output: use -o" \
  "roll -|usage|-: a song from standard input has no name"; do
  IFS='|' read -r cmd text feed <<<"$c"
  want=0
  if [ "$text" = usage ]; then want=1 text=$feed feed=; fi
  [ "$cmd" = "play - --device pcspkr:fifo" ] && record_fifo fifo /dev/null
  # shellcheck disable=SC2086
  out=$("$spkdrv" $cmd 2>&1 <"${feed:-short.xmi}")
  rc=$?
  [ "$cmd" = "play - --device pcspkr:fifo" ] && end_fifo
  [[ $rc = "$want" && "$out" == *"$text"* ]] && ok || bad "stdin: $cmd: exit $rc: $out"
done
"$spkdrv" dump short.xmi | "$spkdrv" asm - -o x2.xmi && cmp -s x2.xmi short.xmi && ok || bad "dump | asm -: not the same bytes"
rm -f in.mid x.wav x.mid x.xmi x.svg x2.xmi
# A file size limit under ulimit -f: the write fails (EFBIG), the render says
# so in the system's words, no file is left; in every format, the encoders
# that buffer (MP3, Ogg) too. So does a full device, as a file or through -o -.
for f in wav flac ogg opus mp3; do
  out=$(bash -c "ulimit -f 64; exec '$spkdrv' render forever.xmi --duration 30 -o big.$f" 2>&1)
  rc=$?
  [[ $rc = 2 && "$out" == *"big.$f: write failed: File too large"* ]] && ok || bad "ulimit -f $f: exit $rc: $out"
  # (libsndfile's Ogg writer leaks what it set up when its header cannot be written.)
  out=$(ASAN_OPTIONS=detect_leaks=0 "$spkdrv" render forever.xmi --duration 30 -o /dev/full --format "$f" 2>&1)
  rc=$?
  [[ $rc = 2 && "$out" == *"/dev/full: "*"No space left on device"* ]] && ok || bad "/dev/full $f: exit $rc: $out"
done
for f in mp3 wav; do
  out=$(bash -c "ulimit -f 64; exec '$spkdrv' render forever.xmi --duration 30 -o - --format $f >big.$f" 2>&1)
  rc=$?
  [[ $rc = 2 && "$out" == *"standard output: write failed: File too large"* ]] && ok || bad "ulimit -f -o - $f: exit $rc: $out"
  rm -f big.$f
done
no_leftovers efbig
# A signal during a long render: the partial file is removed, the exit is the signal's.
# (A background job of a script starts with SIGINT and SIGQUIT ignored; env gives them back.)
# The file being written has no name until it is complete, so that even
# SIGKILL leaves nothing.
for sig in INT TERM QUIT KILL; do
  # A day of sound: still rendering when the signal comes, however fast the build.
  env --default-signal=INT,QUIT "$spkdrv" render forever.xmi --duration 86400 --rate 8000 -o long.wav -q &
  pid=$!
  sleep 0.5
  kill -s "$sig" "$pid"
  wait "$pid"
  rc=$?
  [ "$rc" -gt 128 ] && ok || bad "SIG$sig: exit $rc"
  no_leftovers "SIG$sig"
done
# On a pipe the stream just ends, and so does the reader.
"$spkdrv" render forever.xmi --duration 3000 -o - -q 2>/dev/null | { head -c 1000000 >/dev/null; }
rc=${PIPESTATUS[0]}
[ "$rc" -gt 128 ] && ok || bad "pipe closed: exit $rc"
# Two writers of one output with --force: one whole file from one of them.
"$spkdrv" render short.xmi -o one.wav -q
"$spkdrv" render forever.xmi --duration 1 -o two.wav -q
for round in 1 2 3; do
  "$spkdrv" render short.xmi -o race.wav --force -q &
  "$spkdrv" render forever.xmi --duration 1 -o race.wav --force -q &
  wait
  if cmp -s race.wav one.wav || cmp -s race.wav two.wav; then ok; else bad "race $round: a mixed file"; fi
done
rm -f one.wav two.wav race.wav
no_leftovers race

# ---- numeric options: finite and in range, else a usage error ----
for c in "--duration nan|must be a finite number from 0.01 to 86400 seconds, not 'nan'" \
  "--duration inf|must be a finite number" "--duration -inf|must be a finite number" \
  "--duration 1e999|must be a number" "--fade nan|must be a finite number from 0 to 60" \
  "--fade -0|must be from 0 to 60 seconds, not '-0'" "--fade 1x|must be a number" \
  "--tempo 1.5|must be a whole number from 1 to 1000" "--rate 7999|must be a whole number from 8000 to 192000" \
  "--rate 192001|must be a whole number" "--rate nan|must be a whole number" \
  "--sequence -1|must be a whole number from 0 to 65535, not '-1'" "--sequence 4294967296|must be a whole number" \
  "--max-size 0|must be a whole number from 1 to 256" "--max-size 257|must be a whole number from 1 to 256"; do
  opt=${c%%|*}
  # shellcheck disable=SC2086
  expect "option $opt" 1 "spkdrv render: ${opt%% *}: ${c#*|}" -- "$spkdrv" render short.xmi -o o.wav $opt
done
no_leftovers options

# ---- -q: nothing printed on success, the fault still on failure ----
for c in "render short.xmi -o q.wav" "render short.xmi forever.xmi --duration 1 -o qs/" "to-midi short.xmi -o q.mid" \
  "from-midi q.mid -o q.xmi"; do
  # shellcheck disable=SC2086
  out=$("$spkdrv" -q $c 2>&1 </dev/null)
  [[ $? = 0 && -z "$out" ]] && ok || bad "-q $c: printed '$out'"
done
expect quiet_fault 2 "spkdrv render: nothere.xmi: No such file or directory" -- "$spkdrv" render -q nothere.xmi
rm -rf q.wav qs q.mid q.xmi

# ---- several renders: one output each, in parallel, and a summary ----
cat >two.xmt <<'XMT'
cat XMID
  form XMID
    evnt
      note 1 60 100 30
      wait 60
      end
    endevnt
  endform
  form XMID
    evnt
      note 1 67 100 30
      wait 120
      end
    endevnt
  endform
endcat
XMT
"$spkdrv" asm two.xmt -o two.xmi || exit 2
expect batch 0 "3 of 3 renders done: 0:" -- "$spkdrv" render short.xmi forever.xmi two.xmi --duration 1 -o out/
for f in short forever two; do [ -s "out/$f.wav" ] && ok || bad "batch: no out/$f.wav"; done
expect batch_all 0 "3 of 3 renders done" -- "$spkdrv" render two.xmi short.xmi -s all --output-dir out --format flac -j 2
[ "$(sndfile-info out/two-1.flac | sed -n 's/^Frames *: //p' | head -1)" -gt "$(sndfile-info out/two-0.flac |
  sed -n 's/^Frames *: //p' | head -1)" ] && [ -s out/short-0.flac ] && ok || bad "-s all: $(ls out)"
# A fault in one render does not stop the others; the exit says there was one.
expect batch_fault 2 "nothere.xmi: spkdrv render: No such file or directory" -- \
  "$spkdrv" render nothere.xmi short.xmi -o out/ --force
expect batch_summary 2 "1 of 1 renders done" -- "$spkdrv" render short.xmi nothere.xmi -o out/ --force -s all
# Every line a batch writes on standard error begins with its song's name,
# whole (the channel chosen, the faults), however many run at once.
for all in "" "-s all"; do
  # shellcheck disable=SC2086
  err=$("$spkdrv" render short.xmi forever.xmi two.xmi nothere.xmi --duration 1 -o out/ -j 4 --force $all 2>&1 >/dev/null)
  count=0
  while IFS= read -r line; do
    count=$((count + 1))
    case "$line" in
      "short.xmi: channel "* | "forever.xmi: channel "* | "two.xmi: channel "* | \
        "nothere.xmi: spkdrv render: No such file or directory") ;;
      *) bad "batch $all: a line of no song's own: '$line'" ;;
    esac
  done <<<"$err"
  [ "$count" -ge 4 ] && ok || bad "batch $all: $count lines on standard error: $err"
done
expect batch_exists 2 "out/short.wav: exists already" -- "$spkdrv" render short.xmi two.xmi -o out/
expect batch_one_name 1 "names one file, but there are several renders; use -o DIR/ or --output-dir DIR" -- \
  "$spkdrv" render short.xmi two.xmi -o x.wav
expect batch_stdout 1 "several renders cannot share standard output" -- "$spkdrv" render short.xmi two.xmi -o -
mkdir -p a b && cp short.xmi a/ && cp two.xmi b/short.xmi
expect batch_clash 1 "out/short.wav: both a/short.xmi and b/short.xmi would be written there" -- \
  "$spkdrv" render a/short.xmi b/short.xmi -o out/ --force
expect batch_progress 0 "progress 100 2 2" -- "$spkdrv" render short.xmi two.xmi -o out/ --force --progress -q
rm -r out a b two.xmt two.xmi

# ---- modules: SDL2, cairo and the emulator are loaded only by the commands that use them ----
loaded() {
  LD_DEBUG=libs "$@" 2>&1 >/dev/null </dev/null | grep -o -e 'libSDL2[^ ]*' -e 'libunicorn[^ ]*' -e 'libcairo[^ ]*' |
    sort -u | tr '\n' ' '
}
for c in "info short.xmi|" "render short.xmi -o /dev/null|" "run short.script|" "render --help|" "--help|" \
  "play --help|libSDL2-2.0.so.0 " "roll --help|libcairo.so.2 " "run short.script --image /dev/null|libunicorn.so.2 "; do
  # shellcheck disable=SC2086
  got=$(loaded "$spkdrv" ${c%%|*})
  [ "$got" = "${c#*|}" ] && ok || bad "modules: ${c%%|*} loads '$got', wanted '${c#*|}'"
done
mkdir alone && cp "$spkdrv" alone/
expect module_missing 2 "spkdrv play: the module spkdrv-play.so is not installed" -- alone/spkdrv play short.xmi
expect module_missing_roll 2 "spkdrv roll: the module spkdrv-roll.so is not installed" -- alone/spkdrv roll short.xmi
expect module_missing_image 2 "the module spkdrv-emulator.so is not installed" -- \
  alone/spkdrv render short.xmi --image /dev/null -o /dev/null
expect no_module_needed 0 "FORM XMID" -- alone/spkdrv info short.xmi
rm -r alone

finish
