#!/usr/bin/env bash
# Builds the host backend with its tests (Release) and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build/host -DCMAKE_BUILD_TYPE=Release -DVARNHOLD_BACKEND=host ${VARNHOLD_CMAKE_ARGS:-} >/dev/null
cmake --build build/host -j"$(nproc)"
ctest --test-dir build/host --output-on-failure -j"$(nproc)"
