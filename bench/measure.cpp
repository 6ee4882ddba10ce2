// Runs one command and reports how long it took and its peak resident set, for the
// whole-command benchmark: measure RESULT_FILE COMMAND [ARG...]. The command inherits the
// standard streams; RESULT_FILE receives one line, "SECONDS MAX_RSS_KIB". The exit status
// is the command's, or 127 when it could not be run.
#include <cstdio>
#include <ctime>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s RESULT_FILE COMMAND [ARG...]\n", argv[0]);
        return 127;
    }
    double start = now();
    pid_t child = fork();
    if (child < 0) {
        perror("fork");
        return 127;
    }
    if (child == 0) {
        execvp(argv[2], argv + 2);
        perror(argv[2]);
        _exit(127);
    }
    int status;
    rusage usage;
    if (wait4(child, &status, 0, &usage) != child) {
        perror("wait4");
        return 127;
    }
    double elapsed = now() - start;
    FILE *result = fopen(argv[1], "w");
    if (!result || fprintf(result, "%.6f %ld\n", elapsed, usage.ru_maxrss) < 0 ||
        fclose(result) != 0) {
        perror(argv[1]);
        return 127;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
