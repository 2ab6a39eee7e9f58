#!/usr/bin/env bash
# Installs the Debian 12 packages that are missing, and only those.
#   scripts/install-deps.sh          what building and running the program needs (make run)
#   scripts/install-deps.sh --test   that and what the tests need (make test)
# Safe to run again; does nothing when everything is there.
set -euo pipefail

# The compilers, CMake, the libraries the program links and the Python that
# serves the development page (scripts/with-page.sh).
packages=(
  build-essential g++ cmake ninja-build pkg-config make
  libasio-dev libexpected-dev libfmt-dev libicu-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev librsvg2-dev
  python3
)

# The tests and the checking builds: git for the work tree, GoogleTest, clang 14 for the sanitizer
# and fuzz builds and its clang-format for the check of the code's format, LLVM's linker, real Modbus peers (libmodbus, pymodbus,
# mbpoll) and serial lines (socat), and the X tools the window tests drive
# the program's window with under Xvfb.
test_packages=(
  git
  libgtest-dev libgmock-dev googletest
  clang-14 libclang-rt-14-dev lld clang-format-14
  libmodbus-dev python3-pymodbus python3-serial-asyncio mbpoll socat
  xvfb xauth x11-utils python3-xlib xdotool xclip python3-gi gir1.2-gtk-3.0 dbus-daemon
)

case "${1:-}" in
  "") ;;
  --test) packages+=("${test_packages[@]}") ;;
  *) echo "usage: $0 [--test]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# The demo device's name holds Chinese characters ("Modbus 网关"): without a
# font that has them the page shows boxes. The smallest Debian font that
# covers them comes when no installed font does.
if [ -z "$( (fc-list :lang=zh family 2>/dev/null || true) | head -n 1)" ]; then
  missing+=(fonts-wqy-microhei)
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  # A Debian installed with a root password has no sudo.
  if ! command -v sudo >/dev/null 2>&1; then
    echo "installing needs root, and there is no sudo: run it as root (su -c '$0${*:+ $*}') and then make again" >&2
    exit 1
  fi
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
