# Sourced by the build and test scripts: how many jobs of one kind this machine holds at once.

# The memory this process may still take, in MiB: what the system has available, within the limits of
# its control group and of every group above it (cgroup v1 memory.limit_in_bytes, v2 memory.max, each
# less what its group uses), whichever is least.
available_mib() {
    local avail v1 v2 pair mount limit usage group folder l u room
    avail=$(awk '/^MemAvailable:/ {print int($2 / 1024)}' /proc/meminfo 2>/dev/null || true)
    avail=${avail:-1024}
    v1=$(awk -F: '$2 ~ /(^|,)memory(,|$)/ {print $3}' /proc/self/cgroup 2>/dev/null || true)
    v2=$(awk -F: '$2 == "" {print $3}' /proc/self/cgroup 2>/dev/null || true)
    for pair in "/sys/fs/cgroup/memory:memory.limit_in_bytes:memory.usage_in_bytes:$v1" \
        "/sys/fs/cgroup:memory.max:memory.current:$v2" "/sys/fs/cgroup/unified:memory.max:memory.current:$v2"; do
        IFS=: read -r mount limit usage group <<<"$pair"
        [ -n "$group" ] || continue
        while :; do
            folder=$mount${group%/}
            l=$(cat "$folder/$limit" 2>/dev/null || true)
            u=$(cat "$folder/$usage" 2>/dev/null || true)
            if [[ "$l" =~ ^[0-9]+$ && "$u" =~ ^[0-9]+$ ]]; then
                room=$(((l - u) / 1048576))
                ((room < avail)) && avail=$room
            fi
            [ "$group" = / ] && break
            group=${group%/*}
            group=${group:-/}
        done
    done
    echo "$avail"
}

# parallel_jobs MIB: the usable cores (nproc follows the affinity mask), at most as many jobs as the
# available memory holds at MIB each (what one job takes at its peak), at least 1.
parallel_jobs() {
    local cores by_memory
    cores=$(nproc)
    by_memory=$(($(available_mib) / $1))
    ((by_memory < cores)) && cores=$by_memory
    echo $((cores > 0 ? cores : 1))
}
