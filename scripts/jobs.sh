# Sourced by the build and test scripts: how many jobs of one kind this machine holds at once.

# The memory this process may still take, in MiB: what the system has available, within the control
# group's limit (cgroup v2, then v1), whichever is less.
available_mib() {
    local avail limit usage
    avail=$(awk '/^MemAvailable:/ {print int($2 / 1024)}' /proc/meminfo 2>/dev/null || true)
    avail=${avail:-1024}
    for pair in "/sys/fs/cgroup/memory.max /sys/fs/cgroup/memory.current" \
        "/sys/fs/cgroup/memory/memory.limit_in_bytes /sys/fs/cgroup/memory/memory.usage_in_bytes"; do
        set -- $pair
        limit=$(cat "$1" 2>/dev/null || true)
        usage=$(cat "$2" 2>/dev/null || true)
        if [[ "$limit" =~ ^[0-9]+$ && "$usage" =~ ^[0-9]+$ ]]; then
            local room=$(((limit - usage) / 1048576))
            ((room < avail)) && avail=$room
            break
        fi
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
