#!/usr/bin/env bash
# Fuzzes one target for real with clang's libFuzzer, ASan and UBSan (the
# library instrumented for coverage as well as the target):
#   scripts/fuzz.sh TARGET SECONDS      (TARGET as in fuzz/TARGET_fuzz.cpp)
# New inputs go to build/fuzz/corpus/TARGET; the committed seeds are read
# but never written. A finding stops the run and leaves a crash-* file.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

target=${1:?usage: scripts/fuzz.sh TARGET SECONDS}
seconds=${2:?usage: scripts/fuzz.sh TARGET SECONDS}
[ -f "fuzz/${target}_fuzz.cpp" ] || { echo "no fuzz target fuzz/${target}_fuzz.cpp" >&2; exit 2; }

PN_PACKAGES+=(clang)
install_missing

# Several targets may be fuzzed at once: one of them configures and builds
# at a time.
mkdir -p build
(
  flock 9
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DPN_FUZZ=ON -DPN_SANITIZE=ON -DPN_WERROR=OFF \
        -DBUILD_TESTING=OFF -DPN_BENCH=OFF >/dev/null
  cmake --build build/fuzz -j "$(nproc)" --target "${target}_fuzz"
) 9>build/fuzz.lock

mkdir -p "build/fuzz/corpus/${target}"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd build/fuzz
exec "./fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
     "corpus/${target}" "../../fuzz/corpus/${target}"
