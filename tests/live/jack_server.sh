# Sourced by the tests that need a real JACK server: one of the test's own
# name (so that no other server or test is touched), on the dummy backend
# at 48 kHz with 64-frame periods.
#   jack_server_start NAME   starts it in the current folder (log: jackd.log)
#   jack_server_stop         stops it and removes its shared-memory files
#   jack_has_port PORT       whether the server lists PORT
#   wait_exit PID WHAT       waits for a child to end, returns its status
# Every wait on the server or a client has a time limit far above a normal
# run, so that a stalled server fails the test with a message instead of
# holding it to the test runner's timeout.
export JACK_DEFAULT_SERVER="$1-$$"
export JACK_NO_AUDIO_RESERVATION=1
jackd_pid=""

jack_server_start() {
  # A client timeout of 10 s: a busy machine slows the clients, it must not
  # make the server drop them.
  jackd --no-realtime -t 10000 -d dummy -r 48000 -p 64 >jackd.log 2>&1 &
  jackd_pid=$!
  jack_wait -w -t 20 >/dev/null || { cat jackd.log; echo "jackd did not start" >&2; exit 1; }
}

jack_server_stop() {
  if [ -n "$jackd_pid" ] && kill "$jackd_pid" 2>/dev/null; then
    wait_exit "$jackd_pid" jackd >/dev/null 2>&1 || { kill -KILL "$jackd_pid" 2>/dev/null; wait "$jackd_pid" 2>/dev/null; }
  fi
  jackd_pid=""
  rm -rf "/dev/shm/jack_${JACK_DEFAULT_SERVER}"* 2>/dev/null
  true
}

jack_has_port() {
  local ports status=0
  ports=$(timeout 20 jack_lsp 2>/dev/null) || status=$?
  if [ "$status" = 124 ]; then
    echo "the JACK server did not answer jack_lsp within 20 s" >&2
    exit 1
  fi
  grep -qx -- "$1" <<<"$ports"
}

# wait_exit PID WHAT: the exit status of the child PID; ends the test when
# it has not ended within 60 s.
wait_exit() {
  local pid=$1
  for _ in $(seq 600); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "$2 did not end within 60 s" >&2
    return 124
  fi
  local status=0
  wait "$pid" || status=$?
  return "$status"
}
