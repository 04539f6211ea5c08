# Sourced by the tests that need a real JACK server: one of the test's own
# name (so that no other server or test is touched), on the dummy backend
# at 48 kHz with 64-frame periods.
#   jack_server_start NAME   starts it in the current folder (log: jackd.log)
#   jack_server_stop         stops it and removes its shared-memory files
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
  [ -n "$jackd_pid" ] && kill "$jackd_pid" 2>/dev/null && wait "$jackd_pid" 2>/dev/null
  rm -rf "/dev/shm/jack_${JACK_DEFAULT_SERVER}"* 2>/dev/null
  true
}
