// The child-process runner behind every command-line test.
#include "harness/run.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef MARL_BIN_DIR
#error "MARL_BIN_DIR must name the folder of the built programs"
#endif
#ifndef MARL_PLUGIN_DIR
#error "MARL_PLUGIN_DIR must name the folder of the built plug-ins"
#endif

namespace harness {

std::vector<std::string> Run::default_env() {
    return {"LC_ALL=C", "PATH=/usr/bin:/bin"};
}

namespace {

// Owns both ends of one pipe. Close-on-exec drops the child's originals at exec, leaving it the
// copies made by dup2; otherwise it would hold the write end of its own input and never read an
// end.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() {
        if (pipe2(fd, O_CLOEXEC) != 0) fd[0] = fd[1] = -1;
    }
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    // The -1 keeps the destructor from closing a reused number, and tells the loop in run() that
    // this stream is done.
    void close_end(int i) {
        if (fd[i] >= 0) close(fd[i]);
        fd[i] = -1;
    }
};

// Puts `from` at descriptor `to` in the child; `from` stays close-on-exec.
void move_fd(int from, int to) {
    // dup2 onto the same number does nothing, so close-on-exec would stay set and exec would close
    // the stream; the flag is cleared by hand.
    if (from == to) {
        fcntl(to, F_SETFD, 0);
        return;
    }
    if (dup2(from, to) < 0) _exit(126);
}

// What the child hands to execve, laid out before the fork: a child of a process that has
// threads (a FUSE server's, a seccomp supervisor's) must not allocate, as another thread may
// have held the allocator's lock at the fork, and a sanitizer's allocator is not fork-safe.
struct exec_plan {
    std::string argv0;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<char *> argv;
    std::vector<char *> envp;

    explicit exec_plan(const Run &request)
        : argv0(request.argv0.value_or(request.program)), args(request.args), env(request.env) {
        // A sanitizer build's settings reach the programs under test whatever environment
        // the test chose for them.
        for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
            const char *value = getenv(name);
            std::string prefix = std::string(name) + "=";
            bool chosen = false;
            for (const auto &e : env) chosen = chosen || e.compare(0, prefix.size(), prefix) == 0;
            if (value && !chosen) env.push_back(prefix + value);
        }
        argv.push_back(argv0.data());
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto &e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    exec_plan(const exec_plan &) = delete;
};

[[noreturn]] void exec_child(const Run &request, const exec_plan &plan, Pipe &in, Pipe &out,
                             Pipe &err) {
    // run() ignores SIGPIPE, and an ignored signal stays ignored across exec, so the default is
    // restored for the program.
    signal(SIGPIPE, SIG_DFL);
    // Opened while the child still has the test's own rights: a child_setup that gives them
    // up may leave it unable to reach the program by its path (a build tree inside a folder
    // that only its owner may enter).
    int program = open(request.program.c_str(), O_PATH | O_CLOEXEC);
    if (program < 0) _exit(127);
    if (request.stdin_path) {
        int fd = open(request.stdin_path->c_str(), O_RDONLY);
        if (fd < 0) _exit(126);
        move_fd(fd, 0);
    } else {
        move_fd(in.fd[0], 0);
    }
    switch (request.out) {
    case Stdout::capture:
        move_fd(out.fd[1], 1);
        break;
    // Writes to /dev/full fail with ENOSPC, as on a full disk.
    case Stdout::dev_full: {
        int fd = open("/dev/full", O_WRONLY);
        if (fd < 0) _exit(126);
        move_fd(fd, 1);
        break;
    }
    case Stdout::closed:
        close(1);
        break;
    }
    // Standard error is in place before the steps below, so a message from child_setup_failed ends
    // up in Result::err.
    move_fd(err.fd[1], 2);
    // The program and stdin_path were opened above, so their relative paths start from the test's
    // working folder, not from `cwd`.
    if (!request.cwd.empty() && chdir(request.cwd.c_str()) != 0) _exit(126);
    // Comes after the streams are placed, so a set-up may replace them, as LiveRun does.
    if (request.child_setup) request.child_setup();

    // By its path where it can still be reached that way, as a user starts it: a program
    // started from a file opened before the set-up entered another mount namespace names
    // itself (/proc/self/exe) by that file's path in the old one, which in a chroot or a
    // container is not the path that it has in its own, and it would look for its
    // catalogues there.
    if (request.program.starts_with('/'))
        execve(request.program.c_str(), plan.argv.data(), plan.envp.data());
    fexecve(program, plan.argv.data(), plan.envp.data());
    _exit(127);
}

} // namespace

Result run(const Run &request) {
    Result result;
    Pipe in, out, err;
    if (in.fd[0] < 0 || out.fd[0] < 0 || err.fd[0] < 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return result;
    }
    // A child that exits without reading its input must not kill the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    exec_plan plan(request);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        return result;
    }
    if (pid == 0) exec_child(request, plan, in, out, err);
    if (request.started) request.started();

    in.close_end(0);
    out.close_end(1);
    err.close_end(1);
    if (request.stdin_path) in.close_end(1);
    size_t written = 0;
    if (in.fd[1] >= 0 && request.stdin_bytes.empty()) in.close_end(1);
    if (in.fd[1] >= 0) fcntl(in.fd[1], F_SETFL, O_NONBLOCK);

    while (out.fd[0] >= 0 || err.fd[0] >= 0 || in.fd[1] >= 0) {
        pollfd fds[3];
        int n = 0;
        int which[3];
        if (in.fd[1] >= 0) fds[n] = {in.fd[1], POLLOUT, 0}, which[n++] = 0;
        if (out.fd[0] >= 0) fds[n] = {out.fd[0], POLLIN, 0}, which[n++] = 1;
        if (err.fd[0] >= 0) fds[n] = {err.fd[0], POLLIN, 0}, which[n++] = 2;
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            ADD_FAILURE() << "poll: " << strerror(errno);
            break;
        }
        for (int k = 0; k < n; ++k) {
            if (!fds[k].revents) continue;
            if (which[k] == 0) {
                ssize_t w = write(in.fd[1], request.stdin_bytes.data() + written,
                                  request.stdin_bytes.size() - written);
                if (w > 0) written += size_t(w);
                if ((w < 0 && errno != EAGAIN) || written == request.stdin_bytes.size())
                    in.close_end(1);
                continue;
            }
            Pipe &p = which[k] == 1 ? out : err;
            std::string &sink = which[k] == 1 ? result.out : result.err;
            char buf[65536];
            ssize_t r = read(p.fd[0], buf, sizeof buf);
            if (r > 0)
                sink.append(buf, size_t(r));
            else if (r == 0 || errno != EINTR)
                p.close_end(0);
        }
    }

    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wstatus)) {
        result.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        result.signal = WTERMSIG(wstatus);
        result.status = 128 + result.signal;
    }
    if (result.status == 127 && result.err.empty())
        ADD_FAILURE() << "could not run " << request.program;
    return result;
}

Result run(const std::string &program, std::vector<std::string> args, std::string stdin_bytes) {
    Run request;
    request.program = program;
    request.args = std::move(args);
    request.stdin_bytes = std::move(stdin_bytes);
    return run(request);
}

std::string bin(std::string_view name) {
    return std::string(MARL_BIN_DIR "/") + std::string(name);
}

std::string test_program(std::string_view name) {
    return std::string(MARL_TEST_BIN_DIR "/") + std::string(name);
}

std::string plugin_dir() {
    return MARL_PLUGIN_DIR;
}

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "marl-test-XXXXXX").string();
    if (!mkdtemp(templ.data())) ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    path_ = templ;
}

// Each folder is made writable before the iterator steps into it. Links are left out, as
// permissions() would follow them and change their targets. Errors go to `ec`, so nothing throws
// here.
TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable so removal succeeds.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

// Plain joining: unlike std::filesystem::path, a `name` with a leading slash does not replace the
// folder.
std::string TempDir::operator/(std::string_view name) const {
    return path_ + "/" + std::string(name);
}

// Replaces an existing file; parent folders must exist. The path is returned even after a failure,
// which is recorded without ending the test.
std::string TempDir::write(std::string_view name, std::string_view bytes) const {
    std::string path = *this / name;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) {
        ADD_FAILURE() << "cannot create " << show(path) << ": " << strerror(errno);
        return path;
    }
    if (fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
        ADD_FAILURE() << "cannot write " << show(path);
    fclose(f);
    return path;
}

// An unreadable file and an empty one both return an empty string; only the former fails the test.
std::string read_file(const std::string &path) {
    std::string bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        ADD_FAILURE() << "cannot read " << show(path) << ": " << strerror(errno);
        return bytes;
    }
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    fclose(f);
    return bytes;
}

void become_unprivileged() {
    if (geteuid() != 0) return;
    // The user id goes last, since giving it up takes away the right to change the groups. Failure
    // ends the process, so this belongs in a child.
    if (setgroups(0, nullptr) != 0 || setgid(unprivileged_id) != 0 || setuid(unprivileged_id) != 0)
        _exit(126);
}

std::string without_allocation_notes(std::string_view err) {
    std::string kept;
    while (!err.empty()) {
        size_t end = err.find('\n');
        // The newline stays with its line, and a last line without one is taken whole: "a\n", a
        // note line, then "b" gives "a\nb".
        std::string_view line = err.substr(0, end == err.npos ? err.size() : end + 1);
        err.remove_prefix(line.size());
        bool note = line.starts_with("==") &&
                    line.find("==WARNING: AddressSanitizer failed to allocate ") != line.npos;
        if (!note) kept += line;
    }
    return kept;
}

std::string show(std::string_view bytes) {
    std::string s = "\"";
    // Unsigned, so bytes from 128 up format as two digits: 0xff becomes \xff, not a sign-extended
    // value.
    for (unsigned char c : bytes) {
        switch (c) {
        case '\n':
            s += "\\n";
            break;
        case '\t':
            s += "\\t";
            break;
        case '\r':
            s += "\\r";
            break;
        case '\\':
            s += "\\\\";
            break;
        case '"':
            s += "\\\"";
            break;
        default:
            if (c < 32 || c >= 127) {
                char esc[8];
                snprintf(esc, sizeof esc, "\\x%02x", c);
                s += esc;
            } else {
                s += char(c);
            }
        }
    }
    return s + "\"";
}

} // namespace harness
