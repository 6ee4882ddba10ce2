#!/usr/bin/env bash
# Whole-command MD5 throughput: hashvet beside openssl, each pair run alternately on the same
# cached data, with medians and ratios against the goals; the peak resident set of hashvet;
# and a check that hashvet and openssl print the same digests.
#
#   bench/md5_throughput.sh [BUILD_DIR]     (default: build; RUNS=N for N runs each, >= 5)
#   PROGRESS=1 script -qc 'bench/md5_throughput.sh' /dev/null
#                                           every hashvet run with --progress, standard error
#                                           a terminal, so that the line is drawn
#
# The pairs:
#   many    256 files of 4 MiB on all CPUs       hashvet FILES   / xargs -P CPUS openssl dgst -md5
#   one     the same files on CPU 0 alone        taskset -c 0 hashvet / taskset -c 0 openssl
#   small   10,000 files of 1 KiB on all CPUs    hashvet FILES   / xargs -P CPUS openssl dgst -md5
#   check   verifying the 256 files' list        hashvet -c LIST / xargs -P CPUS openssl dgst -md5
#   big     one 1 GiB file                       hashvet FILE    / openssl dgst -md5 FILE
# The xargs peer hands each of CPUS openssl processes an equal share of the names. Peak RSS
# is taken on the 256 files, on 100,000 files of 1 KiB and, against the run over one 1 KiB
# file, on the 1 GiB file.
#
# The data (1 GiB and 256 files of 4 MiB of random bytes, and 110,000 small files) is made
# once in a temporary folder, read once so that it sits in the page cache, and removed at
# the end. It needs a configured build with the benchmarks (MARL_BENCH, on wherever
# scripts/install-deps --tests has run), about 2.3 GiB free in the temporary folder and as
# much free memory, and openssl. The timings are wall-clock: use a quiet machine, or report
# the load beside them.
set -euo pipefail

build=${1:-build}
runs=${RUNS:-7}
big_size=$((1 << 30))
many_count=256
many_size=$((4 << 20))
small_count=10000
small_size=1024
crowd_count=100000
rss_allowance_kib=256
cpus=$(nproc)

bench_name=md5_throughput
source "$(dirname "$0")/lib.sh"
((runs >= 5)) || die "RUNS must be at least 5"
command -v openssl >/dev/null || die "openssl is not installed"
bench_tools
measured=("$hashvet")
[[ ${PROGRESS:-0} != 0 ]] && measured+=(--progress)

work=$(mktemp -d "${TMPDIR:-/tmp}/md5_throughput.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# make_files FOLDER COUNT SIZE: COUNT files of SIZE random bytes, named f00000 onwards.
make_files() {
    mkdir "$1"
    head -c $(($2 * $3)) /dev/urandom | split -b "$3" -a 5 -d - "$1/f"
    local made=("$1"/f*)
    ((${#made[@]} == $2)) || die "made ${#made[@]} files in $1"
}

echo "making the data in $work"
head -c "$big_size" /dev/urandom >big
make_files many "$many_count" "$many_size"
make_files small "$small_count" "$small_size"
make_files crowd "$crowd_count" "$small_size"
cat big many/* small/* >/dev/null
many_files=(many/f*)
small_files=(small/f*)
printf '%s\n' "${many_files[@]}" >names.many
printf '%s\n' "${small_files[@]}" >names.small
"$hashvet" "${many_files[@]}" >list.many

# The xargs peer over the names in FILE, an equal share for each CPU.
xargs_peer() {
    local count
    count=$(wc -l <"$1")
    echo xargs -a "$1" -d '\n' -n $(((count + cpus - 1) / cpus)) -P "$cpus" openssl dgst -md5
}
read -ra xargs_many <<<"$(xargs_peer names.many)"
read -ra xargs_small <<<"$(xargs_peer names.small)"

# timed NAME COMMAND...: run, with the command's standard output left in out.NAME.
timed() { run "$@" >"out.$1"; }

# pair RUN_NUMBER NAME_A COMMAND_A... -- NAME_B COMMAND_B...: runs both, and swaps which goes
# first on every other run, so that drift in the machine's speed falls on both alike.
pair() {
    local k=$1 a=() b=()
    shift
    while [[ $1 != -- ]]; do a+=("$1") && shift; done
    shift
    b=("$@")
    if ((k % 2)); then
        timed "${a[@]}" && timed "${b[@]}"
    else
        timed "${b[@]}" && timed "${a[@]}"
    fi
}

for ((k = 1; k <= runs; ++k)); do
    pair "$k" hashvet_many "${measured[@]}" "${many_files[@]}" -- openssl_many "${xargs_many[@]}"
    pair "$k" hashvet_one taskset -c 0 "${measured[@]}" "${many_files[@]}" -- \
        openssl_one taskset -c 0 openssl dgst -md5 "${many_files[@]}"
    pair "$k" hashvet_small "${measured[@]}" "${small_files[@]}" -- openssl_small "${xargs_small[@]}"
    pair "$k" hashvet_check "${measured[@]}" -c list.many -- openssl_check "${xargs_many[@]}"
    pair "$k" hashvet_big "${measured[@]}" big -- openssl_big openssl dgst -md5 big
    # The resident set varies by some tens of KiB from run to run; medians are compared.
    timed hashvet_tiny "${measured[@]}" "${small_files[0]}"
    (cd crowd && timed hashvet_crowd "${measured[@]}" f*)
done
mv crowd/times.hashvet_crowd crowd/rss.hashvet_crowd .

# hashvet writes "DIGEST  NAME", openssl "MD5(NAME)= DIGEST"; the runs of openssl on one CPU
# and on the big file print in order, and one more run does so for the small files.
openssl dgst -md5 "${small_files[@]}" >out.openssl_small_in_order
for set in many:one big:big small:small_in_order; do
    ours=${set%:*} theirs=${set#*:}
    awk '{ print $1 }' "out.hashvet_$ours" >"digests.hashvet_$ours"
    awk '{ print $NF }' "out.openssl_$theirs" >"digests.openssl_$theirs"
    if [[ ! -s digests.hashvet_$ours ]] || ! cmp -s "digests.hashvet_$ours" "digests.openssl_$theirs"; then
        die "the digests of the $ours data differ between hashvet and openssl"
    fi
done
cmp -s out.hashvet_many out.hashvet_one || die "hashvet printed otherwise on one CPU"
grep -qv ': OK$' out.hashvet_check && die "hashvet -c did not find every file OK"

report() { echo "$1 $(median "times.hashvet_$1") $(median "times.openssl_$1") $2"; }
{
    report many 3
    report one 4
    report small 2
    report check 3
    report big 1.05
    echo "rss $(median rss.hashvet_many) $(median rss.hashvet_crowd) $(median rss.hashvet_big) $(median rss.hashvet_tiny)"
} | awk -v runs="$runs" -v cpus="$cpus" -v size="$big_size" -v allowance="$rss_allowance_kib" \
    -v load="$(cut -d' ' -f1-3 /proc/loadavg)" '
function verdict(ok) { return ok ? "met" : "NOT met" }
BEGIN {
    label["many"] = "256 x 4 MiB, all CPUs (xargs peer)"
    label["one"] = "256 x 4 MiB, CPU 0 alone        "
    label["small"] = "10,000 x 1 KiB (xargs peer)     "
    label["check"] = "check 256 x 4 MiB (xargs peer)  "
    label["big"] = "one 1 GiB file                  "
    printf "medians of %d alternating runs each, %d CPUs, load average before the summary %s\n",
        runs, cpus, load
}
$1 == "rss" {
    printf "peak RSS of hashvet (medians): %d KiB on the 256 files, %d KiB on 100,000 small files; goal 32 MiB %s\n",
        $2, $3, verdict($2 <= 32768 && $3 <= 32768)
    printf "peak RSS of hashvet (medians): %d KiB on the 1 GiB file, %d KiB on one 1 KiB file, difference %d KiB; within %d KiB %s\n",
        $4, $5, $4 - $5, allowance, verdict($4 - $5 <= allowance)
    next
}
{
    extra = $1 == "big" ? sprintf("  %7.1f MB/s", size / $2 / 1e6) : ""
    printf "%s  hashvet %.3f s  openssl %.3f s  ratio %6.2f  goal %.2f %s%s\n",
        label[$1], $2, $3, $3 / $2, $4, verdict($3 / $2 >= $4), extra
}
END { print "digests: hashvet and openssl agree on all files" }'
