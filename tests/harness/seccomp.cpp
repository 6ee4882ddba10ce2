// The filter that refuses private descriptor tables.
#include "harness/seccomp.h"

#include <cerrno>
#include <iterator>
#include <linux/filter.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include "harness/private.h"

namespace harness {

// The kernel keeps the filter across exec, so installing it in the child before exec also binds
// the program that then runs.
void refuse_private_descriptor_tables() {
    // Jump offsets count from the next instruction: a call other than unshare skips 3, landing on
    // the final ALLOW, so adding or removing a line means recounting them.
    static constexpr sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, seccomp_native_arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unshare, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, seccomp_arg_low(0)),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_FILES, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog fprog{uint16_t(std::size(program)), const_cast<sock_filter *>(program)};
    // Must come first: without CAP_SYS_ADMIN the kernel refuses a filter unless no_new_privs is
    // set.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) child_setup_failed("PR_SET_NO_NEW_PRIVS");
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0)
        child_setup_failed("PR_SET_SECCOMP");
}

} // namespace harness
