// Writes a file to standard output in pieces spread evenly over a time, as a program that
// walks a tree hands over its names while it walks: pace_feed PIECES SECONDS FILE. Piece k
// goes out at k/PIECES of SECONDS after the start, however long the reader took over the
// ones before; a reader that stops reading ends it quietly.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

bool write_all(const char *bytes, size_t size) {
    while (size > 0) {
        ssize_t put = write(STDOUT_FILENO, bytes, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        bytes += put;
        size -= size_t(put);
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        fputs("usage: pace_feed PIECES SECONDS FILE\n", stderr);
        return 2;
    }
    long pieces = strtol(argv[1], nullptr, 10);
    double seconds = strtod(argv[2], nullptr);
    int fd = open(argv[3], O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (pieces < 1 || seconds < 0 || fd < 0 || fstat(fd, &st) != 0) {
        fputs("pace_feed: bad arguments or unreadable file\n", stderr);
        return 2;
    }
    size_t size = size_t(st.st_size);
    char *all = static_cast<char *>(malloc(size + 1));
    for (size_t got = 0; all && got < size;) {
        ssize_t n = read(fd, all + got, size - got);
        if (n <= 0) {
            fputs("pace_feed: read error\n", stderr);
            return 2;
        }
        got += size_t(n);
    }
    close(fd);
    if (!all) {
        fputs("pace_feed: out of memory\n", stderr);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (long k = 0; k < pieces; ++k) {
        long long due = start.tv_nsec + (long long)(seconds * 1e9 * double(k) / double(pieces));
        timespec at = {start.tv_sec + time_t(due / 1000000000), long(due % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
        size_t from = size * size_t(k) / size_t(pieces);
        size_t to = size * size_t(k + 1) / size_t(pieces);
        if (!write_all(all + from, to - from)) break;
    }
    free(all);
    return 0;
}
