#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a while from its seed corpus
# (fuzz/corpus/NAME plus the project's XMID files and host scripts). Fails
# when any target finds a crash, a hang, a leak or a broken invariant; the
# input is kept under the output folder, to be added to
# fuzz/regressions/NAME/ once the fault is understood.
#
# Environment:
#   FUZZ_SECONDS   seconds per target (default 60)
#   FUZZ_TARGETS   targets to run (default: all of them, listed below)
#   FUZZ_JOBS      targets run at once (default: number of cores, at most 4)
#   FUZZ_BUILD     build folder (default: build-fuzz)
#   FUZZ_OUT       output folder: logs, grown corpora, findings (default: FUZZ_BUILD/fuzz-out)
# Long runs: FUZZ_SECONDS=3600 scripts/fuzz-smoke.sh, then keep what the
# grown corpora in FUZZ_OUT/corpus/NAME add (libFuzzer's -merge=1 keeps the
# inputs that add coverage).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-60}
targets=${FUZZ_TARGETS:-"xmid interpreter host_interface script cli xmid_report report_vs_driver smf xmid_text song image_vs_native render"}
build=${FUZZ_BUILD:-$root/build-fuzz}
out=${FUZZ_OUT:-$build/fuzz-out}
cores=$(nproc)
jobs=${FUZZ_JOBS:-$((cores < 4 ? cores : 4))}

"$root/scripts/setup.sh"
cc=$(command -v clang-14 || command -v clang || true)
cxx=$(command -v clang++-14 || command -v clang++ || true)
if [ -z "$cc" ] || [ -z "$cxx" ]; then
  echo "fuzz-smoke: clang is not installed (scripts/setup.sh installs it)" >&2
  exit 1
fi

CC=$cc CXX=$cxx cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSPKDRV_FUZZ=ON >/dev/null
fuzzers=()
for t in $targets; do fuzzers+=("${t}_fuzzer"); done
cmake --build "$build" -j "$cores" --target "${fuzzers[@]}"

run_one() {
  local t=$1
  local corpus=$out/corpus/$t
  local findings=$out/findings/$t
  mkdir -p "$corpus" "$findings"
  cp -n "$root"/fuzz/corpus/"$t"/* "$corpus"/ 2>/dev/null || true
  case $t in
    xmid_report | report_vs_driver | xmid_text) cp -n "$root"/fuzz/corpus/xmid/* "$corpus"/ ;;
  esac
  case $t in
    xmid | interpreter | xmid_report | report_vs_driver | xmid_text)
      find "$root/examples" "$root/tests/golden" -name '*.xmi' -exec cp -n {} "$corpus"/ \; 2>/dev/null || true ;;
    script | image_vs_native)
      find "$root/examples" "$root/tests/golden" -name '*.script' -exec cp -n {} "$corpus"/ \; 2>/dev/null || true ;;
  esac
  local status=0 dict=()
  [ -f "$root/fuzz/$t.dict" ] && dict=(-dict="$root/fuzz/$t.dict")
  # The dump walks nested containers by recursion: inputs long enough to nest
  # thousands of FORMs (12 bytes each) reach its depth limit and past it.
  [ "$t" = xmid_text ] && dict+=(-max_len=100000)
  "$build/fuzz/${t}_fuzzer" "${dict[@]}" -timeout=5 -rss_limit_mb=2560 -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" >"$out/$t.log" 2>&1 || status=$?
  local runs rate
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$t.log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$out/$t.log")
  if [ "$status" -eq 0 ]; then
    echo "fuzz-smoke: $t: ${seconds} s, ${runs:-?} inputs (${rate:-?}/s), no finding"
  else
    echo "fuzz-smoke: $t: FINDING (exit $status), see $out/$t.log and $findings/"
    grep -m 5 -E 'ERROR|invariant|xmid reader|changed the interrupt|unbounded|SUMMARY' "$out/$t.log" || true
  fi
  return "$status"
}

mkdir -p "$out"
failed=0
pids=()
for t in $targets; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  run_one "$t" &
  pids+=($!)
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || failed=1
done
if [ "$failed" -ne 0 ]; then
  echo "fuzz-smoke: findings; reproduce with $build/fuzz/NAME_fuzzer FILE, keep the input in fuzz/regressions/NAME/" >&2
  exit 1
fi
echo "fuzz-smoke: all targets ran without a finding"
