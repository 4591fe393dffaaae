#!/usr/bin/env bash
# Fails when a source file includes a project header from a layer above its own. The layers, lowest
# first: gpu < positions (the chess core) < encodings, kernels (the frame) < the families < app.
# A family includes its own folder and the layers below, never another family; the laboratories in
# microbench time the families' counters and may include nsym and oldperft.
set -euo pipefail
cd "$(dirname "$0")/.."

families="nsym oldperft microbench"
allowed() {
    case "$1" in
        gpu) echo "gpu" ;;
        positions) echo "gpu positions" ;;
        encodings | kernels) echo "gpu positions encodings kernels" ;;
        app) echo "gpu positions encodings kernels $families app" ;;
        microbench) echo "gpu positions encodings kernels nsym oldperft microbench" ;;
        *) echo "gpu positions encodings kernels $1" ;;
    esac
}

status=0
for layer in gpu positions encodings kernels $families app; do
    [ -d "$layer" ] || continue
    ok=" $(allowed "$layer") "
    while IFS= read -r hit; do
        file=${hit%%:*}
        target=$(sed -E 's/.*#include "([^/"]+)\/.*/\1/' <<<"$hit")
        if [[ "$ok" != *" $target "* ]]; then
            echo "layering: $file includes $target/ (a $layer file may include: $(allowed "$layer"))" >&2
            status=1
        fi
    done < <(grep -rHE '^#include "[^/"]+/' "$layer" --include='*.h' --include='*.cpp' --include='*.cu' --include='*.cuh' || true)
done
exit $status
