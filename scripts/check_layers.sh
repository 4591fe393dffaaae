#!/usr/bin/env bash
# Fails when a source file includes a project header from a layer above its own, or from a sibling on its
# own line of layers.txt (the list CMakeLists.txt builds its libraries from), or when a folder holding
# sources is not known here. Tests (tests/<folder>, tests/gpu/host is gpu) may include their folder, every
# layer below the programs and tests/support, which stands below the programs too; bench and fuzz are
# programs over every layer; tools include nothing of the project.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A line_of=()
lines=0
while read -r line; do
    [[ -z "$line" || "$line" == \#* ]] && continue
    for folder in $line; do line_of[$folder]=$lines; done
    lines=$((lines + 1))
done <layers.txt
top=$((lines - 1))

# allowed WHO TARGET: whether a file of layer WHO may include TARGET/...
allowed() {
    local who=$1 target=$2
    case "$who" in
        program) [[ -n "${line_of[$target]:-}" || "$target" == support ]] ;;
        support) [[ "$target" == support ]] || [[ -n "${line_of[$target]:-}" && ${line_of[$target]} -lt $top ]] ;;
        none) false ;;
        test:*)
            # A test may set up what it checks with any layer below the programs (a family's kernels held
            # against the catalogue, the frame run on the host runtime), but a program only in its own tests.
            local sub=${who#test:}
            [[ "$target" == support || "$target" == "$sub" ]] ||
                [[ -n "${line_of[$target]:-}" && ${line_of[$target]} -lt $top ]]
            ;;
        *)
            [[ "$target" == "$who" ]] && return 0
            [[ -n "${line_of[$target]:-}" && ${line_of[$target]} -lt ${line_of[$who]} ]]
            ;;
    esac
}

# The layer of a source file, or nothing for a folder this check does not know.
layer_of() {
    local path=$1 first rest
    first=${path%%/*}
    rest=${path#*/}
    case "$first" in
        bench | fuzz) echo program ;;
        tools) echo none ;;
        tests)
            local sub=${rest%%/*}
            if [[ "$sub" == support ]]; then
                echo support
            elif [[ -n "${line_of[$sub]:-}" ]]; then
                echo "test:$sub"
            fi
            ;;
        *) [[ -n "${line_of[$first]:-}" ]] && echo "$first" ;;
    esac
    return 0
}

status=0
while IFS= read -r file; do
    layer=$(layer_of "$file")
    if [[ -z "$layer" ]]; then
        echo "layering: $file is in a folder layers.txt does not name" >&2
        status=1
        continue
    fi
    while IFS= read -r target; do
        if ! allowed "$layer" "$target"; then
            echo "layering: $file includes $target/ (not below the $layer layer)" >&2
            status=1
        fi
    done < <(sed -nE 's/^#include "([^/"]+)\/.*/\1/p' "$file")
done < <(git ls-files '*.h' '*.cpp' '*.cu' '*.cuh' | grep -v '/$')
exit $status
