// Private namespaces for the tests: a fixture whose test runs in an IPC namespace of its own,
// and a child set-up that gives a program under test a mount namespace of its own with files
// or folders bound over the system's. Both need root or CAP_SYS_ADMIN.
#pragma once

#include <gtest/gtest.h>
#include <span>

namespace harness {

// A test that enters a fresh IPC namespace of the test process before its body, so the
// kernel's IPC tables hold only what the test makes there, and the programs it runs see the
// same. Where the namespace is refused, the test is skipped, or fails when CI=true.
class PrivateIpcTest : public testing::Test {
  protected:
    void SetUp() override;
};

// For Run::child_setup: reports a failed step of the set-up on standard error as
// "child setup: WHAT: REASON" (the reason from errno) and ends the child with _exit(126).
[[noreturn]] void child_setup_failed(const char *what);

// One mount: `from` (a file or a folder) is seen at `to`, which must be of its kind; or, when
// `from` is null, an empty read-only folder hides the folder `to`.
struct Bind {
    const char *from;
    const char *to;
};

// For Run::child_setup: moves the child into a private mount namespace where nothing that is
// mounted reaches the machine's mount table, and makes each of `binds` there. It allocates
// nothing, so it is safe in the child of a process that has threads; a failure ends the child
// through child_setup_failed.
void private_mounts(std::span<const Bind> binds);

} // namespace harness
