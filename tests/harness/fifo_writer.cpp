// The FIFO writer's child process and how it ended.
#include "harness/fifo_writer.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/close_range.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace harness {

namespace {

// The state letter of process `pid` (/proc/PID/stat), or 0 when it cannot be read.
char state_of(pid_t pid) {
    char path[64], text[512];
    snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    FILE *stat = fopen(path, "re");
    if (!stat) return 0;
    size_t got = fread(text, 1, sizeof text - 1, stat);
    fclose(stat);
    text[got] = '\0';
    // The name in parentheses may hold anything; the state follows the last one.
    const char *end = strrchr(text, ')');
    return end && end[1] == ' ' ? end[2] : 0;
}

} // namespace

FifoWriter::FifoWriter(const std::string &path, std::string bytes,
                       std::chrono::milliseconds within) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        // Only calls that are safe after a fork in a process with threads.
        signal(SIGPIPE, SIG_DFL);
        sigset_t all;
        sigemptyset(&all);
        sigprocmask(SIG_SETMASK, &all, nullptr);
        alarm(10);
        if (write(ready[1], "w", 1) != 1) _exit(120);
        // Nothing of the test's, which may hold the other end of a FIFO the reader waits on.
        if (close_range(3, ~0u, 0) != 0) _exit(124);
        int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) _exit(121);
        for (size_t done = 0; done < bytes.size();) {
            ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) _exit(122);
            done += size_t(wrote);
        }
        _exit(close(fd) == 0 ? 0 : 123);
    }
    close(ready[1]);
    if (pid_ < 0) {
        close(ready[0]);
        ADD_FAILURE() << "fork: " << strerror(errno);
        return;
    }
    char mark;
    ssize_t got;
    do got = read(ready[0], &mark, 1);
    while (got < 0 && errno == EINTR);
    close(ready[0]);
    // Past its mark the child's only wait is the open's, for a reader.
    auto deadline = std::chrono::steady_clock::now() + within;
    while (state_of(pid_) == 'R' && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FifoWriter::~FifoWriter() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

std::string FifoWriter::finish(std::chrono::milliseconds within) {
    if (!ended_.empty()) return ended_;
    ended_ = wait_for_end(within);
    return ended_;
}

std::string FifoWriter::wait_for_end(std::chrono::milliseconds within) {
    if (pid_ <= 0) return "never started";
    auto deadline = std::chrono::steady_clock::now() + within;
    int status = 0;
    for (;;) {
        pid_t ended = waitpid(pid_, &status, WNOHANG);
        if (ended == pid_) break;
        if (ended < 0 && errno != EINTR) return std::string("waitpid: ") + strerror(errno);
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return "still running";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pid_ = -1;
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "exit " + std::to_string(WEXITSTATUS(status));
}

} // namespace harness
