#!/usr/bin/env bash
# The quick check of scripts/setup.sh (a CI step; scripts/fresh-check.sh is
# the whole one): its package detection against this machine's real dpkg and
# apt-cache, with a package Debian has that is not installed here, a name
# Debian does not have, the dry run, the build group once it is installed,
# and a user with neither root nor sudo. Installs nothing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
setup=$root/scripts/setup.sh

# apt-cache finds nothing before the lists are fetched.
if ! compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null; then
  if [ "$(id -u)" -eq 0 ]; then apt-get update -qq; else echo "test-setup: apt has no package lists" >&2; exit 1; fi
fi

# A small package of Debian's that this machine does not have.
absent=
for p in hello sl cowsay; do
  if [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)" != installed ]; then
    absent=$p
    break
  fi
done
[ -n "$absent" ] || { echo "test-setup: hello, sl and cowsay are all installed; none left to detect" >&2; exit 1; }
version=$(apt-cache show --no-all-versions "$absent" 2>/dev/null | sed -n 's/^Version: //p')
[ -n "$version" ] || { echo "test-setup: apt-cache does not know $absent" >&2; exit 1; }
nothere=spkdrv-no-such-package
line="apt-get install -y -q --no-install-recommends"

# A user with neither root nor sudo: only the tools setup.sh needs on PATH.
jail=$(mktemp -d)
trap 'rm -rf "$jail"' EXIT
chmod 755 "$jail"
mkdir "$jail/bin"
for t in bash dpkg-query apt-cache id; do ln -s "$(command -v "$t")" "$jail/bin/$t"; done
cp "$setup" "$jail/setup.sh"
as_user() { runuser -u nobody -- env -i PATH="$jail/bin" bash "$jail/setup.sh" "$@"; }
if [ "$(id -u)" -ne 0 ]; then as_user() { echo "test-setup: not root: cannot run as another user"; return 99; }; fi

passed=0
failed=0
# check NAME STATUS TEXT LINES -- COMMAND...: the command exits with STATUS,
# TEXT appears in its output (standard output and error together) and, when
# LINES is not '-', the output has that many lines.
check() {
  local name=$1 status=$2 text=$3 lines=$4 out rc=0
  shift 5
  out=$("$@" 2>&1 </dev/null) || rc=$?
  if [ "$rc" != "$status" ]; then
    echo "FAIL: $name: exit status $rc, wanted $status; output:"; echo "$out" | sed 's/^/  | /'
    failed=$((failed + 1))
  elif [[ "$out" != *"$text"* ]]; then
    echo "FAIL: $name: output lacks '$text'; output:"; echo "$out" | sed 's/^/  | /'
    failed=$((failed + 1))
  elif [ "$lines" != - ] && [ "$(printf '%s\n' "$out" | wc -l)" != "$lines" ]; then
    echo "FAIL: $name: wanted $lines line(s); output:"; echo "$out" | sed 's/^/  | /'
    failed=$((failed + 1))
  else
    passed=$((passed + 1))
  fi
}

check absent_found 0 "  $absent $version" - -- "$setup" --dry-run "$absent"
check absent_command 0 "would run: apt-get update && $line $absent" - -- "$setup" --dry-run "$absent"
check unknown_name 1 "no installation candidate for: $nothere" - -- "$setup" --dry-run "$nothere"
check unknown_only 1 "candidate for: $nothere" - -- "$setup" --dry-run "$absent" "$nothere"
check groups 0 "setup: fresh web" - -- "$setup" --dry-run fresh web
check build_present 0 "setup: build: all" 1 -- "$setup"
check build_dry 0 "setup: build: all" 1 -- "$setup" --dry-run
check bad_option 1 "usage: scripts/setup.sh" - -- "$setup" --bogus
check no_root_no_sudo 1 "as root, run: apt-get update && $line $absent" - -- as_user "$absent"
check no_root_dry_run 0 "  $absent $version" - -- as_user --dry-run "$absent"
check no_root_installed 0 "setup: bash: the package is installed" 1 -- as_user bash

echo "setup: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
