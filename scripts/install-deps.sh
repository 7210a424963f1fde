#!/usr/bin/env bash
# Installs the Debian packages the build and tests need, only those missing;
# runs `apt-get update` only when something must be installed.
set -euo pipefail

packages=(python3-torch libtorch-dev pybind11-dev python3-numpy python3-matplotlib
          python3-pytest cmake g++ make)

# Another package installation on the machine (an unattended upgrade, a second
# `make`) holds the package manager's locks while it runs. apt-get waits for
# dpkg's lock itself, up to lock_timeout seconds; for the locks it does not
# wait for (the package lists' during `update`) it is run again every
# retry_pause seconds, at most `retries` times, and then fails as apt-get did.
lock_timeout=600
retry_pause=10
retries=60
sudo=""

apt_get() {
  local log status attempt
  log=$(mktemp)
  for ((attempt = 0; ; attempt++)); do
    status=0
    $sudo apt-get -o DPkg::Lock::Timeout=$lock_timeout "$@" 2>&1 | tee "$log" || status=$?
    if [ "$status" -eq 0 ] || ! grep -q "Could not get lock" "$log" || [ "$attempt" -ge "$retries" ]; then
      rm -f "$log"
      return "$status"
    fi
    echo "Another package installation holds the lock above; trying again in ${retry_pause} s" \
         "($((attempt + 1)) of ${retries})"
    sleep "$retry_pause"
  done
}

main() {
  local missing=() package
  for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$package")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0

  echo "installing: ${missing[*]}"
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  apt_get update
  DEBIAN_FRONTEND=noninteractive apt_get install -y "${missing[@]}"
}

# Sourcing the script only defines its functions (the tests do that).
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  main
fi
