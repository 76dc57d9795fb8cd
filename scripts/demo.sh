#!/usr/bin/env bash
# One simulated backup of a stand-in Oracle database, start to end. Run as
# root on a fresh Debian 12 machine: installs the Debian packages that are
# missing, builds only the plug-in, the stand-in engine and the demo driver
# (build/demo, no sanitizers), then the driver makes a throw-away test bed
# (stand-in rman, sqlplus and srvctl in a private Oracle home), starts the
# stand-in agent and runs the plug-in against it: ORCL is backed up over two
# RMAN channels, several pieces each, one stand-in engine run per piece and
# one more for the final view. It prints the progress the agent receives,
# the job's final summary, the plug-in's exit code and its log file.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

install_missing
jobs=$(nproc)

cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPN_SANITIZE=OFF -DPN_BENCH=OFF \
      -DPN_FUZZ_REPLAY=OFF -DPN_TEST_FILTER=NONE >/dev/null
cmake --build build/demo -j "$jobs" --target pnoracle pn_engine_peer pn_demo_backup >/dev/null

exec build/demo/tests/pn_demo_backup build/demo/plugins/rman2/pnoracle build/demo/tests/pn_engine_peer \
     build/demo/logs
