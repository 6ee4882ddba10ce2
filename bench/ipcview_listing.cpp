// Benchmark driver for ipcview's shared-memory listing: fills the current IPC namespace
// with segments owned by a handful of users, then times `ipcview -m` and its JSON document,
// `ipcview -m --json`, against `cat /proc/sysvipc/shm`, the kernel's own rendering of the
// same table, run in turn, and prints the median of each and their ratios. Run it through
// ipcview_listing.sh, which gives it a private IPC namespace.
//
// Usage: ipcview_listing IPCVIEW SEGMENTS RUNS
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <vector>

extern char **environ;

namespace {

// Owners of the segments: users with entries in the user database and one without.
constexpr uid_t owners[] = {0, 1, 2, 3, 65534, 4242};

[[noreturn]] void die(const char *what) {
    fprintf(stderr, "ipcview_listing: %s: %s\n", what, strerror(errno));
    exit(1);
}

void make_segments(long count) {
    for (long i = 0; i < count; ++i) {
        int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0640);
        if (id < 0) die("shmget");
        shmid_ds ds;
        if (shmctl(id, IPC_STAT, &ds) != 0) die("IPC_STAT");
        ds.shm_perm.uid = owners[i % std::size(owners)];
        if (shmctl(id, IPC_SET, &ds) != 0) die("IPC_SET");
    }
}

// Wall-clock seconds of one run of `argv` with its output thrown away.
double time_run(char *const argv[]) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid;
    if ((errno = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ)) != 0) die(argv[0]);
    int status;
    if (waitpid(pid, &status, 0) < 0) die("waitpid");
    clock_gettime(CLOCK_MONOTONIC, &end);
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "ipcview_listing: %s failed\n", argv[0]);
        exit(1);
    }
    return double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) / 1e9;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s IPCVIEW SEGMENTS RUNS\n", argv[0]);
        return 2;
    }
    long count = strtol(argv[2], nullptr, 10);
    long runs = strtol(argv[3], nullptr, 10);
    make_segments(count);

    char view_flag[] = "-m", json_flag[] = "--json", table[] = "/proc/sysvipc/shm",
         cat[] = "/bin/cat";
    char *view_argv[] = {argv[1], view_flag, nullptr};
    char *json_argv[] = {argv[1], view_flag, json_flag, nullptr};
    char *cat_argv[] = {cat, table, nullptr};
    std::vector<double> view_times, json_times, cat_times;
    // Take turns so that all three see the same state of the machine.
    for (long i = 0; i < runs; ++i) {
        view_times.push_back(time_run(view_argv));
        json_times.push_back(time_run(json_argv));
        cat_times.push_back(time_run(cat_argv));
    }
    double view = median(view_times), json = median(json_times), kernel = median(cat_times);
    printf("segments: %ld, runs: %ld (medians)\n", count, runs);
    printf("ipcview -m:             %8.3f ms\n", view * 1e3);
    printf("ipcview -m --json:      %8.3f ms\n", json * 1e3);
    printf("cat /proc/sysvipc/shm:  %8.3f ms\n", kernel * 1e3);
    printf("ratio, plain:           %8.2f (goal: at most 3)\n", view / kernel);
    printf("ratio, JSON to plain:   %8.2f (goal: about 1)\n", json / view);
    return 0;
}
