#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and only those
# that are missing. Safe to run again.
set -euo pipefail

packages=(cmake g++ g++-multilib make libgtest-dev libgmock-dev libcli11-dev nlohmann-json3-dev libfftw3-dev pkgconf libsndfile1-dev libsdl2-dev
  libunicorn-dev qemu-system-x86 clang libclang-rt-14-dev libcairo2-dev fonts-dejavu-core python3)

missing=()
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#packages[@]} packages are installed"
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
else
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive

echo "setup: installing ${missing[*]}"
"${sudo[@]}" apt-get update -q
unknown=()
for p in "${missing[@]}"; do
  if ! apt-cache policy "$p" 2>/dev/null | grep -q 'Candidate: [^(]'; then
    unknown+=("$p")
  fi
done
if [ ${#unknown[@]} -ne 0 ]; then
  echo "setup: no installable Debian package named: ${unknown[*]}" >&2
  exit 1
fi
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
