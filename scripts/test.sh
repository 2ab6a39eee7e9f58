#!/usr/bin/env bash
# The whole test run: the normal build and every test, the unit tests again
# under ASan+UBSan, the async layer and the servers under TSan, and every
# fuzz target for a fixed time.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
fuzz_seconds=${TARVO_FUZZ_SECONDS:-30}

step() { printf '\n==== %s\n' "$*"; }

# Debug information and optimisation are what make the coroutine-heavy
# translation units slow to compile: the normal build carries no debug
# information, the sanitizer builds only line tables (enough for their
# reports) and no optimisation (two fifths less compile time; their tests
# wait on sockets and timers more than they compute). The fuzz targets keep
# -O1: their worth is executions per second.
release=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG")
checking=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1")
fuzzing=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1")

step "build"
cmake -S . -B build -G Ninja "${release[@]}" >/dev/null
cmake --build build -j "$jobs"

step "tests"
ctest --test-dir build -j "$jobs" --output-on-failure --no-tests=error

step "tests under ASan+UBSan"
cmake -S . -B build-asan -G Ninja "${checking[@]}" -DTARVO_SANITIZE=address >/dev/null
cmake --build build-asan -j "$jobs" --target unit-tests
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j "$jobs" --output-on-failure --no-tests=error -LE 'peer'

step "async layer and servers under TSan"
cmake -S . -B build-tsan -G Ninja "${checking[@]}" -DTARVO_SANITIZE=thread >/dev/null
cmake --build build-tsan -j "$jobs" --target tsan-tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan -j "$jobs" --output-on-failure --no-tests=ignore -LE 'peer'

step "fuzz targets, ${fuzz_seconds} s each"
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja "${fuzzing[@]}" -DTARVO_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzzers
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
