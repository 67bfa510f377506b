#!/usr/bin/env bash
# Installs what building and testing imgbatch needs, from Debian 12's packages.
#   scripts/install-deps.sh            the build and the test suite
#   scripts/install-deps.sh --fuzz     also clang 14 and its sanitizer runtimes, for fuzz/
set -euo pipefail

packages=(build-essential cmake pkg-config libfreeimage-dev libspng-dev libcli11-dev libgtest-dev
          libgmock-dev libbenchmark-dev clang-format util-linux python3-pil imagemagick)
# Readers that are not ours, which the codec tests compare with (they skip without them).
packages+=(icoutils)
# Fast deflate for the PNG writer.
packages+=(libdeflate-dev libisal-dev)
# The workers' system-call filter.
packages+=(libseccomp-dev)
if [[ "${1:-}" == "--fuzz" ]]; then
  packages+=(clang-14 libclang-rt-14-dev)
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -ne 0 ]] && sudo=(sudo)
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
  "${missing[@]}"
