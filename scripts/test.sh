#!/usr/bin/env bash
# Builds the host backend with its tests (Release) and runs the whole test suite. Each test process runs
# its launches on at most 4 workers (VARNHOLD_WORKERS, unless it is set), so that what one process takes
# does not grow with the machine; the suite runs as many processes at once as the cores and the available
# memory hold (scripts/jobs.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh
scripts/deps.sh
export VARNHOLD_WORKERS=${VARNHOLD_WORKERS:-4}
cmake -S . -B build/host -DCMAKE_BUILD_TYPE=Release -DVARNHOLD_BACKEND=host ${VARNHOLD_CMAKE_ARGS:-} >/dev/null
cmake --build build/host -j"$(parallel_jobs 1024)"
ctest --test-dir build/host --output-on-failure -j"$(parallel_jobs 1024)"
