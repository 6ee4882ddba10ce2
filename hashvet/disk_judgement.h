// The judgement of a disk: whether the device under a file spins, from its rotational flag and
// then from the timings of its cold first reads, which decide how its files are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/types.h>

// What the timings of a device's cold first reads say about it.
enum class disk_verdict : unsigned char {
    undecided, // too few timings: read in parallel meanwhile
    solid,     // reads come back fast: read in parallel
    spinning,  // reads take a seek's time: read one at a time, cold files at their turn
};

// Cold first reads timed before a device is judged.
constexpr size_t disk_samples = 5;

// The judgement of a device whose flag says rotational, from the microseconds that its cold
// first reads took: undecided below disk_samples timings; spinning when their median takes a
// seek's time (2 ms or more); solid otherwise.
disk_verdict judge_disk(std::span<const uint32_t> cold_read_micros);

// The verdict on `device` so far, shared by the workers: solid for a device whose flag does not
// say rotational (or that has no flag: tmpfs, network, virtual file systems); for one that
// does, undecided until disk_samples cold reads have been noted, then judge_disk's. A device
// past the table of those noted is taken at its flag (spinning or solid).
disk_verdict disk_verdict_of(dev_t device);

// Notes that a cold first read on `device` took `micros`, which may decide its verdict. Only
// an undecided device that disk_verdict_of has met takes note.
void note_cold_read(dev_t device, uint32_t micros);
