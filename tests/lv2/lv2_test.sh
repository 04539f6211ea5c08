#!/usr/bin/env bash
# The LV2 instrument in a host of the tests' own (lv2_host, on lilv): the
# phrase of tests/live fed in blocks of varied sizes gives the notes of a
# file render of the same phrase, each onset and end exactly the reported
# latency later (events are taken at their own frames); with the channel
# rule on another channel it is silent, on the phrase's own channel it
# sounds again. Then lv2lint, where Debian has it.
#   lv2_test.sh SPKDRV LV2_HOST BUNDLE WORKDIR
set -euo pipefail
spkdrv=$1 host=$2 bundle=$3 work=$4
phrase=$(cd "$(dirname "$0")/../live" && pwd)/phrase.py
rm -rf "$work"
mkdir -p "$work"
cd "$work"
frames=$(python3 "$phrase" write .)
"$spkdrv" render phrase.mid --channel 1 -o render.wav -q

"$host" "$bundle" phrase.events "$frames" plugin.f32 >host.out
grep -qx "latency 16" host.out || { cat host.out >&2; echo "the plugin reports no latency of 16" >&2; exit 1; }
python3 "$phrase" compare render.wav plugin.f32 --period 1 --latency 16

# Channel 2 only: the phrase (channel 1) is not heard. Channel 1: it is.
"$host" "$bundle" phrase.events "$frames" other.f32 0 2 0 >/dev/null
python3 - other.f32 <<'PY'
import array, sys
x = array.array("f")
x.frombytes(open(sys.argv[1], "rb").read())
assert max(abs(v) for v in x) < 1e-3, "channel 2 only, yet the phrase on channel 1 sounds"
PY
"$host" "$bundle" phrase.events "$frames" own.f32 0 1 0 >/dev/null
cmp own.f32 plugin.f32

if command -v lv2lint >/dev/null; then
  LV2_PATH=$(dirname "$bundle") lv2lint -q urn:spkdrv:lv2:instrument
fi
echo "lv2_test: the plugin plays the phrase as the file render does"
