#!/usr/bin/env bash
# hashvet over a real tree, warm and cold, against the parallel openssl peer and the bare
# parallel read of the same files, with the names fed as users feed them: from a file, from
# find through a pipe, and through a pipe at find's pace; each set of commands run
# alternately, with medians, ratios against the goals and the peak resident set of hashvet.
#
#   bench/tree.sh [BUILD_DIR [FOLDER...]]   (default: build, and /usr/lib /usr/share /usr/include)
#   RUNS=N warm runs of each command (default 5), COLD_RUNS=N cold ones (default 3)
#   PIECES=N pieces of a paced list (default 64)
#   DROP=all makes every cold run start from no cache at all (sync, then 3 written to
#   /proc/sys/vm/drop_caches): the folders' entries and inodes read from the disk too
#
# The commands, over the same NUL-separated list of the tree's regular files (LIST) or the
# checksum list of the tree (TREE_LIST):
#   recursive  hashvet -r FOLDER...                      the walk and the digests in one
#   shardK     hashvet -r --shard=K/4 FOLDER...          one of 4 shards (K = 1..4): the whole
#              walk, a quarter of the reads; each a run of its own, as on 4 machines
#   files0     hashvet --files0-from=- < LIST            one process, the list from a file
#   find       find FOLDER... -type f -print0 | hashvet --files0-from=-   what users type
#   paced      pace_feed N T LIST | hashvet --files0-from=-   the list in N pieces over the
#              time T that find alone takes (its median, timed before the rounds)
#   xargs      xargs -0 hashvet < LIST                   plain xargs after find -print0
#   check      hashvet -c --status TREE_LIST             verifying the tree's checksum list
#   audit      hashvet --audit=TREE_LIST --status FOLDER...   the tree walked against that list
#   checkpaced pace_feed N T TREE_LIST | hashvet -c --status   the same list at find's pace
#   peer       xargs -0 -P CPUS -n 500 openssl dgst -md5 < LIST   the parallel peer
#   peerfind   find FOLDER... -type f -print0 | xargs -0 -P CPUS -n 500 openssl dgst -md5
#   walk       find FOLDER... -type f -print0 > /dev/null   the walk alone
#   bare       xargs -0 -P CPUS -n 500 cat > /dev/null   the same files read and thrown away
# A cold run first drops the cached pages of every listed file (posix_fadvise, file by file),
# so its reads come from the disk, while the rest of the system (the folders' entries too)
# keeps its cache; with DROP=all it drops every cache of the system, folders and all.
#
# The goals: hashvet -r warm at least 4 times peerfind and within 1.1 times find, cold at least
# 1.05 times peerfind and within 1.05 times the bare read; each shard warm at most 0.35 times
# recursive; audit warm within 1.15 times check;
# warm, files0 and check at least 3 times the peer, xargs at least 2 times; find
# at least 3.5 times peerfind and within 1.15 times the larger of the walk alone and files0,
# paced alike, and checkpaced the same against check; cold, files0 at least as fast as the
# peer and within 1.1 times the bare read, and find, paced and checkpaced no slower than the
# list from a file; peak RSS at most 32 MiB. It needs a configured build with the benchmarks
# (MARL_BENCH, on wherever scripts/install-deps --tests has run) and openssl, and the right to
# drop the pages of the tree's files (root, for the system's).
set -euo pipefail

build=${1:-build}
shift || true
folders=("$@")
((${#folders[@]})) || folders=(/usr/lib /usr/share /usr/include)
runs=${RUNS:-5}
cold_runs=${COLD_RUNS:-3}
pieces=${PIECES:-64}
cpus=$(nproc)

bench_name=tree
source "$(dirname "$0")/lib.sh"
((runs >= 3 && cold_runs >= 1)) || die "RUNS must be at least 3 and COLD_RUNS at least 1"
command -v openssl >/dev/null || die "openssl is not installed"
bench_tools bench_pace_feed
pace_feed=$(cd "$build/bench" && pwd)/pace_feed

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

# The walk's own time, warm, paces the lists fed through a pipe: the median of three.
walk="find $(printf "'%s' " "${folders[@]}")-type f -print0"
for ((k = 0; k < 3; ++k)); do run pace bash -c "exec $walk >/dev/null"; done
pace=$(median times.pace)
echo "find alone takes $pace s: the paced lists come in $pieces pieces over that time"

shards=4
declare -A command=(
    [recursive]="exec '$hashvet' -r $(printf "'%s' " "${folders[@]}")>out.recursive"
    [files0]="exec '$hashvet' --files0-from=- <names >out.files0"
    [find]="$walk | exec '$hashvet' --files0-from=- >out.find"
    [paced]="'$pace_feed' $pieces $pace names | exec '$hashvet' --files0-from=- >out.paced"
    [xargs]="exec xargs -0 '$hashvet' <names >out.xargs"
    [check]="exec '$hashvet' -c --status list"
    [audit]="exec '$hashvet' --audit=list --status $(printf "'%s' " "${folders[@]}")"
    [checkpaced]="'$pace_feed' $pieces $pace list | exec '$hashvet' -c --status"
    [peer]="exec xargs -0 -P $cpus -n 500 openssl dgst -md5 <names >/dev/null"
    [peerfind]="$walk | exec xargs -0 -P $cpus -n 500 openssl dgst -md5 >/dev/null"
    [walk]="exec $walk >/dev/null"
    [bare]="exec xargs -0 -P $cpus -n 500 cat <names >/dev/null"
)
shard_set=()
for ((k = 1; k <= shards; ++k)); do
    command[shard$k]="exec '$hashvet' -r --shard=$k/$shards $(printf "'%s' " "${folders[@]}")>out.shard$k"
    shard_set+=("shard$k")
done
warm_set=(recursive "${shard_set[@]}" audit files0 find paced xargs check checkpaced peer peerfind walk bare)
cold_set=(recursive files0 find paced check checkpaced peer peerfind bare)

# Before a cold run: the pages of the tree's files dropped, or with DROP=all every cache.
drop_cold() {
    if [[ ${DROP:-} == all ]]; then
        sync
        echo 3 >/proc/sys/vm/drop_caches
    else
        "$drop_pages" <names >/dev/null
    fi
}

# round TAG K NAME...: one run of each named command, in an order that turns by one place
# every round, so that drift in the machine's speed falls on all alike; a cold round drops
# the tree's pages before each run.
round() {
    local tag=$1 k=$2
    shift 2
    local names=("$@") n=$#
    for ((i = 0; i < n; ++i)); do
        local name=${names[(i + k) % n]}
        [[ $tag == cold ]] && drop_cold
        shell "$tag.$name" "${command[$name]}"
    done
}

# Once to warm the cache and the disk's own, not counted.
"$measure" result bash -c "${command[bare]}"
echo "warm: $runs rounds"
for ((k = 0; k < runs; ++k)); do round warm "$k" "${warm_set[@]}"; done
echo "cold: $cold_runs rounds"
for ((k = 0; k < cold_runs; ++k)); do round cold "$k" "${cold_set[@]}"; done

cmp -s out.files0 list || die "hashvet --files0-from printed otherwise than before"
cmp -s out.paced list || die "hashvet over a paced list printed otherwise than from a file"
cmp -s out.xargs list || die "xargs hashvet printed otherwise than hashvet --files0-from"
# The walk's order is its own: the same lines, sorted alike, are what counts (a name with a
# newline is one escaped line in both).
cmp -s <(LC_ALL=C sort out.recursive) <(LC_ALL=C sort list) ||
    echo "note: hashvet -r printed other files than find listed (the tree may have changed)"
# The shards joined are the whole walk's lines, each in one shard.
cat out.shard* | LC_ALL=C sort | cmp -s - <(LC_ALL=C sort out.recursive) ||
    die "the shards of hashvet -r joined are not the lines of the whole run"
# What find lists now is what the tree holds now; on a machine where packages come and go
# meanwhile, the tree may no longer be the one listed at the start.
if bash -c "exec $walk" | cmp -s - names; then
    cmp -s out.find list || die "find | hashvet printed otherwise than the list from a file"
else
    echo "note: the tree changed during the runs; find | hashvet not compared"
fi
# The digests against openssl's, on the first 200 files, one at a time in order.
head -z -n 200 names | xargs -0 openssl dgst -md5 | awk '{ print $NF }' >digests.openssl
head -n 200 list | awk '{ print $1 }' | sed 's/^\\//' >digests.hashvet
cmp -s digests.hashvet digests.openssl || die "hashvet and openssl differ on the tree's files"

{
    for tag in warm cold; do
        for name in "${warm_set[@]}"; do
            [[ -f times.$tag.$name ]] || continue
            echo "$tag $name $(median "times.$tag.$name") $(median "rss.$tag.$name")"
        done
    done
} | awk -v cpus="$cpus" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" -v runs="$runs" \
    -v cold_runs="$cold_runs" -v drop="${DROP:-pages}" -v shards="$shards" '
function verdict(ok) { return ok ? "met" : "NOT met" }
{ t[$1, $2] = $3; rss[$1, $2] = $4 }
END {
    printf "medians of %d warm and %d cold (%s) alternating rounds, %d CPUs, load average %s\n",
        runs, cold_runs, drop, cpus, load
    for (k = 1; k <= 2; ++k) {
        tag = k == 1 ? "warm" : "cold"
        printf "%s: files0 %.3f s, find %.3f s, paced %.3f s, xargs %s, check %.3f s, checkpaced %.3f s,\n", tag,
            t[tag, "files0"], t[tag, "find"], t[tag, "paced"],
            (tag, "xargs") in t ? sprintf("%.3f s", t[tag, "xargs"]) : "-", t[tag, "check"],
            t[tag, "checkpaced"]
        printf "%s: peer %.3f s, peerfind %s, walk %s, bare read %.3f s\n", tag, t[tag, "peer"],
            (tag, "peerfind") in t ? sprintf("%.3f s", t[tag, "peerfind"]) : "-",
            (tag, "walk") in t ? sprintf("%.3f s", t[tag, "walk"]) : "-", t[tag, "bare"]
    }
    printf "recursive: warm %.3f s, cold %.3f s; cold peerfind %.3f s\n", t["warm", "recursive"],
        t["cold", "recursive"], t["cold", "peerfind"]
    line = ""
    for (k = 1; k <= shards; ++k)
        line = line sprintf("%s%.3f s", k > 1 ? ", " : "", t["warm", "shard" k])
    printf "recursive in %d shards, warm: %s\n", shards, line
    r = t["warm", "peerfind"] / t["warm", "recursive"]
    printf "warm, hashvet -r:                  %.2f times find | xargs openssl, goal 4 %s\n", r,
        verdict(r >= 4)
    r = t["warm", "recursive"] / t["warm", "find"]
    printf "warm, hashvet -r:                  %.2f times find | hashvet --files0-from, goal at most 1.1 %s\n",
        r, verdict(r <= 1.1)
    r = t["cold", "peerfind"] / t["cold", "recursive"]
    printf "cold, hashvet -r:                  %.2f times find | xargs openssl, goal 1.05 %s\n", r,
        verdict(r >= 1.05)
    r = t["cold", "recursive"] / t["cold", "bare"]
    printf "cold, hashvet -r:                  %.2f times the bare read, goal at most 1.05 %s\n", r,
        verdict(r <= 1.05)
    line = ""; worst = 0
    for (k = 1; k <= shards; ++k) {
        r = t["warm", "shard" k] / t["warm", "recursive"]
        line = line sprintf("%s%.2f", k > 1 ? ", " : "", r)
        if (r > worst) worst = r
    }
    printf "warm, hashvet -r --shard=K/%d:      shards 1 to %d %s times the whole hashvet -r\n",
        shards, shards, line
    printf "warm, the slowest of the %d shards: %.2f times the whole hashvet -r, goal at most 0.35 %s\n",
        shards, worst, verdict(worst <= 0.35)
    r = t["warm", "audit"] / t["warm", "check"]
    printf "warm, --audit:                     %.2f times -c over the same list, goal at most 1.15 %s\n",
        r, verdict(r <= 1.15)
    r = t["warm", "peer"] / t["warm", "files0"]
    printf "warm, one process (--files0-from): %.2f times the peer, goal 3 %s\n", r, verdict(r >= 3)
    r = t["warm", "peer"] / t["warm", "check"]
    printf "warm, one process (-c):            %.2f times the peer, goal 3 %s\n", r, verdict(r >= 3)
    r = t["warm", "peer"] / t["warm", "xargs"]
    printf "warm, through plain xargs:         %.2f times the peer, goal 2 %s\n", r, verdict(r >= 2)
    # The ways names arrive over time, each against the peer fed by find and against the
    # larger of the walk alone and the same list from a file.
    split("find files0 paced files0 checkpaced check", pair)
    for (k = 1; k <= 6; k += 2) {
        name = pair[k]; from_file = pair[k + 1]
        r = t["warm", "peerfind"] / t["warm", name]
        printf "warm, %-10s %.2f times find | xargs openssl, goal 3.5 %s\n", name ":", r,
            verdict(r >= 3.5)
        floor = t["warm", "walk"] > t["warm", from_file] ? t["warm", "walk"] : t["warm", from_file]
        r = t["warm", name] / floor
        printf "warm, %-10s %.2f times the larger of find alone and %s, goal at most 1.15 %s\n",
            name ":", r, from_file, verdict(r <= 1.15)
    }
    r = t["cold", "peer"] / t["cold", "files0"]
    printf "cold (--files0-from):              %.2f times the peer, goal 1 %s\n", r, verdict(r >= 1)
    r = t["cold", "files0"] / t["cold", "bare"]
    printf "cold (--files0-from):              %.2f times the bare read, goal at most 1.1 %s\n",
        r, verdict(r <= 1.1)
    r = t["cold", "peer"] / t["cold", "check"]
    printf "cold (-c):                         %.2f times the peer\n", r
    for (k = 1; k <= 6; k += 2) {
        name = pair[k]; from_file = pair[k + 1]
        r = t["cold", name] / t["cold", from_file]
        printf "cold, %-10s %.2f times %s, goal at most 1 %s\n", name ":", r, from_file,
            verdict(r <= 1)
    }
    top = 0
    for (k in rss) {
        split(k, part, SUBSEP)
        if (part[2] != "files0" && part[2] != "check" && part[2] != "find" && part[2] != "recursive" &&
            part[2] != "paced" && part[2] != "checkpaced") continue
        if (rss[k] > top) top = rss[k]
    }
    printf "peak RSS of hashvet (median, the largest of its one-process runs, warm or cold): %d KiB, goal 32 MiB %s\n",
        top, verdict(top <= 32768)
    top = rss["warm", "recursive"] > rss["cold", "recursive"] ? rss["warm", "recursive"] : rss["cold", "recursive"]
    printf "peak RSS of hashvet -r (median, warm or cold): %d KiB, goal 32 MiB %s\n", top,
        verdict(top <= 32768)
    # The audit holds all names of the list, by design: told, not judged.
    printf "peak RSS of hashvet --audit (median, warm): %d KiB\n", rss["warm", "audit"]
    print "output: every way of feeding --files0-from, and xargs, print the same bytes; digests agree with openssl"
}'
