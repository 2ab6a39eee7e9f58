#!/usr/bin/env bash
# Builds and starts the desktop application. The window loads its page from
# http://localhost:1421/: when nothing listens there yet, the development page
# (apps/quelta/page) is served on 127.0.0.1:1421 for as long as the program
# runs; a page that is already served there (a real user interface's
# development server) is left alone and used.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" >/dev/null
cmake --build build -j "$(nproc)" --target quelta

listening() { (exec 3<>/dev/tcp/127.0.0.1/1421) 2>/dev/null; }

server_pid=""
stop_server() { [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true; }
trap stop_server EXIT
if listening; then
  echo "using the page already served on port 1421"
else
  /usr/bin/python3 -m http.server 1421 --bind 127.0.0.1 --directory apps/quelta/page \
    >/dev/null 2>&1 &
  server_pid=$!
  for _ in $(seq 50); do listening && break; sleep 0.1; done
  echo "serving the development page on http://127.0.0.1:1421/"
fi

status=0
build/apps/quelta/quelta "$@" || status=$?
exit "$status"
