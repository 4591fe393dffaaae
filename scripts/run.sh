#!/usr/bin/env bash
# Builds the host backend (Release, this machine's instruction set) and runs varnhold with the given
# arguments; without arguments it runs the default "smoke" selection.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh
scripts/deps.sh
cmake -S . -B build/host -DCMAKE_BUILD_TYPE=Release -DVARNHOLD_BACKEND=host >/dev/null
cmake --build build/host -j"$(parallel_jobs 1024)" --target varnhold
exec build/host/varnhold "$@"
