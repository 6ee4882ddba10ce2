// The guard of descriptors 0 to 2: /dev/null held over each that is closed at start, for the
// length of the run.
#include "libsupport/standard_descriptors.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Descriptors 0 to 2 that stand in for closed ones, and whether every closed one got one.
bool stands_in[3];
bool all_held = true;

} // namespace

void hold_standard_descriptors() {
    for (int fd = 0; fd < 3; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is this one, the lower ones being open.
        int got = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (got == fd) {
            stands_in[fd] = true;
            continue;
        }
        if (got >= 0) close(got);
        all_held = false;
        return;
    }
}

void release_standard_descriptors() {
    for (int fd = 0; fd < 3; ++fd) {
        if (stands_in[fd]) close(fd);
        // A second release must not close what has taken the number since.
        stands_in[fd] = false;
    }
}

bool standard_descriptors_held() {
    return all_held;
}
