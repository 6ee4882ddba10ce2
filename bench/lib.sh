# The pieces that the whole-command benchmarks share, sourced by md5_throughput.sh, tree.sh and
# reader.sh after they set `bench_name` (for messages) and `build`: the build's helpers, a
# failure that ends the script, timing one command, and the median of the times.

die() {
    echo "$bench_name: $*" >&2
    exit 1
}

# bench_tools TARGET...: builds hashvet, the timer and any TARGET, and sets `hashvet`,
# `measure` and `drop_pages` to the absolute paths of the built programs.
bench_tools() {
    [[ -f $build/CMakeCache.txt ]] || die "$build is not a configured build folder"
    cmake --build "$build" --target hashvet bench_measure bench_drop_pages "$@" >/dev/null
    hashvet=$(cd "$build/bin" && pwd)/hashvet
    measure=$(cd "$build/bench" && pwd)/measure
    drop_pages=$(cd "$build/bench" && pwd)/drop_pages
}

# run NAME COMMAND...: runs the command under measure, appends its seconds to times.NAME and
# its peak RSS in KiB to rss.NAME, in the current folder.
run() {
    local name=$1
    shift
    "$measure" result "$@" || die "failed: $*"
    read -r seconds rss <result
    echo "$seconds" >>"times.$name"
    echo "$rss" >>"rss.$name"
}

# The median of the numbers in FILE, one a line.
median() { sort -g "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
