#!/usr/bin/env bash
# `spkdrv play` on a real terminal (tmux): the status line without -v, the
# arrows and Home seek, the clock stands still while halted, q ends it.
# Audio goes to SDL's disk driver, paced like a sound card. Each screen is
# waited for (up to 20 s); nothing depends on how fast the machine is.
#   play_terminal_test.sh SPKDRV EXAMPLES_DIR WORKDIR
set -u
spkdrv=$1
examples=$2
work=$3
source "$(dirname "$0")/../tools/cli_expect.sh"
enter_workdir "$work"
command -v tmux >/dev/null || { echo "FAIL: tmux is not installed (scripts/setup.sh)"; exit 1; }

server="spkdrv-play-test-$$"
tm() { tmux -L "$server" "$@"; }
trap 'tm kill-server 2>/dev/null' EXIT
screen() { tm capture-pane -p -t play; }
# wait_for PATTERN: the screen shows a line matching the extended regex.
wait_for() {
  for _ in $(seq 200); do
    screen | grep -Eq "$1" && return 0
    sleep 0.1
  done
  return 1
}
clock() { screen | grep -Eo '^  [0-9]+:[0-9]{2} / 0:28' | tail -1 | awk '{print $1}'; }
seconds() { awk -F: '{print $1 * 60 + $2}' <<<"$1"; }

tm new-session -d -s play -x 160 -y 12 \
  "SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/dev/null '$spkdrv' play '$examples/tune.xmi' --tempo 100; sleep 60"
wait_for '^  0:0[0-9] / 0:28  tempo 100%' && ok || bad "no status line on the terminal: $(screen)"
wait_for 'left/right seek 5 s' && ok || bad "the keys are not shown: $(screen)"
before=$(seconds "$(clock)")
tm send-keys -t play Right
wait_for "^  0:(0[5-9]|[1-2][0-9]) / 0:28" && ok || bad "right arrow: no seek: $(screen)"
after=$(seconds "$(clock)")
[ "$after" -ge $((before + 5)) ] && ok || bad "right arrow: from $before s to $after s"
tm send-keys -t play ' '
wait_for 'halted' && ok || bad "space: not halted: $(screen)"
held=$(clock)
sleep 1.5
[ "$(clock)" = "$held" ] && ok || bad "the clock moved while halted: $held, then $(clock)"
tm send-keys -t play Home
wait_for '^  0:00 / 0:28  tempo 100%  halted' && ok || bad "Home: not back at the start: $(screen)"
tm send-keys -t play ' '
tm send-keys -t play Left
wait_for '^  0:0[0-4] / 0:28  tempo 100%$' && ok || bad "left arrow at the start: $(screen)"
tm send-keys -t play q
wait_for 'stopped by the user' && ok || bad "q: $(screen)"
finish
