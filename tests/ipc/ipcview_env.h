// The world that the ipcview tests run in: a fresh IPC namespace of the test process for
// each test (so the kernel's tables hold only what the test made), a private mount namespace
// for the program with the test's own user and group files bound over the system's, TZ=UTC,
// and system calls made to fail or to wait in the program through a seccomp filter.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "harness/private.h"
#include "harness/run.h"

namespace ipctest {

enum class facility { shm, sem, msg };

// A control call of the program that the kernel answers differently: the `facility`'s
// control call with command `cmd` (and, when `semnum` >= 0, that semaphore number) fails
// with `err`; or, when `err` is 0, waits until the test's `on_call` has run and then goes to
// the kernel as usual.
struct fault {
    facility which;
    int cmd;
    int err;
    int semnum = -1;
};

// A run of ipcview and the standard output that it must give, with nothing on standard
// error and exit status 0; `faults` as for IpcviewTest::view.
struct output_case {
    std::vector<std::string> args;
    std::string out;
    std::vector<fault> faults = {};
};

// The owner of a resource, and the owner piece that a default row must show for it, up to
// the permissions.
struct owner_case {
    uid_t uid;
    const char *piece;
};

// Writes `value` to /proc/sys/kernel/`name`, a setting of the test's own IPC namespace.
void kernel_setting(const char *name, const std::string &value);

// printf into a string: the tests write each row's layout out as a format of their own.
std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));

// `when` in UTC, laid out by strftime's `format` (the result must fit in 63 bytes).
std::string utc_strftime(time_t when, const char *format);
// ctime's text in UTC without its newline: "Thu Jan  1 00:00:00 1970".
std::string utc_date(time_t when);
// The same from its month on, cut before the year: "Jan  1 00:00:00 ".
std::string utc_short_date(time_t when);

// Each test runs in a fresh IPC namespace of its own.
class IpcviewTest : public harness::PrivateIpcTest {
  public:
    // Runs ipcview with `args` in a private mount namespace where /etc/passwd and /etc/group
    // are `passwd` and `group`, with TZ=UTC. `faults` are installed just before the exec.
    // With a fault whose `err` is 0, `on_call` runs in the test while the program waits in
    // that call.
    harness::Result view(std::vector<std::string> args, std::vector<fault> faults = {},
                         harness::Stdout out = harness::Stdout::capture,
                         std::function<void()> on_call = {});

    // Runs every case and checks its output, its silence on standard error and its status.
    void expect_outputs(const std::vector<output_case> &cases);

    // The user and group files that the program sees.
    std::string passwd = "root:x:0:0:root:/root:/bin/sh\n"
                         "alice:x:1001:1001::/home/alice:/bin/sh\n"
                         "tenletters:x:1010:1001::/:/bin/sh\n"
                         "longusername:x:1012:1001::/:/bin/sh\n";
    std::string group = "root:x:0:\n"
                        "staff:x:1001:\n"
                        "longgroupname:x:1012:\n";

    harness::TempDir dir;

    // When set, view runs the program as harness::unprivileged_id, after its mounts are made.
    bool unprivileged = false;
};

} // namespace ipctest
