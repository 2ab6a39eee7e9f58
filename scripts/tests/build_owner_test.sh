#!/usr/bin/env bash
# scripts/build-owner.sh: a folder that is missing or all the caller's
# passes; one that holds a file of another user fails with one line naming
# what to do. Giving a file away needs root: run as anyone else, that case is
# skipped.
set -euo pipefail
check=$(cd "$(dirname "$0")/.." && pwd)/build-owner.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
unset SUDO_USER

"$check" "$tmp/missing" || fail "a missing folder is refused"
mkdir -p "$tmp/own/sub" && touch "$tmp/own/sub/.ninja_log"
"$check" "$tmp/own" "$tmp/missing" || fail "a folder of the caller's own is refused"

if [ "$(id -u)" -ne 0 ]; then
  echo "not root: the case of another user's file is skipped"
  exit 0
fi
mkdir -p "$tmp/other/sub" && touch "$tmp/other/sub/.ninja_log"
chown nobody "$tmp/other/sub/.ninja_log"
status=0
err=$("$check" "$tmp/own" "$tmp/other" 2>&1 >/dev/null) || status=$?
[ "$status" -ne 0 ] || fail "a folder with another user's file passes"
[ "$(printf '%s\n' "$err" | wc -l)" -eq 1 ] || fail "more than one line: $err"
case "$err" in
  *"$tmp/other holds files of nobody ($tmp/other/sub/.ninja_log): run 'sudo chown -R root $tmp/other' or remove $tmp/other"*) ;;
  *) fail "unexpected text: $err" ;;
esac
# Run with sudo, it says to build without it.
err=$(SUDO_USER=someone "$check" "$tmp/other" 2>&1 >/dev/null) && fail "passes under sudo"
case "$err" in
  *"build as someone, without sudo"*) ;;
  *) fail "unexpected text under sudo: $err" ;;
esac
echo "ok"
