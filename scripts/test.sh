#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   build/asan:  the whole suite under AddressSanitizer and UBSan
#   build/plain: the whole suite again with real pools (no sanitizers: the
#                sanitizer builds send every pool request to the heap), and
#                the benchmarks, built so they keep compiling (not run); the
#                corpus replays run once, in build/asan
#   build/tsan:  ThreadSanitizer over the test programs labelled threads,
#                without the cases labelled notsan (only those programs and
#                the library are compiled; no corpus replays)
# The two sanitizer builds keep line tables only (-g1): enough for the
# sanitizers' reports, and it keeps the many test programs small to link and
# store.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

install_missing
jobs=$(nproc)

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPN_SANITIZE=ON -DPN_BENCH=OFF -DPN_TEST_FILTER= \
      -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" >/dev/null
cmake --build build/asan -j "$jobs"

cmake -S . -B build/plain -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPN_SANITIZE=OFF -DPN_FUZZ_REPLAY=OFF -DPN_TEST_FILTER= >/dev/null
cmake --build build/plain -j "$jobs"

cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPN_TSAN=ON -DPN_BENCH=OFF -DPN_TEST_FILTER= \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" >/dev/null
cmake --build build/tsan -j "$jobs"

export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
(cd build/asan && ctest -j "$jobs" --output-on-failure) || status=1
(cd build/plain && ctest -j "$jobs" --output-on-failure) || status=1
# A race, a lock-order inversion or a thread leak fails the test that shows
# it (the options and suppressions are set by tests/CMakeLists.txt).
(cd build/tsan && ctest -j "$jobs" --output-on-failure -LE notsan) || status=1
exit $status
