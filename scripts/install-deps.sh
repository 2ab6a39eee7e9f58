#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, and only those
# that are missing. Safe to run again; does nothing when everything is there.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config make git
  libasio-dev libexpected-dev libfmt-dev libicu-dev
  libgtest-dev libgmock-dev googletest
  clang-14 libclang-rt-14-dev lld
  libmodbus-dev python3 python3-pymodbus python3-serial-asyncio mbpoll socat
  libgtk-3-dev libwebkit2gtk-4.1-dev librsvg2-dev
  xvfb xauth x11-utils python3-xlib xdotool xclip python3-gi gir1.2-gtk-3.0 dbus-daemon
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
