#!/usr/bin/env bash
# Whole-command MD5 throughput: hashvet beside `openssl dgst -md5`, run alternately on the
# same data, with medians and ratios; the peak resident set of hashvet on a large and on a
# small file; and a check that both commands print the same digests.
#
#   bench/md5_throughput.sh [BUILD_DIR]     (default: build; RUNS=N for N runs each, >= 5)
#
# The data, a 1 GiB file of random bytes (read once, so that it sits in the page cache) and
# 10,000 files of 1 KiB, is made once in a temporary folder and removed at the end. It needs
# a configured build with the benchmarks (MARL_BENCH, on by default), about 1.1 GiB free in
# the temporary folder and as much free memory, and openssl.
set -euo pipefail

build=${1:-build}
runs=${RUNS:-7}
big_size=$((1 << 30))
small_count=10000
small_size=1024
rss_allowance_kib=256

die() {
    echo "md5_throughput: $*" >&2
    exit 1
}
((runs >= 5)) || die "RUNS must be at least 5"
command -v openssl >/dev/null || die "openssl is not installed"
[[ -f $build/CMakeCache.txt ]] || die "$build is not a configured build folder"
cmake --build "$build" --target hashvet bench_measure >/dev/null
hashvet=$(cd "$build/bin" && pwd)/hashvet
measure=$(cd "$build/bench" && pwd)/measure

work=$(mktemp -d "${TMPDIR:-/tmp}/md5_throughput.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

echo "making the data in $work"
head -c "$big_size" /dev/urandom >big
cat big >/dev/null
mkdir small
head -c $((small_count * small_size)) /dev/urandom | split -b "$small_size" -a 5 -d - small/f
small_files=(small/f*)
((${#small_files[@]} == small_count)) || die "made ${#small_files[@]} small files"

# run NAME OUTPUT COMMAND...: runs the command under measure, appends its seconds to
# times.NAME and its peak RSS in KiB to rss.NAME, and leaves its standard output in OUTPUT.
run() {
    local name=$1 output=$2
    shift 2
    "$measure" result "$@" >"$output" || die "failed: $*"
    read -r seconds rss <result
    echo "$seconds" >>"times.$name"
    echo "$rss" >>"rss.$name"
}

# The median of the numbers in FILE, one a line.
median() { sort -g "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Alternate, and swap which goes first on every other run, so that drift in the machine's
# speed falls on both alike.
for ((k = 1; k <= runs; ++k)); do
    if ((k % 2)); then
        run hashvet_big out.hashvet_big "$hashvet" big
        run openssl_big out.openssl_big openssl dgst -md5 big
        run hashvet_small out.hashvet_small "$hashvet" "${small_files[@]}"
        run openssl_small out.openssl_small openssl dgst -md5 "${small_files[@]}"
    else
        run openssl_big out.openssl_big openssl dgst -md5 big
        run hashvet_big out.hashvet_big "$hashvet" big
        run openssl_small out.openssl_small openssl dgst -md5 "${small_files[@]}"
        run hashvet_small out.hashvet_small "$hashvet" "${small_files[@]}"
    fi
    # The resident set varies by some tens of KiB from run to run; medians are compared.
    run hashvet_one out.hashvet_one "$hashvet" "${small_files[0]}"
done

# hashvet writes "DIGEST  NAME", openssl "MD5(NAME)= DIGEST".
for set in big small; do
    awk '{ print $1 }' "out.hashvet_$set" >"digests.hashvet_$set"
    awk '{ print $NF }' "out.openssl_$set" >"digests.openssl_$set"
    ours=digests.hashvet_$set theirs=digests.openssl_$set
    if [[ ! -s $ours ]] || ! cmp -s "$ours" "$theirs"; then
        die "the digests of the $set data differ between hashvet and openssl"
    fi
done

hb=$(median times.hashvet_big) ob=$(median times.openssl_big)
hs=$(median times.hashvet_small) os=$(median times.openssl_small)
rss_big=$(median rss.hashvet_big) rss_one=$(median rss.hashvet_one)
awk -v hb="$hb" -v ob="$ob" -v hs="$hs" -v os="$os" -v runs="$runs" -v size="$big_size" \
    -v count="$small_count" -v rss_big="$rss_big" -v rss_one="$rss_one" \
    -v allowance="$rss_allowance_kib" '
function verdict(ok) { return ok ? "met" : "NOT met" }
BEGIN {
    printf "medians of %d alternating runs each (MB = 10^6 bytes)\n", runs
    printf "1 GiB file:      hashvet %.3f s  %7.1f MB/s   openssl %.3f s  %7.1f MB/s   ratio %.3f\n",
        hb, size / hb / 1e6, ob, size / ob / 1e6, ob / hb
    printf "%d x 1 KiB:   hashvet %.3f s                  openssl %.3f s                  ratio %.3f\n",
        count, hs, os, os / hs
    printf "peak RSS of hashvet (medians): %d KiB on the 1 GiB file, %d KiB on one 1 KiB file, difference %d KiB\n",
        rss_big, rss_one, rss_big - rss_one
    printf "goals: large file at least openssl %s (aim 1.10: %s); small files %s; memory within %d KiB %s\n",
        verdict(ob / hb >= 1), verdict(ob / hb >= 1.10), verdict(os / hs >= 1), allowance,
        verdict(rss_big - rss_one <= allowance)
    print "digests: hashvet and openssl agree on all files"
}'
