#!/usr/bin/env bash
# Builds the host backend (Release, this machine's instruction set) and runs varnhold with the given
# arguments; without arguments it runs the default "smoke" selection.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build/host -DCMAKE_BUILD_TYPE=Release -DVARNHOLD_BACKEND=host >/dev/null
cmake --build build/host -j"$(nproc)" --target varnhold
exec build/host/varnhold "$@"
