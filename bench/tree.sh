#!/usr/bin/env bash
# hashvet over a real tree, warm and cold, against the parallel openssl peer and the bare
# parallel read of the same files; each set of commands run alternately, with medians, ratios
# against the goals and the peak resident set of hashvet.
#
#   bench/tree.sh [BUILD_DIR [FOLDER...]]   (default: build, and /usr/lib /usr/share /usr/include)
#   RUNS=N warm runs of each command (default 5), COLD_RUNS=N cold ones (default 3)
#
# The commands, all fed the same NUL-separated list of the tree's regular files:
#   files0   hashvet --files0-from=- < LIST              one process
#   xargs    xargs -0 hashvet < LIST                     what a user types after find -print0
#   check    hashvet -c --status TREE_LIST               verifying the tree's checksum list
#   peer     xargs -0 -P CPUS -n 500 openssl dgst -md5   the parallel peer
#   bare     xargs -0 -P CPUS -n 500 cat > /dev/null      the same files read and thrown away
# A cold run first drops the cached pages of every listed file (posix_fadvise, file by file),
# so its reads come from the disk, while the rest of the system keeps its cache.
#
# The goals: warm, files0 and check at least 3 times the peer, xargs at least 2 times; cold,
# files0 at least as fast as the peer and within 1.1 times the bare read; peak RSS at most
# 32 MiB. It needs a configured build with the benchmarks (MARL_BENCH, on wherever
# scripts/install-deps --tests has run) and openssl, and the right to drop the pages of the tree's files (root, for the system's).
set -euo pipefail

build=${1:-build}
shift || true
folders=("$@")
((${#folders[@]})) || folders=(/usr/lib /usr/share /usr/include)
runs=${RUNS:-5}
cold_runs=${COLD_RUNS:-3}
cpus=$(nproc)

bench_name=tree
source "$(dirname "$0")/lib.sh"
((runs >= 3 && cold_runs >= 1)) || die "RUNS must be at least 3 and COLD_RUNS at least 1"
command -v openssl >/dev/null || die "openssl is not installed"
bench_tools

work=$(mktemp -d "${TMPDIR:-/tmp}/tree.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

echo "listing the regular files under ${folders[*]}"
find "${folders[@]}" -type f -print0 >names
# What the tree is made of: files, bytes, the largest, and the share under 4 KiB.
xargs -0 stat -c %s <names | sort -n | awk '
    { size[NR] = $1; total += $1; if ($1 < 4096) ++small }
    END {
        printf "the tree: %d files, %.2f GiB, median %d B, largest %.1f MiB, %.0f%% under 4 KiB\n",
            NR, total / 2^30, size[int((NR + 1) / 2)], size[NR] / 2^20, 100 * small / NR
    }'
"$hashvet" --files0-from=- <names >list || die "hashvet could not read every file of the tree"

# shell NAME COMMAND: run, with a shell command. The shell execs the last program of a
# command, so the RSS of a hashvet command is hashvet's own.
shell() { run "$1" bash -c "$2"; }

declare -A command=(
    [files0]="exec '$hashvet' --files0-from=- <names >out.files0"
    [xargs]="exec xargs -0 '$hashvet' <names >out.xargs"
    [check]="exec '$hashvet' -c --status list"
    [peer]="exec xargs -0 -P $cpus -n 500 openssl dgst -md5 <names >/dev/null"
    [bare]="exec xargs -0 -P $cpus -n 500 cat <names >/dev/null"
)

# round TAG K NAME...: one run of each named command, in an order that turns by one place
# every round, so that drift in the machine's speed falls on all alike; a cold round drops
# the tree's pages before each run.
round() {
    local tag=$1 k=$2
    shift 2
    local names=("$@") n=$#
    for ((i = 0; i < n; ++i)); do
        local name=${names[(i + k) % n]}
        [[ $tag == cold ]] && "$drop_pages" <names >/dev/null
        shell "$tag.$name" "${command[$name]}"
    done
}

# Once to warm the cache and the disk's own, not counted.
"$measure" result bash -c "${command[bare]}"
echo "warm: $runs rounds"
for ((k = 0; k < runs; ++k)); do round warm "$k" files0 xargs check peer bare; done
echo "cold: $cold_runs rounds"
for ((k = 0; k < cold_runs; ++k)); do round cold "$k" files0 check peer bare; done

cmp -s out.files0 list || die "hashvet --files0-from printed otherwise than before"
cmp -s out.xargs list || die "xargs hashvet printed otherwise than hashvet --files0-from"
# The digests against openssl's, on the first 200 files, one at a time in order.
head -z -n 200 names | xargs -0 openssl dgst -md5 | awk '{ print $NF }' >digests.openssl
head -n 200 list | awk '{ print $1 }' | sed 's/^\\//' >digests.hashvet
cmp -s digests.hashvet digests.openssl || die "hashvet and openssl differ on the tree's files"

{
    for tag in warm cold; do
        for name in files0 xargs check peer bare; do
            [[ -f times.$tag.$name ]] || continue
            echo "$tag $name $(median "times.$tag.$name") $(median "rss.$tag.$name")"
        done
    done
} | awk -v cpus="$cpus" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" -v runs="$runs" \
    -v cold_runs="$cold_runs" '
function verdict(ok) { return ok ? "met" : "NOT met" }
{ t[$1, $2] = $3; rss[$1, $2] = $4 }
END {
    printf "medians of %d warm and %d cold alternating rounds, %d CPUs, load average %s\n",
        runs, cold_runs, cpus, load
    for (k = 1; k <= 2; ++k) {
        tag = k == 1 ? "warm" : "cold"
        printf "%s: files0 %.3f s, xargs %s, check %.3f s, peer %.3f s, bare read %.3f s\n", tag,
            t[tag, "files0"], (tag, "xargs") in t ? sprintf("%.3f s", t[tag, "xargs"]) : "-",
            t[tag, "check"], t[tag, "peer"], t[tag, "bare"]
    }
    r = t["warm", "peer"] / t["warm", "files0"]
    printf "warm, one process (--files0-from): %.2f times the peer, goal 3 %s\n", r, verdict(r >= 3)
    r = t["warm", "peer"] / t["warm", "check"]
    printf "warm, one process (-c):            %.2f times the peer, goal 3 %s\n", r, verdict(r >= 3)
    r = t["warm", "peer"] / t["warm", "xargs"]
    printf "warm, through plain xargs:         %.2f times the peer, goal 2 %s\n", r, verdict(r >= 2)
    r = t["cold", "peer"] / t["cold", "files0"]
    printf "cold (--files0-from):              %.2f times the peer, goal 1 %s\n", r, verdict(r >= 1)
    r = t["cold", "files0"] / t["cold", "bare"]
    printf "cold (--files0-from):              %.2f times the bare read, goal at most 1.1 %s\n",
        r, verdict(r <= 1.1)
    r = t["cold", "peer"] / t["cold", "check"]
    printf "cold (-c):                         %.2f times the peer\n", r
    top = 0
    for (k in rss) {
        split(k, part, SUBSEP)
        if (part[2] != "files0" && part[2] != "check") continue
        if (rss[k] > top) top = rss[k]
    }
    printf "peak RSS of hashvet (median, the larger of files0 and check, warm or cold): %d KiB, goal 32 MiB %s\n",
        top, verdict(top <= 32768)
    print "output: --files0-from and xargs print the same bytes; digests agree with openssl"
}'
