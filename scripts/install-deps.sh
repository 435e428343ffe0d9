#!/usr/bin/env bash
# Installs the Debian packages that busconv needs to build and test. Idempotent: runs
# `apt-get update` and `apt-get install` only when a package is missing. With --fuzz it also
# installs clang and its libFuzzer runtime for `make fuzz` (`make test` does not need them).
set -euo pipefail

packages=(
  g++ make cmake pkg-config git clang-format
  googletest libgtest-dev libgmock-dev
  libmbedtls-dev libre2-dev libstb-dev libargtable2-dev zlib1g-dev libexpat1-dev
)
if [ "${1:-}" = "--fuzz" ]; then
  packages+=(clang libclang-rt-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
