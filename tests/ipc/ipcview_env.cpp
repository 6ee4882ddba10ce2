// The namespaces, files and seccomp filters behind the ipcview tests.
#include "ipc/ipcview_env.h"

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/filter.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "harness/seccomp.h"

namespace ipctest {

using harness::child_setup_failed;
using harness::seccomp_arg_low;
using harness::seccomp_native_arch;

void kernel_setting(const char *name, const std::string &value) {
    std::string path = std::string("/proc/sys/kernel/") + name;
    FILE *f = fopen(path.c_str(), "w");
    if (!f) {
        ADD_FAILURE() << path << ": " << strerror(errno);
        return;
    }
    fputs(value.c_str(), f);
    EXPECT_EQ(fclose(f), 0) << path << " = " << value << ": " << strerror(errno);
}

std::string fmt(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    char *text = nullptr;
    int n = vasprintf(&text, format, ap);
    va_end(ap);
    std::string s = n >= 0 ? std::string(text, size_t(n)) : std::string("<fmt failed>");
    free(text);
    return s;
}

std::string utc_strftime(time_t when, const char *format) {
    tm parts;
    gmtime_r(&when, &parts);
    char text[64];
    strftime(text, sizeof text, format, &parts);
    return text;
}

std::string utc_date(time_t when) {
    return utc_strftime(when, "%a %b %e %H:%M:%S %Y");
}

std::string utc_short_date(time_t when) {
    return utc_date(when).substr(4, 16);
}

namespace {

// The command word of the C library's IPC calls may carry the record-version bit.
constexpr uint32_t ipc_64 = 0x100;

// How one control call reaches the kernel: its system call number, the argument that holds
// the multiplexer's call number (with `call`), when it goes through the multiplexer, and the
// arguments that hold the command and the semaphore number.
struct call_shape {
    int nr;
    int call_arg;
    uint32_t call;
    int cmd_arg;
    int semnum_arg;
};

// The ways that the C library may take to the facility's control call.
std::vector<call_shape> shapes_of(facility which) {
    switch (which) {
    case facility::shm:
        return {
            {__NR_shmctl, -1, 0, 1, -1},
#ifdef __NR_ipc
            {__NR_ipc, 0, 24, 2, -1},
#endif
        };
    case facility::sem:
        return {
            {__NR_semctl, -1, 0, 2, 1},
#ifdef __NR_ipc
            {__NR_ipc, 0, 3, 3, 2},
#endif
        };
    case facility::msg:
        return {
            {__NR_msgctl, -1, 0, 1, -1},
#ifdef __NR_ipc
            {__NR_ipc, 0, 14, 2, -1},
#endif
        };
    }
    return {};
}

// A filter that answers each fault's call and lets every other call through.
std::vector<sock_filter> filter_for(const std::vector<fault> &faults) {
    std::vector<sock_filter> prog;
    prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, seccomp_native_arch, 1, 0));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    for (const fault &f : faults) {
        uint32_t action = f.err ? SECCOMP_RET_ERRNO | uint32_t(f.err) : SECCOMP_RET_USER_NOTIF;
        for (const call_shape &shape : shapes_of(f.which)) {
            // Each block falls through to the next one when its call does not match.
            std::vector<sock_filter> block;
            auto expect = [&](uint32_t offset, uint32_t mask, uint32_t value) {
                block.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset));
                if (mask != ~0u) block.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, mask));
                block.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 0));
            };
            expect(offsetof(seccomp_data, nr), ~0u, uint32_t(shape.nr));
            if (shape.call_arg >= 0) expect(seccomp_arg_low(shape.call_arg), 0xffff, shape.call);
            expect(seccomp_arg_low(shape.cmd_arg), ~ipc_64, uint32_t(f.cmd));
            if (f.semnum >= 0) expect(seccomp_arg_low(shape.semnum_arg), ~0u, uint32_t(f.semnum));
            block.push_back(BPF_STMT(BPF_RET | BPF_K, action));
            // Every test jumps past the block's end when it fails.
            for (size_t i = 0; i < block.size(); ++i)
                if (BPF_CLASS(block[i].code) == BPF_JMP)
                    block[i].jf = uint8_t(block.size() - i - 1);
            prog.insert(prog.end(), block.begin(), block.end());
        }
    }
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return prog;
}

// A one-byte message with room for one descriptor, as SCM_RIGHTS carries it.
struct fd_message {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    fd_message() {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    fd_message(const fd_message &) = delete;
};

void send_fd(int sock, int fd) {
    fd_message m;
    cmsghdr *c = CMSG_FIRSTHDR(&m.msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
    if (sendmsg(sock, &m.msg, 0) != 1) child_setup_failed("sendmsg");
}

int receive_fd(int sock) {
    fd_message m;
    ssize_t got;
    while ((got = recvmsg(sock, &m.msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (got != 1) return -1;
    cmsghdr *c = CMSG_FIRSTHDR(&m.msg);
    if (!c || c->cmsg_type != SCM_RIGHTS) return -1;
    int fd;
    memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

// Answers the program's waiting calls: runs `on_call` once per call, then lets the call go
// on to the kernel. Ends when the program has gone.
void supervise(int sock, const std::function<void()> &on_call) {
    int listener = receive_fd(sock);
    if (listener < 0) return;
    for (;;) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, -1) < 0 && errno == EINTR) continue;
        if (!(p.revents & POLLIN)) break;
        seccomp_notif req{};
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) {
            // A call that a signal took back before it was received leaves nothing to answer;
            // a supervisor that went on no longer would leave the others unanswered.
            if (errno == ENOENT || errno == EINTR) continue;
            break;
        }
        if (on_call) on_call();
        seccomp_notif_resp resp{};
        resp.id = req.id;
        resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
    }
    close(listener);
}

const char *name_of(facility which) {
    switch (which) {
    case facility::shm:
        return "shmctl";
    case facility::sem:
        return "semctl";
    case facility::msg:
        return "msgctl";
    }
    return "?";
}

} // namespace

harness::Result IpcviewTest::view(std::vector<std::string> args, std::vector<fault> faults,
                                  harness::Stdout out, std::function<void()> on_call) {
    std::string passwd_file = dir.write("passwd", passwd);
    std::string group_file = dir.write("group", group);
    std::string nsswitch_file = dir.write("nsswitch.conf", "passwd: files\ngroup: files\n");
    std::vector<sock_filter> prog = filter_for(faults);
    bool waits = false;
    for (const fault &f : faults) waits = waits || f.err == 0;
    // Prepared here, as the child allocates nothing.
    const harness::Bind binds[] = {{passwd_file.c_str(), "/etc/passwd"},
                                   {group_file.c_str(), "/etc/group"},
                                   {nsswitch_file.c_str(), "/etc/nsswitch.conf"}};
    size_t bind_count = access("/etc/nsswitch.conf", F_OK) == 0 ? 3 : 2;
    int socks[2] = {-1, -1};
    if (waits && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socks) != 0)
        ADD_FAILURE() << "socketpair: " << strerror(errno);

    harness::Run request;
    request.program = harness::bin("ipcview");
    request.argv0 = "ipcview";
    request.args = std::move(args);
    request.env.push_back("TZ=UTC");
    request.out = out;
    request.child_setup = [&] {
        harness::private_mounts(std::span(binds, bind_count));
        if (unprivileged) harness::become_unprivileged();
        if (faults.empty()) return;
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) child_setup_failed("PR_SET_NO_NEW_PRIVS");
        sock_fprog fprog{uint16_t(prog.size()), prog.data()};
        if (!waits) {
            if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0)
                child_setup_failed("PR_SET_SECCOMP");
            return;
        }
        long listener = syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER,
                                SECCOMP_FILTER_FLAG_NEW_LISTENER, &fprog);
        if (listener < 0) child_setup_failed("seccomp");
        send_fd(socks[1], int(listener));
    };

    // Started once the child exists: a fork that copies a thread's held lock into the child
    // could leave it stuck before its exec.
    std::thread supervisor;
    if (waits) request.started = [&] { supervisor = std::thread(supervise, socks[0], on_call); };
    harness::Result r = harness::run(request);
    if (waits) {
        // A child that never sent its listener leaves the supervisor waiting for it.
        close(socks[1]);
        if (supervisor.joinable()) supervisor.join(); // not when the fork failed
        close(socks[0]);
    }
    return r;
}

void IpcviewTest::expect_outputs(const std::vector<output_case> &cases) {
    for (const output_case &c : cases) {
        std::string line = "ipcview";
        for (const auto &a : c.args) line += " " + a;
        for (const fault &f : c.faults)
            line += fmt(" (%s command %d failing with errno %d)", name_of(f.which), f.cmd, f.err);
        harness::Result r = view(c.args, c.faults);
        EXPECT_EQ(r.out, c.out) << line << "\n  got:  " << harness::show(r.out)
                                << "\n  want: " << harness::show(c.out);
        EXPECT_EQ(r.err, "") << line;
        EXPECT_EQ(r.status, 0) << line;
    }
}

} // namespace ipctest
