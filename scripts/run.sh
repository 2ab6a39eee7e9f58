#!/usr/bin/env bash
# Builds and starts the desktop application.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" >/dev/null
cmake --build build -j "$(nproc)"
if [ ! -x build/apps/quelta/quelta ]; then
  echo "the desktop application is not built yet; 'make test' runs what exists" >&2
  exit 1
fi
exec build/apps/quelta/quelta "$@"
