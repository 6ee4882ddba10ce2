// The facts of a device's file system, told by its magic number and kept per thread.
#include "hashvet/file_system_facts.h"

#include <cstdint>
#include <iterator>
#include <linux/magic.h>
#include <sys/vfs.h>

namespace {

// Each thread learns on its own, so that a look takes no lock.
thread_local file_system_facts known_devices[8];
thread_local unsigned known_count;

// File systems whose files the kernel makes up as they are read, for the reader that reads
// them. (Magic numbers are 32 bits wide, whatever the width of the field that holds them.)
bool is_kernel_file_system(uint32_t type) {
    switch (type) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
}

// File systems in memory, whose reads never wait for a device although they cannot say so.
bool is_memory_file_system(uint32_t type) {
    return type == TMPFS_MAGIC || type == RAMFS_MAGIC || is_kernel_file_system(type);
}

} // namespace

const file_system_facts *file_system_facts_of(dev_t device, const char *name, int fd) {
    for (unsigned k = 0; k < known_count; ++k)
        if (known_devices[k].device == device) return &known_devices[k];
    struct statfs fs;
    if ((name ? statfs(name, &fs) : fstatfs(fd, &fs)) != 0) return nullptr;
    // Past the table's end the newest device takes a slot of its own, learnt anew each time.
    static thread_local file_system_facts spare;
    file_system_facts &slot =
        known_count < std::size(known_devices) ? known_devices[known_count++] : spare;
    slot = {device, is_kernel_file_system(uint32_t(fs.f_type)),
            !is_memory_file_system(uint32_t(fs.f_type))};
    return &slot;
}
