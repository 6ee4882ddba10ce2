#!/usr/bin/env bash
# The concurrent reader on the cases that once went wrong: files read cold from the disk, a
# disk that calls itself rotational but answers like memory, one large file among small ones,
# and the memory that many files and long names cost. Each pair runs alternately, with
# medians and ratios against the goals.
#
#   bench/reader.sh [BUILD_DIR]     (default: build; RUNS=N for N runs each, default 5)
#
# The pairs:
#   cold-many   256 files of 4 MiB, their pages dropped   hashvet / xargs -P CPUS openssl / bare read
#   cold-small  10,000 files of 1 KiB, pages dropped      hashvet / xargs -P CPUS openssl
#   loop        256 files of 1 MiB on a loop device over tmpfs that is marked rotational, pages
#               dropped                                   hashvet / HASHVET_JOBS=1 hashvet
#   big-small   1 GiB and one empty file, cached          hashvet / HASHVET_JOBS=1 hashvet
#   big-tiny    1 GiB among 100 files of 100 bytes        hashvet / HASHVET_JOBS=1 hashvet
# and the peak RSS of hashvet on 100,000 files of 1 KiB and on a list of 5,000 lines with
# names of 100,000 bytes (hashvet -c), against 32 MiB.
#
# It needs root (the loop device; without it that pair is skipped), about 2.5 GiB free in the
# temporary folder, which must lie on a disk for the cold pairs to mean anything, openssl, and
# a configured build with the benchmarks.
set -euo pipefail

build=${1:-build}
runs=${RUNS:-5}
cpus=$(nproc)

bench_name=reader
source "$(dirname "$0")/lib.sh"
((runs >= 3)) || die "RUNS must be at least 3"
command -v openssl >/dev/null || die "openssl is not installed"
bench_tools

work=$(mktemp -d "${TMPDIR:-/tmp}/reader.XXXXXX")
loop_device=
cleanup() {
    if [[ -n $loop_device ]]; then
        umount "$work/loop/mnt" 2>/dev/null || true
        losetup -d "$loop_device" 2>/dev/null || true
        umount "$work/loop" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

make_files() {
    mkdir -p "$1"
    head -c $(($2 * $3)) /dev/urandom | split -b "$3" -a 5 -d - "$1/f"
}

echo "making the data in $work"
make_files many 256 $((4 << 20))
make_files small 10000 1024
make_files crowd 100000 1024
make_files tiny 100 100
head -c $((1 << 30)) /dev/urandom >big
: >empty
sync
for set in many small; do
    find "$set" -type f -print0 | sort -z >"names.$set"
done
# 5,000 lines whose names are 100,000 bytes long: no such file exists, each line fails alone.
long_name=$(head -c 100000 /dev/zero | tr '\0' n)
for ((k = 0; k < 5000; ++k)); do
    printf 'd41d8cd98f00b204e9800998ecf8427e  %s%d\n' "$long_name" "$k"
done >long-names

# The loop device: a file system in tmpfs, so its reads never wait, on a device that says it
# is a spinning disk.
loop_note="skipped: no loop device (needs root)"
if [[ $(id -u) == 0 ]] && mkdir loop && mount -t tmpfs -o size=400m tmpfs loop 2>/dev/null; then
    truncate -s 360m loop/image
    if mkfs.ext4 -q -F loop/image 2>/dev/null && loop_device=$(losetup -f --show loop/image 2>/dev/null); then
        echo 1 >"/sys/block/${loop_device#/dev/}/queue/rotational"
        mkdir loop/mnt && mount "$loop_device" loop/mnt
        make_files loop/mnt/files 256 $((1 << 20))
        sync
        find loop/mnt/files -type f -print0 | sort -z >names.loop
        loop_note="$loop_device, queue/rotational $(cat "/sys/block/${loop_device#/dev/}/queue/rotational")"
    else
        loop_device=
        umount loop
    fi
fi

# shell NAME COMMAND: run, with a shell command. The shell execs the last program of a
# command, so the RSS of a hashvet command is hashvet's own.
shell() { run "$1" bash -c "$2"; }

# The commands of each pair; a name ending in -cold has the pages of its files dropped first.
declare -A command=(
    [cold-many.hashvet]="exec xargs -0 '$hashvet' <names.many >out.many"
    [cold-many.peer]="exec xargs -0 -P $cpus -n $(((256 + cpus - 1) / cpus)) openssl dgst -md5 <names.many >/dev/null"
    [cold-many.bare]="exec xargs -0 -P $cpus -n $(((256 + cpus - 1) / cpus)) cat <names.many >/dev/null"
    [cold-small.hashvet]="exec xargs -0 '$hashvet' <names.small >/dev/null"
    [cold-small.peer]="exec xargs -0 -P $cpus -n $(((10000 + cpus - 1) / cpus)) openssl dgst -md5 <names.small >/dev/null"
    [loop.hashvet]="exec xargs -0 '$hashvet' <names.loop >out.loop"
    [loop.one]="HASHVET_JOBS=1 exec xargs -0 '$hashvet' <names.loop >/dev/null"
    [big-small.hashvet]="exec '$hashvet' big empty >/dev/null"
    [big-small.one]="HASHVET_JOBS=1 exec '$hashvet' big empty >/dev/null"
    [big-tiny.hashvet]="exec '$hashvet' tiny/f000[0-4]* big tiny/f000[5-9]* >/dev/null"
    [big-tiny.one]="HASHVET_JOBS=1 exec '$hashvet' tiny/f000[0-4]* big tiny/f000[5-9]* >/dev/null"
)
declare -A cold_list=([cold-many]=names.many [cold-small]=names.small [loop]=names.loop)

# pair K PAIR SIDE...: one run of each side, the order turned by one place every round.
pair() {
    local k=$1 name=$2
    shift 2
    local sides=("$@") n=$#
    for ((i = 0; i < n; ++i)); do
        local side=${sides[(i + k) % n]}
        [[ -n ${cold_list[$name]:-} ]] && "$drop_pages" <"${cold_list[$name]}" >/dev/null
        shell "$name.$side" "${command[$name.$side]}"
    done
}

cat big tiny/* >/dev/null
for ((k = 0; k < runs; ++k)); do
    pair "$k" cold-many hashvet peer bare
    pair "$k" cold-small hashvet peer
    [[ -n $loop_device ]] && pair "$k" loop hashvet one
    pair "$k" big-small hashvet one
    pair "$k" big-tiny hashvet one
    shell rss.crowd "cd crowd && exec '$hashvet' f* >/dev/null"
    "$measure" result bash -c "exec '$hashvet' -c long-names >/dev/null 2>&1" || true
    read -r seconds rss <result && echo "$rss" >>rss.rss.long
done

# The digests of the cold files against openssl's, in order.
xargs -0 openssl dgst -md5 <names.many | awk '{ print $NF }' >digests.openssl
awk '{ print $1 }' out.many | cmp -s - digests.openssl || die "hashvet and openssl differ on the cold files"
[[ -z $loop_device ]] || [[ $(wc -l <out.loop) == 256 ]] || die "hashvet missed files on the loop device"

m() { [[ -f times.$1 ]] && median "times.$1" || echo 0; }
echo "medians of $runs alternating runs each, $cpus CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "loop device: $loop_note"
awk -v hm="$(m cold-many.hashvet)" -v pm="$(m cold-many.peer)" -v bm="$(m cold-many.bare)" \
    -v hs="$(m cold-small.hashvet)" -v ps="$(m cold-small.peer)" \
    -v hl="$(m loop.hashvet)" -v ol="$(m loop.one)" \
    -v hb="$(m big-small.hashvet)" -v ob="$(m big-small.one)" \
    -v ht="$(m big-tiny.hashvet)" -v ot="$(m big-tiny.one)" \
    -v crowd="$(median rss.rss.crowd)" -v long="$(median rss.rss.long)" '
function verdict(ok) { return ok ? "met" : "NOT met" }
BEGIN {
    printf "cold 256 x 4 MiB:      hashvet %.3f s, peer %.3f s, bare read %.3f s: %.2f times the peer, %.2f times the bare read, goal at most 1.1 %s\n",
        hm, pm, bm, pm / hm, hm / bm, verdict(hm / bm <= 1.1)
    printf "cold 10,000 x 1 KiB:   hashvet %.3f s, peer %.3f s: %.2f times the peer, goal 1.6 %s\n",
        hs, ps, ps / hs, verdict(ps / hs >= 1.6)
    if (hl > 0)
        printf "loop device, rotational, cold: hashvet %.3f s, one at a time %.3f s: %.2f times, goal read in parallel (2) %s\n",
            hl, ol, ol / hl, verdict(ol / hl >= 2)
    printf "1 GiB and an empty file: hashvet %.3f s, one at a time %.3f s: %.2f times, goal no slower (0.95) %s\n",
        hb, ob, ob / hb, verdict(ob / hb >= 0.95)
    printf "1 GiB among 100 tiny files: hashvet %.3f s, one at a time %.3f s: %.2f times, goal no slower (0.95) %s\n",
        ht, ot, ot / ht, verdict(ot / ht >= 0.95)
    printf "peak RSS: %d KiB on 100,000 files of 1 KiB, %d KiB on 5,000 names of 100,000 bytes; goal 32 MiB %s\n",
        crowd, long, verdict(crowd <= 32768 && long <= 32768)
}'
