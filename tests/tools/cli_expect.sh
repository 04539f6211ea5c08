# Shared by the command-line test scripts (sourced): counts of checks and
# `expect`. A script ends with `finish`.
passed=0
failed=0
ok() { passed=$((passed + 1)); }
bad() {
  failed=$((failed + 1))
  echo "FAIL: $*"
}

# expect NAME STATUS TEXT -- COMMAND...: the command exits with STATUS and
# TEXT appears in what it printed (standard output and error together).
expect() {
  local name=$1 status=$2 text=$3
  shift 4
  local out rc
  out=$("$@" 2>&1 </dev/null)
  rc=$?
  if [ "$rc" != "$status" ]; then
    bad "$name: exit status $rc, wanted $status; output: $out"
  elif [[ "$out" != *"$text"* ]]; then
    bad "$name: output lacks '$text': $out"
  else
    ok
  fi
}

# record_fifo FIFO OUT: copies what comes through FIFO into OUT in the
# background, its reader open before this returns (the shell holds a writer
# of its own); end_fifo closes that writer and waits, so the reader ends
# whether or not the command under test ever opened the FIFO.
record_fifo() {
  cat "$1" >"$2" &
  exec 9>"$1"
}
end_fifo() {
  exec 9>&-
  wait
}

# enter_workdir DIR: DIR made afresh and entered.
enter_workdir() {
  rm -rf "$1"
  mkdir -p "$1"
  cd "$1" || exit 2
}

finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" = 0 ]
}
