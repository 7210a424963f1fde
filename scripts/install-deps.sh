#!/usr/bin/env bash
# Installs the Debian packages the build and tests need, only those missing;
# runs `apt-get update` only when something must be installed.
set -euo pipefail

packages=(python3-torch libtorch-dev pybind11-dev python3-numpy python3-matplotlib
          python3-pytest cmake g++ make)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
