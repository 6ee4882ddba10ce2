// A small program that drives the support library's routines the way a tool does, so the
// tests can watch them against real standard streams: support_probe ACTION.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdint.h>

#include "libsupport/alloc.h"
#include "libsupport/closeout.h"
#include "libsupport/program.h"

namespace {

void hook() {
    fputs("hook ran\n", stderr);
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
    fprintf(stderr, "unknown action %s\n", action);
    return 99;
}
