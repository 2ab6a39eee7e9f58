#!/usr/bin/env bash
# Runs PROGRAM [ARGS...] with a page on port 1421, where the window looks for
# it (http://localhost:1421/). When nothing listens there yet, the
# development page (apps/quelta/page) is served on 127.0.0.1:1421 for as long
# as the program runs and stopped when it ends; a page that is already served
# there (a real user interface's development server) is left alone and used.
# Exits with the program's exit status.
set -euo pipefail
page_dir="$(cd "$(dirname "$0")/../apps/quelta/page" && pwd)"
program=$1
shift

# Wherever the window could reach: localhost may name ::1 as well.
listening() {
  (exec 3<>/dev/tcp/127.0.0.1/1421) 2>/dev/null || (exec 3<>/dev/tcp/localhost/1421) 2>/dev/null
}

server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
}
trap stop_server EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

if listening; then
  echo "using the page already served on port 1421"
else
  /usr/bin/python3 -m http.server 1421 --bind 127.0.0.1 --directory "$page_dir" \
    >/dev/null 2>&1 &
  server_pid=$!
  for _ in $(seq 50); do listening && break; sleep 0.1; done
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "could not serve the development page on port 1421" >&2
    exit 1
  fi
  echo "serving the development page on http://127.0.0.1:1421/"
fi

status=0
"$program" "$@" || status=$?
exit "$status"
