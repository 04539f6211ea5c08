#!/usr/bin/env bash
# Start-up time of the spkdrv command: the mean wall time of N runs each of
# `spkdrv info` and `spkdrv render -o /dev/null` on the bundled tune and
# `spkdrv --version`, and the shared libraries each loads. A figure, not a
# test.
#   bench/startup.sh [SPKDRV] [N]     (default build-rel/cli/spkdrv, 200 runs)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
spkdrv=${1:-$root/build-rel/cli/spkdrv}
n=${2:-200}
tune=$root/examples/tune.xmi
mean_ms() {
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < n; i++)); do "$@" >/dev/null 2>&1; done
  end=$(date +%s%N)
  awk -v ns=$((end - start)) -v n="$n" 'BEGIN { printf "%.2f", ns / n / 1e6 }'
}
libs() { LD_DEBUG=libs "$@" 2>&1 >/dev/null | grep -c 'calling init:' || true; }
echo "| command | mean wall time | shared objects initialised |"
echo "|---|---|---|"
for c in "--version" "info $tune" "render $tune -q -o /dev/null --duration 0.01"; do
  # shellcheck disable=SC2086
  echo "| \`spkdrv ${c/$root\//}\` | $(mean_ms "$spkdrv" $c) ms | $(libs "$spkdrv" $c) |"
done
