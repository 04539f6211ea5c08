#!/usr/bin/env bash
# The quick start on a new machine: makes a minimal Debian 12 root
# (debootstrap --variant=minbase bookworm, no build tools, no sudo), copies
# a clean export of a commit of this repository into it and runs the
# README's two quick-start commands there, as root with a clean environment,
# the way a new user would. Prints each command's result and time. Needs
# root (debootstrap, chroot, mounts).
#
#   scripts/fresh-check.sh [--rebuild] [--ci] [COMMIT]   (default COMMIT: HEAD)
#   scripts/fresh-check.sh --root-only [--rebuild]
#
# --root-only makes the cached root if it is missing, prints the path of
# its tarball as the last line and runs nothing in it (scripts/test-package.sh
# tests the Debian packages in it).
# --ci then runs the whole of .ci/run there too (CI=true), as CI would on a
# new machine: the set-up check, the emulated PC and the fuzz smoke run.
#
# The root is made once and kept as a tarball in the cache folder, so later
# runs start in seconds; --rebuild makes it again. Each run unpacks it into
# a new work folder, which is removed after a run that passed and kept (its
# logs and build folders) after one that failed, until the next run. The
# logs of the last run are also kept in the cache folder's logs/.
#
# Environment:
#   SPKDRV_FRESH_CACHE   cache folder (default /var/cache/spkdrv-fresh)
#   SPKDRV_FRESH_MIRROR  Debian mirror (default: the one this machine's apt
#                        sources use)
# The whole script is one block, read before any of it runs: a checkout that
# changes under a long run does not change the run.
{
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
cache=${SPKDRV_FRESH_CACHE:-/var/cache/spkdrv-fresh}
suite=bookworm

rebuild=0
ci=0
root_only=0
commit=HEAD
for a in "$@"; do
  case $a in
    --rebuild) rebuild=1 ;;
    --ci) ci=1 ;;
    --root-only) root_only=1 ;;
    -h | --help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    -*) echo "fresh-check: unknown option $a" >&2; exit 1 ;;
    *) commit=$a ;;
  esac
done

if [ "$(id -u)" -ne 0 ]; then
  echo "fresh-check: must run as root (debootstrap, chroot and mounts need it)" >&2
  exit 1
fi

say() { echo "fresh-check: $*"; }
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

# The Debian mirror of this machine's apt sources (deb822 or one-line form):
# the first URI that ends in /debian.
mirror() {
  local f w u
  for f in /etc/apt/sources.list.d/*.sources /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    while read -ra w; do
      case ${w[0]:-} in URIs: | deb) ;; *) continue ;; esac
      for u in "${w[@]:1}"; do
        case $u in *://*/debian | *://*/debian/) echo "${u%/}"; return ;; esac
      done
    done <"$f"
  done
  echo http://deb.debian.org/debian
}

tarball=$cache/$suite-minbase-$(dpkg --print-architecture).tar.gz
mkdir -p "$cache"

# Mounts under a folder, in /proc/self/mounts order.
mounts_under() {
  local dev point rest
  while read -r dev point rest; do
    case $point in "$1" | "$1"/*) echo "$point" ;; esac
  done </proc/self/mounts
}

# True when some process runs inside the root $1.
in_use() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$1" ] && return 0
  done
  return 1
}

# Work folders of earlier runs (kept after a failure, or left by a run that
# was killed before it could clean up, while making the root too): unmounted
# and removed, unless a run is still going on in them.
for old in "$cache"/run.* "$cache"/make.*; do
  [ -d "$old" ] || continue
  # A run holds the lock of its folder while it lives.
  if [ -e "$old/lock" ] && ! flock -n "$old/lock" true; then continue; fi
  in_use "$old/root" && continue
  for m in $(mounts_under "$old/root" | sort -r); do umount "$m" 2>/dev/null || umount -l "$m" || true; done
  [ -z "$(mounts_under "$old/root")" ] || continue
  say "removing the work folder of an earlier run: $old"
  rm -rf --one-file-system "$old"
done

# ---- the cached root ----
if [ "$rebuild" -eq 1 ] || [ ! -s "$tarball" ]; then
  "$here/setup.sh" fresh
  site=${SPKDRV_FRESH_MIRROR:-$(mirror)}
  make_dir=$(mktemp -d "$cache/make.XXXXXX")
  exec 8>"$make_dir/lock"
  flock 8
  say "making a minimal $suite root from $site (once; kept as $tarball)"
  start=$(now)
  if ! debootstrap --variant=minbase "$suite" "$make_dir/root" "$site" >"$make_dir/debootstrap.log" 2>&1; then
    tail -20 "$make_dir/debootstrap.log" >&2
    say "debootstrap failed; its log: $make_dir/debootstrap.log" >&2
    exit 1
  fi
  # The apt sources of this machine's Debian archive, as a fresh install
  # has them (with updates and security), in place of debootstrap's line.
  for f in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list; do
    if [ -s "$f" ]; then
      rm -f "$make_dir/root/etc/apt/sources.list"
      cp "$f" "$make_dir/root$f"
    fi
  done
  rm -rf "$make_dir/root/var/cache/apt/archives/"*.deb
  tar -C "$make_dir/root" -czf "$tarball.part" .
  mv "$tarball.part" "$tarball"
  rm -rf --one-file-system "$make_dir"
  say "root made in $(since "$start") s: $(du -h "$tarball" | cut -f1) tarball"
fi
if [ "$root_only" -eq 1 ]; then
  echo "$tarball"
  exit 0
fi
rev=$(git -C "$repo" rev-parse --verify "$commit^{commit}")

# ---- a new root for this run ----
work=$(mktemp -d "$cache/run.XXXXXX")
exec 9>"$work/lock"
flock 9
root=$work/root
mounted=()
child=

cleanup() {
  local status=$? p
  trap - EXIT INT TERM
  if [ -n "$child" ] && kill -0 "$child" 2>/dev/null; then
    say "stopping the command in the root"
    kill -TERM -- "-$child" 2>/dev/null || true
    for _ in 1 2 3 4 5 6 7 8 9 10; do kill -0 "$child" 2>/dev/null || break; sleep 0.5; done
    kill -KILL -- "-$child" 2>/dev/null || true
  fi
  # Anything else still running inside the root (started by the commands).
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && kill -KILL "${p#/proc/}" 2>/dev/null || true
  done
  in_use "$root" && sleep 1
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[$i]}" 2>/dev/null || umount -l "${mounted[$i]}" || true
  done
  local left
  left=$(mounts_under "$root")
  if [ -n "$left" ]; then
    say "still mounted, work folder kept: $left" >&2
    exit 1
  fi
  if [ "$status" -eq 0 ]; then
    rm -rf --one-file-system "$work"
  else
    say "work folder kept for inspection: $work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'say interrupted; exit 130' INT
trap 'say terminated; exit 143' TERM

start=$(now)
mkdir -p "$root"
tar -C "$root" -xzf "$tarball"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# A site's own certificate authorities (as for a proxy of this network), as
# this machine has them: ca-certificates, once installed in the root, trusts
# them too, so npm reaches its registry as it does here.
if compgen -G '/usr/local/share/ca-certificates/*.crt' >/dev/null; then
  mkdir -p "$root/usr/local/share/ca-certificates"
  cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
fi
mkdir -p "$root/root/spkdrv"
git -C "$repo" archive --format=tar "$rev" | tar -C "$root/root/spkdrv" -x
say "fresh root with $(git -C "$repo" log -1 --format='%h %s' "$rev") ready in $(since "$start") s"

bind() {
  mount "$@"
  mounted+=("${*: -1}")
}
bind -t proc proc "$root/proc"
bind --bind /dev "$root/dev"
bind --bind /dev/pts "$root/dev/pts"
bind -t sysfs sysfs "$root/sys"

# Runs one quick-start command in the root: as root, only PATH, HOME and
# TERM set, from the top of the copied tree, its output in a log. In a
# session of its own, so that an interrupt here reaches it through cleanup.
# The log lines matching PATTERN are shown with the result.
results=()
failed=0
run() {
  local cmd=$1 log=$work/$2.log pattern=$3 t0 status=0 secs line
  say "running $cmd (log: $log)"
  t0=$(now)
  setsid chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root TERM="${TERM:-dumb}" /bin/bash -c "cd /root/spkdrv && $cmd" </dev/null >"$log" 2>&1 &
  child=$!
  wait "$child" || status=$?
  child=
  secs=$(since "$t0")
  line=$(grep -E "$pattern" "$log" | paste -sd ';' | sed 's/;/; /g' || true)
  if [ "$status" -eq 0 ]; then
    results+=("$cmd: passed in $secs s${line:+ ($line)}")
  else
    results+=("$cmd: FAILED (exit $status) after $secs s")
    failed=1
    tail -25 "$log" | sed 's/^/  | /'
  fi
  say "${results[-1]}"
  mkdir -p "$cache/logs"
  cp "$log" "$cache/logs/$2.log"
}

run scripts/demo.sh demo '^tune\.wav: '
if [ "$failed" -eq 0 ] && [ ! -s "$root/root/spkdrv/tune.wav" ]; then
  results+=("scripts/demo.sh: left no tune.wav")
  failed=1
fi
run scripts/test.sh test '^setup: |tests passed'
[ "$ci" -eq 0 ] || run "CI=true bash .ci/run" ci '^fuzz-smoke: all targets'

say "summary for $(git -C "$repo" log -1 --format=%h "$rev"):"
for r in "${results[@]}"; do echo "  $r"; done
exit "$failed"
}
