// What the reader knows of the file system that holds a device's files: whether the kernel makes
// them up as they are read, and whether a read that cannot be tested beforehand may wait for a
// device. Each thread learns a device once, on its own, so that asking takes no lock.
#pragma once

#include <sys/types.h>

struct file_system_facts {
    dev_t device;
    // Its files are the kernel's own, made up for the reader that reads them (procfs answers
    // each thread with itself): read at their turn, in the caller's thread.
    bool kernel_files;
    // Its reads may wait for a device: not memory, as tmpfs is.
    bool may_wait;
};

// The facts of `device`, learnt the first time from the file system of `name`, or of `fd` when
// `name` is null; null when they cannot be had (that file system cannot be asked). The facts
// are the calling thread's, valid until its next call.
const file_system_facts *file_system_facts_of(dev_t device, const char *name, int fd = -1);
