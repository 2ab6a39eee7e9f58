#!/usr/bin/env bash
# Builds and starts the desktop application. The window loads its page from
# http://localhost:1421/: when nothing listens there yet, the development page
# (apps/quelta/page) is served on 127.0.0.1:1421 for as long as the program
# runs; a page that is already served there (a real user interface's
# development server) is left alone and used (scripts/with-page.sh).
# quelta-serve, which runs a project file without the window, is built too.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build-owner.sh build
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" >/dev/null
cmake --build build -j "$(nproc)" --target quelta quelta-serve

exec scripts/with-page.sh build/apps/quelta/quelta "$@"
