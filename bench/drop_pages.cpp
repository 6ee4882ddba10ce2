// Drops the cached pages of every file named on standard input (names ended by NUL bytes), so
// that the next read of each comes from its device: drop_pages < NAMES. Only those files lose
// their pages, unlike the system-wide drop of all caches, so the rest of the machine, the
// programs measured among it, stay as warm as they were. A name that cannot be opened is
// passed over silently; the count of files dropped goes to standard output.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

int main() {
    char *name = nullptr;
    size_t room = 0;
    unsigned long dropped = 0;
    while (getdelim(&name, &room, '\0', stdin) > 0) {
        int fd = open(name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        // Pages of a file written a moment ago may still be dirty; write them out first, or
        // the kernel would keep them.
        fdatasync(fd);
        if (posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0) ++dropped;
        close(fd);
    }
    free(name);
    printf("%lu\n", dropped);
    return 0;
}
