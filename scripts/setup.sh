#!/usr/bin/env bash
# Installs the Debian packages that spkdrv needs, and only those that are
# missing. Safe to run again; quick and quiet when everything is there.
#
#   scripts/setup.sh [--dry-run] [GROUP | PACKAGE]...
#
# With no argument it sets up the `build` group (the build, the tests and the
# demo). Any other word that is not a group is taken as a Debian package
# name. --dry-run installs nothing: it lists what is missing, the version
# apt would install, and the command it would run.
#
# Runs apt-get directly as root, through sudo otherwise; with neither it
# prints the exact command to run as root and exits 1. Exits 1 also when a
# missing package has no installation candidate in apt's lists.
set -euo pipefail

# ---- the package lists, one home for them: add names here ----
# build: compilers, libraries and tools for scripts/demo.sh, scripts/test.sh,
# scripts/test-qemu.sh and scripts/fuzz-smoke.sh.
group_build=(
  cmake
  make
  g++
  g++-multilib
  pkgconf
  clang
  libclang-rt-14-dev
  libgtest-dev
  libgmock-dev
  libcli11-dev
  nlohmann-json3-dev
  libfftw3-dev
  libsndfile1-dev
  libsdl2-dev
  libunicorn-dev
  qemu-system-x86
  python3-mido
  sndfile-programs
  help2man
  sox
  libcairo2-dev
  fonts-dejavu-core
  python3
  tmux
  dpkg-dev
  file
  libjack-jackd2-dev
  jackd2
  libasound2-dev
  lv2-dev
  liblilv-dev
  jalv
)
# web: the web player's build and its browser test.
group_web=(
  emscripten
  nodejs
  chromium
  firefox-esr
)
# python: the Python module's install and tests (scripts/test-python.sh).
group_python=(
  python3
  python3-numpy
  python3-pytest
  python3-venv
  python3-pip
  python3-setuptools
  python3-wheel
)
# fresh: scripts/fresh-check.sh (a new minimal Debian root).
group_fresh=(
  debootstrap
)
# package: the Debian packages (dpkg-buildpackage) and their checks in
# scripts/test-package.sh.
group_package=(
  debhelper
  dh-python
  python3-all
  python3-setuptools
  lintian
  piuparts
  autopkgtest
)
groups=(build web python fresh package)
# ----

usage() {
  echo "usage: scripts/setup.sh [--dry-run] [GROUP | PACKAGE]...   (groups: ${groups[*]}; default: build)" >&2
  exit 1
}

dry_run=0
words=()
for a in "$@"; do
  case $a in
    --dry-run | -n) dry_run=1 ;;
    -h | --help) usage ;;
    -*) echo "setup: unknown option $a" >&2; usage ;;
    *) words+=("$a") ;;
  esac
done
[ ${#words[@]} -gt 0 ] || words=(build)

# The requested packages, each once, in order.
wanted=()
add() {
  local p q
  for p in "$@"; do
    for q in "${wanted[@]}"; do [ "$q" = "$p" ] && continue 2; done
    wanted+=("$p")
  done
}
for w in "${words[@]}"; do
  if [[ " ${groups[*]} " == *" $w "* ]]; then
    declare -n list="group_$w"
    add "${list[@]}"
    unset -n list
  else
    add "$w"
  fi
done

if [ ${#wanted[@]} -eq 0 ]; then
  echo "setup: ${words[*]}: no packages"
  exit 0
fi
if ! command -v dpkg-query >/dev/null || ! command -v apt-cache >/dev/null; then
  echo "setup: needs Debian's dpkg and apt (this system has no dpkg-query or apt-cache)" >&2
  exit 1
fi

# Installed: dpkg says "installed" for it. One query for all of them; the
# packages dpkg has never heard of make it exit 1, which says nothing more.
declare -A installed=()
while read -r name status; do
  [ "$status" = installed ] && installed[${name%%:*}]=1
done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${wanted[@]}" 2>/dev/null || true)
missing=()
for p in "${wanted[@]}"; do
  [ -n "${installed[${p%%:*}]:-}" ] || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  if [ ${#wanted[@]} -eq 1 ]; then
    echo "setup: ${words[*]}: the package is installed"
  else
    echo "setup: ${words[*]}: all ${#wanted[@]} packages are installed"
  fi
  exit 0
fi

install_line=(apt-get install -y -q --no-install-recommends "${missing[@]}")

# The candidate version apt would install for each missing package, from
# apt's lists as they are now. apt-cache's whole output is read (never stop
# reading a pipe early under pipefail: the writer dies of SIGPIPE and the
# pipeline fails); a name apt does not know prints nothing.
declare -A candidate=()
read_candidates() {
  local out name line
  out=$(apt-cache policy "${missing[@]}" 2>/dev/null) || true
  candidate=()
  while IFS= read -r line; do
    case $line in
      [!\ ]*:) name=${line%:} ;;
      "  Candidate: (none)") ;;
      "  Candidate: "*) candidate[${name%%:*}]=${line#  Candidate: } ;;
    esac
  done <<<"$out"
}

# Names without a candidate: reported, and the script fails.
check_candidates() {
  local p unknown=()
  for p in "${missing[@]}"; do
    [ -n "${candidate[${p%%:*}]:-}" ] || unknown+=("$p")
  done
  [ ${#unknown[@]} -eq 0 ] && return 0
  echo "setup: apt has no installation candidate for: ${unknown[*]}" >&2
  if ! compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null; then
    echo "setup: apt has no package lists yet: run apt-get update first" >&2
  fi
  return 1
}

if [ "$dry_run" -eq 1 ]; then
  read_candidates
  echo "setup: ${words[*]}: missing ${#missing[@]} of ${#wanted[@]}:"
  for p in "${missing[@]}"; do
    echo "  $p ${candidate[${p%%:*}]:-(no candidate)}"
  done
  check_candidates || exit 1
  echo "setup: would run: apt-get update && ${install_line[*]}"
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null; then
  as_root=(sudo)
else
  echo "setup: ${missing[*]} must be installed, but this user is not root and sudo is not installed." >&2
  echo "setup: as root, run: apt-get update && ${install_line[*]}" >&2
  exit 1
fi

echo "setup: installing from Debian: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
read_candidates
check_candidates || exit 1
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive "${install_line[@]}"
echo "setup: installed ${missing[*]}"
