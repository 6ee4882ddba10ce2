// The disks that the cold reads of a run met: each one's flag, its timings and its verdict,
// shared by the workers under one lock.
#include "hashvet/disk_judgement.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <iterator>
#include <mutex>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Whether the block device `dev` says it spins; a partition is its disk. File systems without
// a block device of their own (tmpfs, network, virtual) have no such entry.
bool device_is_rotational(dev_t dev) {
    for (const char *level : {"", "/.."}) {
        char path[96];
        snprintf(path, sizeof path, "/sys/dev/block/%u:%u%s/queue/rotational", major(dev),
                 minor(dev), level);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char flag = 0;
        bool rotational = read(fd, &flag, 1) == 1 && flag == '1';
        close(fd);
        return rotational;
    }
    return false;
}

// What the process knows of each disk that its cold reads met.
struct disk_note {
    dev_t device;
    bool rotational;
    disk_verdict verdict;
    unsigned sample_count;
    uint32_t samples[disk_samples];
};

std::mutex disks_lock;
disk_note disks[16];
unsigned disk_count;

} // namespace

disk_verdict judge_disk(std::span<const uint32_t> cold_read_micros) {
    // A seek and half a turn of a disk take milliseconds; a solid-state device, or a virtual
    // disk backed by one or by memory, answers in a fraction of one, even under load.
    constexpr uint32_t seek_micros = 2000;
    if (cold_read_micros.size() < disk_samples) return disk_verdict::undecided;
    uint32_t sorted[disk_samples];
    std::copy_n(cold_read_micros.begin(), disk_samples, sorted);
    std::sort(std::begin(sorted), std::end(sorted));
    return sorted[disk_samples / 2] >= seek_micros ? disk_verdict::spinning : disk_verdict::solid;
}

disk_verdict disk_verdict_of(dev_t device) {
    std::lock_guard guard(disks_lock);
    for (unsigned k = 0; k < disk_count; ++k)
        if (disks[k].device == device) return disks[k].verdict;
    bool rotational = device_is_rotational(device);
    disk_verdict verdict = rotational ? disk_verdict::undecided : disk_verdict::solid;
    if (disk_count < std::size(disks))
        disks[disk_count++] = {device, rotational, verdict, 0, {}};
    else if (rotational)
        verdict = disk_verdict::spinning;
    return verdict;
}

void note_cold_read(dev_t device, uint32_t micros) {
    std::lock_guard guard(disks_lock);
    for (unsigned k = 0; k < disk_count; ++k) {
        disk_note &d = disks[k];
        if (d.device != device || d.verdict != disk_verdict::undecided) continue;
        if (d.sample_count < disk_samples) d.samples[d.sample_count++] = micros;
        d.verdict = judge_disk({d.samples, d.sample_count});
        return;
    }
}
