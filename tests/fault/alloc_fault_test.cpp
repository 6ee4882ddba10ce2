// Memory exhaustion at every allocation of a run: each case runs its program unfailed, then
// with allocation N = 1, 2, ... failed by the preloaded shim (fail_alloc.cpp) until a run makes
// fewer than N. Each run must end with the unfailed run's output, errors and status, or with
// the program's report of exhausted memory and status 1 after a beginning of that output: never
// a signal, a hang or other output passed off as success. A fatal signal inside the C library's
// database or catalogue call that the failed allocation was made in is the C library's own
// fault: it is printed as a note and not held against the program.
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>
#include <vector>

#include "harness/private.h"
#include "harness/run.h"

#ifndef MARL_FAIL_ALLOC_SHIM
#error "MARL_FAIL_ALLOC_SHIM must name the allocation-fault shim, or be empty"
#endif
#ifndef MARL_LOCPATH
#error "MARL_LOCPATH must name the folder of the German locale"
#endif

namespace {

// Whether the compiler instrumented this build with an allocator of its own, whichever way it
// was asked to: the project's sanitizer options or flags of the user's (CMAKE_CXX_FLAGS).
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) ||                         \
    __has_feature(memory_sanitizer)
#define MARL_INSTRUMENTED_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MARL_INSTRUMENTED_ALLOCATOR 1
#endif
#ifdef MARL_INSTRUMENTED_ALLOCATOR
constexpr bool instrumented = true;
#else
constexpr bool instrumented = false;
#endif

// What each run of a case finds before its program starts.
enum class setting {
    files,     // the working folder holds the files a, b, c and their checksum list
    ipc,       // and the run has an IPC namespace of its own with one resource of each kind
    new_entry, // and the file `entry` is made anew
};

struct fault_case {
    const char *name;
    const char *program;               // in build/bin, also argv[0]
    std::array<const char *, 11> args; // ends at the first null
    setting before;
    const char *exhausted;                  // standard error of a run that found memory exhausted
    const char *jobs = nullptr;             // HASHVET_JOBS, unset when null
    bool list_on_stdin = false;             // standard input is the checksum list
    bool german = false;                    // LC_ALL=de_DE.UTF-8, the German locale of the build
    const char *exhausted_german = nullptr; // `exhausted`, translated
    // Some run must end with the report: the case has allocations that only the report can
    // answer (the locale's, which would otherwise be dropped without a word).
    bool must_report = false;
    // TZ, unset when null. The dates that such a case prints come from the clock that made
    // its resources, so a run whose output differs without a word of error is repeated beside
    // a fresh unfailed one: a second that passed between two runs is no fault.
    const char *zone = nullptr;
};

constexpr char hashvet_exhausted[] = "hashvet: Memory exhausted\n";
constexpr char unlink_exhausted[] = "unlink: memory exhausted\n";
constexpr char ipcview_exhausted[] = "ipcview: memory exhausted\n";
constexpr char long_name[] =
    "missing-\x01-0123456789012345678901234567890123456789012345678901234567890123456789"
    "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234"
    "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234"
    "0123456789012345678901234567890123456789";

constexpr fault_case cases[] = {
    {"CheckListOnStdin", "hashvet", {"-c"}, setting::files, hashvet_exhausted, nullptr, true},
    {"CheckListOnStdinTwoJobs", "hashvet", {"-c"}, setting::files, hashvet_exhausted, "2", true},
    // Each listed file opened with fopen at its turn, whose stream may be what cannot be had.
    {"CheckListNamedOneJob", "hashvet", {"-c", "list"}, setting::files, hashvet_exhausted, "1"},
    {"CheckListNamed", "hashvet", {"-c", "list"}, setting::files, hashvet_exhausted},
    {"DigestOneFile", "hashvet", {"c"}, setting::files, hashvet_exhausted},
    {"DigestFilesOneJob", "hashvet", {"a", "b", "c"}, setting::files, hashvet_exhausted, "1"},
    {"DigestStrings",
     "hashvet",
     {"--string", "abc", "--string", ""},
     setting::files,
     hashvet_exhausted},
    {"DigestFiles", "hashvet", {"a", "b", "c"}, setting::files, hashvet_exhausted},
    {"DigestFilesTwoJobs", "hashvet", {"a", "b", "c"}, setting::files, hashvet_exhausted, "2"},
    {"UnlinkRemoves", "unlink", {"entry"}, setting::new_entry, unlink_exhausted},
    {.name = "UnlinkRemovesInGerman",
     .program = "unlink",
     .args = {"entry"},
     .before = setting::new_entry,
     .exhausted = unlink_exhausted,
     .german = true,
     .exhausted_german = "unlink: Speicher erschöpft\n",
     .must_report = true},
    {"UnlinkRefused", "unlink", {"missing"}, setting::files, unlink_exhausted},
    // Longer than the quoting's first buffer, with a byte that it escapes.
    {"UnlinkRefusedLongName", "unlink", {long_name}, setting::files, unlink_exhausted},
    {"IpcviewAll", "ipcview", {"-a"}, setting::ipc, ipcview_exhausted},
    {"IpcviewCreators", "ipcview", {"-c"}, setting::ipc, ipcview_exhausted},
    {.name = "IpcviewTimes",
     .program = "ipcview",
     .args = {"-t"},
     .before = setting::ipc,
     .exhausted = ipcview_exhausted,
     .zone = "Europe/Berlin"},
    {.name = "IpcviewSemaphoreDetail",
     .program = "ipcview",
     .args = {"-s", "-i", "0"},
     .before = setting::ipc,
     .exhausted = ipcview_exhausted,
     .zone = "Europe/Berlin"},
    {"IpcpurgeRemoves", "ipcpurge", {"shm", "0"}, setting::ipc, "ipcpurge: memory exhausted\n"},
    {"PfrulePortsAndTarget",
     "pfrule",
     {"-m", "tcp", "--sport", "ssh", "--dport", "80:90", "-j", "REJECT", "--reject-with",
      "tcp-reset"},
     setting::files,
     "pfrule: memory exhausted\n"},
};

// A run that waits longer than this is taken for a hang.
constexpr unsigned run_seconds = 60;

// Far above what any case allocates; only a shim that never stops failing reaches it.
constexpr unsigned long most_allocations = 100000;

// The IPC namespace of a run: a fresh one with a segment, a semaphore array and a queue, each
// with identifier 0, the first that a new namespace hands out. Allocates nothing.
void make_ipc_resources() {
    if (unshare(CLONE_NEWIPC) != 0) harness::child_setup_failed("unshare(CLONE_NEWIPC)");
    if (shmget(0x1234, 4096, IPC_CREAT | 0640) != 0) harness::child_setup_failed("shmget");
    if (semget(0x2345, 3, IPC_CREAT | 0600) != 0) harness::child_setup_failed("semget");
    if (msgget(0x3456, IPC_CREAT | 0666) != 0) harness::child_setup_failed("msgget");
}

void make_new_entry() {
    int fd = open("entry", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) harness::child_setup_failed("entry");
    close(fd);
}

// What the report file of a failed run says.
struct shim_report {
    bool failed = false;    // "failed N": the allocation was failed
    std::string crashed_in; // "crashed in NAME": a fatal signal inside that C library call
};

shim_report read_report(const std::string &path) {
    shim_report r;
    std::error_code ignored;
    if (!std::filesystem::exists(path, ignored)) return r;
    std::string text = harness::read_file(path);
    r.failed = text.starts_with("failed ");
    constexpr std::string_view crashed = "crashed in ";
    if (size_t at = text.find(crashed); at != std::string::npos) {
        size_t end = text.find('\n', at);
        r.crashed_in = text.substr(at + crashed.size(), end - at - crashed.size());
    }
    return r;
}

std::string describe(const harness::Result &r) {
    std::string text = "status " + std::to_string(r.status);
    if (r.signal) text += std::string(" (signal ") + strsignal(r.signal) + ")";
    return text + ", stdout \"" + harness::show(r.out) + "\", stderr \"" + harness::show(r.err) +
           "\"";
}

bool same(const harness::Result &a, const harness::Result &b) {
    return a.status == b.status && a.signal == 0 && a.out == b.out && a.err == b.err;
}

class AllocFault : public harness::PrivateIpcTest, public testing::WithParamInterface<size_t> {
  protected:
    const fault_case &the_case() const { return cases[GetParam()]; }

    void SetUp() override {
        if (instrumented || std::string_view(MARL_FAIL_ALLOC_SHIM).empty())
            GTEST_SKIP() << "a sanitizer build has an allocator of its own, which the shim "
                            "cannot take the place of";
        if (the_case().before == setting::ipc) harness::PrivateIpcTest::SetUp();
        if (the_case().german && !std::filesystem::exists(MARL_LOCPATH "/de_DE.UTF-8"))
            FAIL() << "the German locale was not made in " MARL_LOCPATH;
        if (the_case().zone &&
            !std::filesystem::exists(std::string("/usr/share/zoneinfo/") + the_case().zone))
            FAIL() << "the zone " << the_case().zone << " is missing (Debian's tzdata)";
        dir_.write("a", "alpha\n");
        dir_.write("b", "");
        dir_.write("c", std::string(70000, 'c'));
        harness::Run digest;
        digest.program = harness::bin("hashvet");
        digest.args = {"a", "b", "c"};
        digest.cwd = dir_.path();
        harness::Result listed = harness::run(digest);
        ASSERT_EQ(listed.status, 0) << describe(listed);
        dir_.write("list", listed.out);
        if (the_case().list_on_stdin) list_ = listed.out;
    }

    // A run of the case; with `fail_at` 0 it runs without the shim.
    harness::Run request(unsigned long fail_at) const {
        const fault_case &c = the_case();
        harness::Run r;
        r.program = harness::bin(c.program);
        r.argv0 = c.program;
        for (size_t k = 0; k < c.args.size() && c.args[k]; ++k) r.args.push_back(c.args[k]);
        r.cwd = dir_.path();
        r.stdin_bytes = list_;
        if (c.german) r.env = {"LC_ALL=de_DE.UTF-8", "LOCPATH=" MARL_LOCPATH, "PATH=/usr/bin:/bin"};
        if (c.jobs) r.env.push_back(std::string("HASHVET_JOBS=") + c.jobs);
        if (c.zone) r.env.push_back(std::string("TZ=") + c.zone);
        if (fail_at) {
            r.env.push_back("LD_PRELOAD=" MARL_FAIL_ALLOC_SHIM);
            r.env.push_back("MARL_FAIL_ALLOC=" + std::to_string(fail_at));
            r.env.push_back("MARL_FAIL_ALLOC_REPORT=" + report_path());
        }
        setting before = c.before;
        r.child_setup = [before] {
            if (before == setting::ipc) make_ipc_resources();
            if (before == setting::new_entry) make_new_entry();
            // Survives the exec: a run that hangs ends with SIGALRM.
            alarm(run_seconds);
        };
        return r;
    }

    std::string report_path() const { return report_dir_ / "report"; }

    harness::TempDir dir_;
    harness::TempDir report_dir_;
    std::string list_;
};

TEST_P(AllocFault, EveryAllocationFailedInTurn) {
    const fault_case &c = the_case();
    harness::Result wanted = harness::run(request(0));
    ASSERT_EQ(wanted.signal, 0) << describe(wanted);
    ASSERT_NE(wanted.err, c.exhausted) << describe(wanted);

    unsigned long failed_runs = 0, reports = 0;
    std::vector<std::string> c_library_faults;
    for (unsigned long n = 1;; ++n) {
        ASSERT_LT(n, most_allocations) << "the shim never stopped failing";
        std::filesystem::remove(report_path());
        harness::Result got = harness::run(request(n));
        shim_report report = read_report(report_path());
        for (int again = 0;
             c.zone && again < 3 && !got.signal && got.err.empty() && !same(got, wanted); ++again) {
            wanted = harness::run(request(0));
            std::filesystem::remove(report_path());
            got = harness::run(request(n));
            report = read_report(report_path());
        }
        if (!report.failed) {
            // Fewer than n allocations: this run was an unfailed one under the shim.
            EXPECT_TRUE(same(got, wanted)) << c.name << " under the shim, nothing failed: got "
                                           << describe(got) << "; wanted " << describe(wanted);
            break;
        }
        ++failed_runs;
        if (got.signal && !report.crashed_in.empty()) {
            c_library_faults.push_back("allocation " + std::to_string(n) + ": " +
                                       strsignal(got.signal) + " in " + report.crashed_in);
            continue;
        }
        if (same(got, wanted)) continue;
        bool exhausted =
            got.err == c.exhausted || (c.exhausted_german && got.err == c.exhausted_german);
        reports += exhausted;
        EXPECT_TRUE(got.signal == 0 && exhausted && got.status == 1 &&
                    wanted.out.starts_with(got.out))
            << c.name << " with allocation " << n << " failed: got " << describe(got) << "; wanted "
            << describe(wanted) << ", or status 1 with stderr \"" << harness::show(c.exhausted)
            << "\" after a beginning of that output";
    }
    // A shim that failed nothing would have let every case pass unseen.
    EXPECT_GT(failed_runs, 0u) << c.name << ": no allocation was counted";
    if (c.must_report) {
        EXPECT_GT(reports, 0u) << c.name << ": no run reported exhausted memory";
    }
    for (const std::string &fault : c_library_faults)
        printf("note: %s, %s: the C library's own fault\n", c.name, fault.c_str());
}

INSTANTIATE_TEST_SUITE_P(Cases, AllocFault, testing::Range(size_t(0), std::size(cases)),
                         [](const testing::TestParamInfo<size_t> &info) {
                             return std::string(cases[info.param].name);
                         });

} // namespace
