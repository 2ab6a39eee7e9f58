#!/usr/bin/env bash
# The whole test run: the normal build and every test, the unit tests again
# under ASan+UBSan, the async layer and the servers under TSan, and every
# fuzz target for a fixed time.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
fuzz_seconds=${TARVO_FUZZ_SECONDS:-20}

step() { printf '\n==== %s\n' "$*"; }

# Debug information and optimisation are what make the coroutine-heavy
# translation units slow to compile: the normal build carries no debug
# information, the sanitizer builds only line tables (enough for their
# reports) and no optimisation (two fifths less compile time; their tests
# wait on sockets and timers more than they compute). The fuzz targets keep
# -O1: their worth is executions per second.
# Every build here builds its tests, and fails when GoogleTest is missing.
release=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" -DTARVO_TESTS=ON)
checking=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" -DTARVO_TESTS=ON)
fuzzing=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" -DTARVO_TESTS=ON)

# A build folder with files of another user (a build run with sudo) fails
# here, with what to do, instead of half way through a build.
scripts/build-owner.sh build build-asan build-tsan build-fuzz build-logs

# Every tracked source in the one format of .clang-format, before anything
# is built: a difference fails the run and names the file and line.
step "format"
git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format-14 --dry-run --Werror

step "build"
cmake -S . -B build -G Ninja "${release[@]}" >/dev/null
cmake --build build -j "$jobs"

# The sanitizer and fuzz builds compile one after the other at the lowest
# priority while the tests before them run: those tests mostly wait on
# sockets, timers and other processes, and get a CPU at once whenever they
# want one. They compile with clang 14, which the fuzz targets need anyway:
# it instruments the coroutine-heavy sources in about two thirds of gcc's
# time, and on two CPUs the builds are most of the run. The program and the
# normal build's tests stay with gcc. Each build's output goes to
# build-logs/NAME.log and its exit status to build-logs/NAME.status.
mkdir -p build-logs
rm -f build-logs/*.status
later_build() {  # NAME DIR TARGET [cmake arguments...]
  local name=$1 dir=$2 target=$3
  shift 3
  local rc=0
  {
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null &&
      nice -n 19 cmake --build "$dir" -j "$jobs" --target "$target"
  } >"build-logs/$name.log" 2>&1 || rc=$?
  echo "$rc" >"build-logs/$name.status"
  return "$rc"
}
# Job control for this one job: it gets a process group of its own, so that
# a run that stops early stops these builds too.
set -m
(
  export CC=clang-14 CXX=clang++-14
  later_build asan build-asan unit-tests "${checking[@]}" -DTARVO_SANITIZE=address &&
    later_build tsan build-tsan tsan-tests "${checking[@]}" -DTARVO_SANITIZE=thread &&
    later_build fuzz build-fuzz fuzzers "${fuzzing[@]}" -DTARVO_FUZZ=ON
) &
later_pid=$!
set +m
trap 'kill -- -"$later_pid" 2>/dev/null || true' EXIT

# Waits for the build NAME; on a failure shows the end of its output and stops.
await_build() {
  local name=$1
  while [ ! -e "build-logs/$name.status" ]; do
    if ! kill -0 "$later_pid" 2>/dev/null && [ ! -e "build-logs/$name.status" ]; then
      echo "build $name did not run (an earlier build failed)"
      exit 1
    fi
    sleep 1
  done
  if [ "$(cat "build-logs/$name.status")" != 0 ]; then
    tail -n 80 "build-logs/$name.log"
    echo "build $name FAILED (build-logs/$name.log)"
    exit 1
  fi
}

step "tests"
ctest --test-dir build -j "$jobs" --output-on-failure --no-tests=error

step "tests under ASan+UBSan"
await_build asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j "$jobs" --output-on-failure --no-tests=error -LE 'peer'

step "async layer and servers under TSan"
await_build tsan
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan -j "$jobs" --output-on-failure --no-tests=ignore -LE 'peer'

step "fuzz targets, ${fuzz_seconds} s each"
await_build fuzz
mapfile -t targets < <(find build-fuzz/fuzz -maxdepth 1 -type f -executable 2>/dev/null | sort)
if [ ${#targets[@]} -gt 0 ]; then
  mkdir -p build-fuzz/logs
  printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} sh -c '
    t="{}"; n=$(basename "$t"); corpus=build-fuzz/corpus/$n; mkdir -p "$corpus"
    seeds=fuzz/seeds/$n; [ -d "$seeds" ] || seeds=""
    if "$t" -max_total_time='"$fuzz_seconds"' -rss_limit_mb=2048 -print_final_stats=0 "$corpus" $seeds >build-fuzz/logs/$n.log 2>&1; then
      echo "fuzz $n: ok"
    else
      echo "fuzz $n: FAILED"; tail -n 60 build-fuzz/logs/$n.log; exit 255
    fi'
fi

step "all passed"
