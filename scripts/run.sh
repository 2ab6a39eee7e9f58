#!/usr/bin/env bash
# Builds and starts the desktop application.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" >/dev/null
cmake --build build -j "$(nproc)" --target quelta
# The window loads its page from the development server on
# http://localhost:1421/; without one it shows WebKit's error page.
exec build/apps/quelta/quelta "$@"
