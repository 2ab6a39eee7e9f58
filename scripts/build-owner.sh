#!/usr/bin/env bash
# build-owner.sh DIR...: fails, with one line that says what to do, when a
# build folder holds a file of another user. A build run once with sudo
# leaves files of root behind, and the next build as the user then fails
# half way ("ninja: error: rebuilding 'build.ninja': Error writing to build
# log: Permission denied"); a build as root in a user's folder would leave
# such files. A folder that does not exist yet is fine.
set -euo pipefail
me=$(id -u)
for dir in "$@"; do
  [ -e "$dir" ] || continue
  other=$(find "$dir" ! -user "$me" -print -quit 2>/dev/null || true)
  [ -n "$other" ] || continue
  owner=$(stat -c %U "$other" 2>/dev/null || echo "another user")
  if [ "$me" -eq 0 ] && [ -n "${SUDO_USER:-}" ]; then
    echo "$dir belongs to $owner: build as $SUDO_USER, without sudo (for port 502 see the README's setcap)" >&2
  else
    echo "$dir holds files of $owner ($other): run 'sudo chown -R $(id -un) $dir' or remove $dir, then try again" >&2
  fi
  exit 1
done
