#!/usr/bin/env bash
# Times ipcview's shared-memory listing of 10,000 segments, in columns and as JSON, against
# `cat /proc/sysvipc/shm`, the kernel's own rendering of the same table, in a private IPC
# namespace (needs root). The goals: the columns at most 3 times the time of cat, the JSON
# document about as fast as the columns.
#
# Usage: bench/ipcview_listing.sh [BUILD_DIR]   (default: build)
# Environment: SEGMENTS (default 10000), RUNS (default 31).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
ipcview=$build/bin/ipcview
segments=${SEGMENTS:-10000}
runs=${RUNS:-31}

if [[ ! -x $ipcview ]]; then
    echo "ipcview_listing.sh: no $ipcview; build the project first" >&2
    exit 1
fi

# Everything below runs again inside a fresh IPC namespace, whose segments vanish with it.
if [[ ${IPCVIEW_BENCH_NAMESPACE:-} != private ]]; then
    exec env IPCVIEW_BENCH_NAMESPACE=private unshare --ipc "$0" "$build"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
c++ -std=c++20 -O2 -Wall -Wextra -o "$work/ipcview_listing" "$here/ipcview_listing.cpp"

# The default allows 4096 segments; this namespace may hold more.
echo $((segments + 100)) >/proc/sys/kernel/shmmni
"$work/ipcview_listing" "$ipcview" "$segments" "$runs"
