// A small program that drives the support library's routines the way a tool does, so the
// tests can watch them against real standard streams: support_probe ACTION.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libsupport/alloc.h"
#include "libsupport/closeout.h"
#include "libsupport/program.h"
#include "libsupport/standard_descriptors.h"

namespace {

void hook() {
    fputs("hook ran\n", stderr);
}

// What descriptor `fd` (0 to 2) is now: "closed"; "held" when it is open on /dev/null and
// refuses its stream's use (reading 0, writing 1 or 2) with EBADF; "open" otherwise.
const char *standard_state(int fd) {
    if (fcntl(fd, F_GETFD) == -1) return errno == EBADF ? "closed" : "unknown";
    struct stat st, null;
    char byte = 0;
    ssize_t used = fd == 0 ? read(fd, &byte, 0) : write(fd, &byte, 0);
    bool refused = used == -1 && errno == EBADF;
    bool on_null = fstat(fd, &st) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(st.st_mode) &&
                   st.st_rdev == null.st_rdev;
    return refused && on_null ? "held" : "open";
}

// Appends the states of descriptors 0 to 2 to `report`.
void add_states(char *report, size_t size, const char *label) {
    size_t used = strlen(report);
    snprintf(report + used, size - used, "%s: 0 %s, 1 %s, 2 %s\n", label, standard_state(0),
             standard_state(1), standard_state(2));
}

// The guard of descriptors 0 to 2 at work, with whichever of them the test closed: their states
// once held, whether the next open takes a number past 2, whether all were held, their states once
// released, and whether a second release leaves alone what has taken a released number since.
// The report goes to the file `path`, opened last, since standard error may be closed.
int hold_standard(const char *path) {
    static char report[512];
    hold_standard_descriptors();
    add_states(report, sizeof report, "held");
    int next = open("/dev/null", O_RDONLY);
    size_t used = strlen(report);
    snprintf(report + used, sizeof report - used, "next open: %s\nall held: %s\n",
             next < 0   ? "failed"
             : next < 3 ? "a standard number"
                        : "past 2",
             standard_descriptors_held() ? "yes" : "no");
    if (next >= 0) close(next);
    release_standard_descriptors();
    add_states(report, sizeof report, "released");
    int taken = open("/dev/null", O_RDONLY);
    release_standard_descriptors();
    used = strlen(report);
    snprintf(report + used, sizeof report - used, "taken after release: %s\n",
             taken < 0                     ? "none"
             : fcntl(taken, F_GETFD) == -1 ? "closed again"
                                           : "kept");
    if (taken >= 0) close(taken);
    FILE *out = fopen(path, "w");
    if (!out) return 98;
    fputs(report, out);
    return fclose(out) == 0 ? 0 : 98;
}

} // namespace

int main(int argc, char **argv) {
    invocation_name = argv[0];
    const char *action = argc > 1 ? argv[1] : "";
    if (!strcmp(action, "banner")) {
        atexit(close_stdout_at_exit);
        print_version_banner(stdout, "probe", "Marl probekit", "9.9", "A. Writer");
        return 0;
    }
    if (!strcmp(action, "banner-nocmd")) {
        atexit(close_stdout_at_exit);
        print_version_banner(stdout, nullptr, "Marl probekit", "9.9", "A. Writer");
        return 0;
    }
    if (!strcmp(action, "banner-now")) { // hashvet's way: closed at once after the banner
        print_version_banner(stdout, "probe", "Marl probekit", "9.9", "A. Writer");
        close_stdout_now(1);
        return 0;
    }
    if (!strcmp(action, "print-exit")) { // pending output at exit, hook registered
        atexit(close_stdout_at_exit);
        fputs("some output\n", stdout);
        return 3;
    }
    if (!strcmp(action, "silent-exit")) { // nothing written: the hook must stay quiet
        atexit(close_stdout_at_exit);
        return 0;
    }
    if (!strcmp(action, "spilled-exit")) { // error flag set, a little still pending
        atexit(close_stdout_at_exit);
        setvbuf(stdout, nullptr, _IOFBF, 16);
        fputs("0123456789abcdefghij", stdout);
        fputs("tail", stdout);
        return 0;
    }
    if (!strcmp(action, "status-zero")) { // a zero failure status reports and goes on
        set_stdout_failure_status(0);
        fputs("some output\n", stdout);
        finish_stdout(stdout_failure_status);
        fputs("went on\n", stderr);
        return 4;
    }
    if (!strcmp(action, "now")) {
        fputs("some output\n", stdout);
        close_stdout_now(1);
        return 0;
    }
    if (!strcmp(action, "now-flagged")) { // error flag already set, nothing pending
        setvbuf(stdout, nullptr, _IONBF, 0);
        fputs("lost\n", stdout);
        close_stdout_now(1);
        return 0;
    }
    if (!strcmp(action, "now-silent")) { // nothing written before the close
        close_stdout_now(1);
        return 0;
    }
    // The end-of-run check, each time with a status of the run's own that must come back
    // when nothing was lost.
    if (!strcmp(action, "end-print")) {
        fputs("some output\n", stdout);
        return close_stdout_status(3);
    }
    if (!strcmp(action, "end-silent")) {
        return close_stdout_status(5);
    }
    if (!strcmp(action, "end-flagged")) { // error flag set, nothing pending
        setvbuf(stdout, nullptr, _IONBF, 0);
        fputs("lost\n", stdout);
        return close_stdout_status(3);
    }
    if (!strcmp(action, "end-flushed")) { // every line flushed, as check mode does
        static const char *const lines[] = {"one\n", "two\n", "three\n"};
        for (const char *line : lines) {
            fputs(line, stdout);
            flush_stdout();
        }
        return close_stdout_status(3);
    }
    if (!strcmp(action, "end-written")) { // pieces past stdio's buffer, as a buffered writer gives
        static char piece[65536];
        memset(piece, 'x', sizeof piece);
        for (int i = 0; i < 2; ++i) write_stdout({piece, sizeof piece});
        return close_stdout_status(3);
    }
    if (!strcmp(action, "end-ignored")) {
        fputs("some output\n", stdout);
        return close_stdout_status(3, lost_output::ignore);
    }
    if (!strcmp(action, "start")) { // the name that error() prints, and no locale
        start_program("named", nullptr);
        fputs("some output\n", stdout);
        return close_stdout_status(3);
    }
    if (!strcmp(action, "oom")) {
        alloc_or_die(SIZE_MAX);
        return 0;
    }
    if (!strcmp(action, "oom-hook")) {
        out_of_memory_hook = hook;
        static void *block = alloc_or_die(1); // still reachable when the program ends
        realloc_or_die(block, SIZE_MAX);
        return 0;
    }
    if (!strcmp(action, "oom-calloc")) {
        out_of_memory_text = "Memory exhausted";
        calloc_or_die(SIZE_MAX / 2, 4);
        return 0;
    }
    if (!strcmp(action, "hold-standard") && argc > 2) return hold_standard(argv[2]);
    fprintf(stderr, "unknown action %s\n", action);
    return 99;
}
