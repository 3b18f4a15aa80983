#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the program and the tests need.
set -euo pipefail
PKGS=(build-essential cmake ninja-build pkg-config
      qt6-base-dev qt6-serialport-dev libgl-dev
      libgtest-dev libgmock-dev libbenchmark-dev
      xvfb x11-apps x11-utils imagemagick xauth
      iproute2 iputils-ping binutils gzip libcap2-bin procps locales
      fonts-dejavu-core fonts-liberation)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The tests build the Latin-1 locale they need themselves (from the locales package's
# sources); an installed one is only for trying the program under Latin-1 by hand.
if ! locale -a 2>/dev/null | grep -qi '^en_US\.iso88591$'; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO localedef -i en_US -f ISO-8859-1 en_US.ISO-8859-1 || true
fi
