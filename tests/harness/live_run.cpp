// The live runner: run() on a thread of its own, with the child's standard streams moved onto
// pipes that the test holds, and the child's process id sent back so that a test that gives
// up can end it.
#include "harness/live_run.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace harness {

namespace {

// The two ends of a pipe or a terminal, which the test closes one by one.
struct Ends {
    int read = -1, write = -1;
};

Ends make_pipe() {
    Ends ends;
    int fd[2];
    if (pipe2(fd, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return ends;
    }
    ends.read = fd[0];
    ends.write = fd[1];
    return ends;
}

// A pseudo-terminal: the test reads the master, the child writes the slave. Raw, so that
// what the child writes arrives unchanged (no carriage returns added).
Ends make_terminal() {
    Ends ends;
    ends.read = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[64];
    if (ends.read < 0 || grantpt(ends.read) != 0 || unlockpt(ends.read) != 0 ||
        ptsname_r(ends.read, name, sizeof name) != 0) {
        ADD_FAILURE() << "pseudo-terminal: " << strerror(errno);
        return ends;
    }
    ends.write = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios mode;
    if (ends.write < 0 || tcgetattr(ends.write, &mode) != 0) {
        ADD_FAILURE() << name << ": " << strerror(errno);
        return ends;
    }
    cfmakeraw(&mode);
    if (tcsetattr(ends.write, TCSANOW, &mode) != 0)
        ADD_FAILURE() << name << ": " << strerror(errno);
    return ends;
}

void close_fd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

} // namespace

LiveRun::LiveRun(Run request, LiveOutput output) {
    Ends in = make_pipe(), pid = make_pipe();
    Ends out = output == LiveOutput::terminal ? make_terminal() : make_pipe();
    bool own_stdin = !request.stdin_path;
    request.stdin_bytes.clear();
    request.out = Stdout::capture;
    std::function<void()> setup = std::move(request.child_setup);
    request.child_setup = [=] {
        if (own_stdin && dup2(in.read, 0) != 0) _exit(126);
        if (dup2(out.write, 1) != 1 || dup2(1, 2) != 2) _exit(126);
        pid_t self = getpid();
        if (write(pid.write, &self, sizeof self) != sizeof self) _exit(126);
        if (setup) setup();
    };
    in_ = in.write;
    out_ = out.read;
    // The child's ends stay open here until run() is back, so the output's end comes only
    // once the child has gone; whichever of the child or run() ends first ends the pid pipe.
    runner_ = std::thread([this, request = std::move(request), in, out, pid]() mutable {
        result_ = run(request);
        ended_ = true;
        close_fd(in.read);
        close_fd(out.write);
        close_fd(pid.write);
    });
    pid_t child = 0;
    ssize_t got;
    while ((got = read(pid.read, &child, sizeof child)) < 0 && errno == EINTR) {
    }
    if (got == sizeof child) pid_ = child;
    close_fd(pid.read);
}

LiveRun::~LiveRun() {
    if (finished_) return;
    if (pid_ > 0 && !ended_) kill(pid_, SIGKILL);
    finish([](std::string_view) {});
}

void LiveRun::close_input() {
    close_fd(in_);
}

void LiveRun::read_some(int timeout_ms, const std::function<void(std::string_view)> &sink) {
    pollfd ready = {out_, POLLIN, 0};
    int n = poll(&ready, 1, timeout_ms);
    if (n <= 0) return;
    char buf[65536];
    ssize_t got = read(out_, buf, sizeof buf);
    if (got > 0) {
        if (sink)
            sink(std::string_view(buf, size_t(got)));
        else
            output_.append(buf, size_t(got));
    } else if (got == 0 || errno != EINTR) {
        // A terminal whose last writer has gone reads EIO rather than an end.
        close_fd(out_);
    }
}

const std::string &LiveRun::read_lines(size_t lines, std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (out_ >= 0 && size_t(std::count(output_.begin(), output_.end(), '\n')) < lines) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        read_some(int(left.count()), {});
    }
    return output_;
}

Result LiveRun::finish(const std::function<void(std::string_view)> &sink) {
    close_input();
    while (out_ >= 0) read_some(-1, sink);
    if (runner_.joinable()) runner_.join();
    finished_ = true;
    Result result = result_;
    result.out = output_ + result.out;
    return result;
}

} // namespace harness
