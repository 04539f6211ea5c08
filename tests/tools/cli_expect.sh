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
