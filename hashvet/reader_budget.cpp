// The reader's budget of threads, from the affinity mask, and of descriptors, from the open-file
// limit less what the process has open.
#include "hashvet/reader_budget.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <iterator>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>

namespace {

// Descriptors kept free for the caller's own opens (the input at its turn, a message
// catalogue), where the workers share its table.
constexpr unsigned reserved_descriptors = 8;

// Descriptors below `limit` that the process has open; where /proc is missing, those that a
// probe of the numbers finds (the probe is bounded, and what lies past it counts as free).
rlim_t open_descriptors(rlim_t limit) {
    if (DIR *fds = opendir("/proc/self/fd")) {
        rlim_t count = 0;
        while (const dirent *e = readdir(fds)) {
            char *end;
            unsigned long fd = strtoul(e->d_name, &end, 10);
            if (e->d_name[0] != '.' && *end == '\0' && fd < limit) ++count;
        }
        closedir(fds);
        // The folder's own descriptor was among them.
        return count > 0 ? count - 1 : 0;
    }
    pollfd probe[256];
    rlim_t count = 0;
    for (rlim_t from = 0; from < std::min<rlim_t>(limit, 1 << 16); from += std::size(probe)) {
        nfds_t n = nfds_t(std::min<rlim_t>(std::size(probe), limit - from));
        for (nfds_t k = 0; k < n; ++k) probe[k] = {int(from + k), 0, 0};
        if (poll(probe, n, 0) < 0) break;
        for (nfds_t k = 0; k < n; ++k) count += (probe[k].revents & POLLNVAL) == 0;
    }
    return count;
}

} // namespace

unsigned worker_count(unsigned long cap) {
    unsigned cpus = 1;
    for (size_t n = 1024; n <= 1u << 20; n *= 2) {
        cpu_set_t *set = CPU_ALLOC(n);
        if (!set) break;
        size_t size = CPU_ALLOC_SIZE(n);
        int status = sched_getaffinity(0, size, set);
        int error_number = errno;
        if (status == 0) cpus = unsigned(CPU_COUNT_S(size, set));
        CPU_FREE(set);
        if (status == 0 || error_number != EINVAL) break;
    }
    if (cap != 0 && cap < cpus) cpus = unsigned(cap);
    return std::max(cpus, 1u);
}

unsigned descriptor_budget(unsigned workers) {
    rlimit limit;
    rlim_t room = 1 << 20;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        room = limit.rlim_cur;
    rlim_t open_now = open_descriptors(room);
    rlim_t free = room > open_now ? room - open_now : 0;
    if (free <= reserved_descriptors) return 0;
    return unsigned(std::min<rlim_t>(free - reserved_descriptors, rlim_t(workers) * 16));
}
