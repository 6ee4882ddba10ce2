// The private IPC and mount namespaces behind the tests that need them.
#include "harness/private.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

namespace harness {

void PrivateIpcTest::SetUp() {
    if (unshare(CLONE_NEWIPC) == 0) return;
    std::string reason = std::string("cannot enter a private IPC namespace: ") + strerror(errno);
    const char *ci = getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << reason;
    GTEST_SKIP() << reason;
}

void child_setup_failed(const char *what) {
    dprintf(2, "child setup: %s: %s\n", what, strerror(errno));
    _exit(126);
}

void private_mounts(std::span<const Bind> binds) {
    if (unshare(CLONE_NEWNS) != 0) child_setup_failed("unshare(CLONE_NEWNS)");
    // Private first, so that no mount made here propagates back to the machine.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        child_setup_failed("mount --make-rprivate /");
    for (const Bind &b : binds) {
        int made = b.from ? mount(b.from, b.to, nullptr, MS_BIND, nullptr)
                          : mount("none", b.to, "tmpfs", MS_RDONLY, nullptr);
        if (made != 0) child_setup_failed(b.to);
    }
}

} // namespace harness
