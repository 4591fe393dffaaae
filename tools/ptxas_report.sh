#!/usr/bin/env bash
# Compiler launcher of the cuda build (VARNHOLD_RESOURCE_REPORT): runs the compile command and keeps what
# ptxas reports about the object's kernels (-Xptxas -v) in <object>.ptxas.txt, for tools/resource_table.py.
# Every other line of the compiler's error output passes through.
set -uo pipefail
object=""
previous=""
for arg in "$@"; do
    [ "$previous" = "-o" ] && object=$arg
    previous=$arg
done
log=$(mktemp)
"$@" 2>"$log"
status=$?
report='^ptxas info|^ +[0-9]+ bytes stack frame'
[ -n "$object" ] && grep -E "$report" "$log" >"$object.ptxas.txt"
grep -vE "$report" "$log" >&2
rm -f "$log"
exit $status
