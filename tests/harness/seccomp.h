// Seccomp filters for the tests' child set-ups: the pieces that every filter of the suite
// starts with, and a policy that refuses private descriptor tables, as some container
// runtimes do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <linux/audit.h>
#include <linux/seccomp.h>

namespace harness {

// The architecture word of this build's own system calls, which a filter checks before it
// trusts a call number.
#if defined(__x86_64__)
inline constexpr uint32_t seccomp_native_arch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
inline constexpr uint32_t seccomp_native_arch = AUDIT_ARCH_I386;
#else
#error "the seccomp filters of these tests know x86 only"
#endif

// Where the low 32 bits of system call argument `i` lie in seccomp_data, on a
// little-endian machine.
constexpr uint32_t seccomp_arg_low(int i) {
    return uint32_t(offsetof(seccomp_data, args) + 8 * size_t(i));
}

// For Run::child_setup: from here on every unshare(2) whose flags ask for CLONE_FILES fails
// with EPERM; every other call goes through. Allocates nothing; a failure ends the child
// through child_setup_failed.
void refuse_private_descriptor_tables();

} // namespace harness
