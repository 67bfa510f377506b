#!/usr/bin/env bash
# Installs what building and testing imgbatch needs, from Debian 12's packages.
#   scripts/install-deps.sh            the build and the test suite
#   scripts/install-deps.sh --fuzz     also clang 14 and its sanitizer runtimes, for fuzz/
#   scripts/install-deps.sh --package  also what scripts/package.sh needs: dpkg-dev and file for
#                                      the Debian packages' dependencies, lintian to check them
set -euo pipefail

packages=(build-essential cmake pkg-config libfreeimage-dev libspng-dev libcli11-dev libgtest-dev
          libgmock-dev libbenchmark-dev clang-format util-linux python3-pil imagemagick)
# Readers that are not ours, which the codec tests compare with (they skip without them).
packages+=(icoutils)
# The fidelity tests list PNG chunks with pngcheck and decode JPEG inputs with djpeg.
packages+=(pngcheck libjpeg-turbo-progs)
# Fast deflate for the PNG writer.
packages+=(libdeflate-dev libisal-dev zlib1g-dev)
# The shells whose completion files the tests try (bash is there anyway).
packages+=(zsh)
# Fault injection (a read error in the middle of a list file) and system-call checks in the tests.
packages+=(strace)
# The cluster tests (tests/cluster): a private Slurm cluster, GNU parallel over a private sshd,
# and the Kubernetes manifest's YAML.
packages+=(slurm-wlm munge parallel openssh-server openssh-client python3-yaml)
# The workers' system-call filter.
packages+=(libseccomp-dev)
if [[ "${1:-}" == "--fuzz" ]]; then
  packages+=(clang-14 libclang-rt-14-dev)
fi
if [[ "${1:-}" == "--package" ]]; then
  packages+=(dpkg-dev file lintian)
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
