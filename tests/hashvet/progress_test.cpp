// hashvet --progress on a terminal: the program runs on a pseudo-terminal (and, where tmux is
// installed, in a tmux pane whose screen is read back), its inputs FIFOs that the test feeds
// a little at a time and holds open, so that the run waits for the test and the line has
// every chance to show. The line appears while the run waits, it is erased before every
// message and every result line that shares its terminal, nothing of it is left at the end,
// nor after a signal that ends the run, standard output is byte for byte that of a run
// without the option, and nothing is drawn where standard error is no terminal.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "harness/digest_hex.h"
#include "hashvet/md5.h"
#include "run_hashvet.h"

namespace {

using harness::show;
using clock_type = std::chrono::steady_clock;

// Long enough for any loaded machine; only a run that never shows what it should waits it out.
constexpr auto patience = std::chrono::seconds(30);

constexpr unsigned short columns = 100;

// The screen that a terminal shows for the bytes written to it: printable bytes, carriage
// return, newline and "erase to the end of the line", which is all that the progress line
// and the results may use; anything else is recorded as unexpected.
class Screen {
  public:
    explicit Screen(std::string_view bytes) {
        rows_.emplace_back();
        for (size_t k = 0; k < bytes.size(); ++k) {
            char c = bytes[k];
            if (c == '\r') {
                column_ = 0;
            } else if (c == '\n') {
                ++row_;
                if (row_ == rows_.size()) rows_.emplace_back();
            } else if (bytes.substr(k).starts_with("\033[K")) {
                if (rows_[row_].size() > column_) rows_[row_].resize(column_);
                k += 2;
            } else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) {
                std::string &r = rows_[row_];
                if (r.size() <= column_) r.resize(column_ + 1, ' ');
                r[column_++] = c;
            } else {
                unexpected_ += c;
            }
        }
    }
    // The rows that hold anything, trailing blanks cut.
    std::vector<std::string> lines() const {
        std::vector<std::string> shown;
        for (std::string r : rows_) {
            while (!r.empty() && r.back() == ' ') r.pop_back();
            if (!r.empty()) shown.push_back(r);
        }
        return shown;
    }
    const std::string &unexpected() const { return unexpected_; }

  private:
    std::vector<std::string> rows_;
    size_t row_ = 0, column_ = 0;
    std::string unexpected_;
};

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1)
        lines.emplace_back(text.substr(start, end - start));
    return lines;
}

std::string shown_lines(const std::vector<std::string> &lines) {
    std::string s;
    // Appended piece by piece: GCC 12 misreads a chain of + on a literal as overlapping copies.
    for (const auto &l : lines) {
        s += '[';
        s += show(l);
        s += "] ";
    }
    return s;
}

// A child hashvet whose standard error (and, when asked, standard output) is a
// pseudo-terminal of `columns` columns; standard output is otherwise captured from a pipe.
class TerminalRun {
  public:
    struct Setup {
        std::vector<std::string> args;
        std::string cwd;
        int stdin_fd = -1; // /dev/null when -1
        bool stdout_on_terminal = false;
        std::string stderr_path; // standard error goes to this file instead, when set
    };

    // The terminal reports `width` columns (0: no size at all); `columns_variable` is the value
    // of COLUMNS, which is unset where it is empty.
    explicit TerminalRun(const Setup &setup, unsigned short width = columns,
                         const std::string &columns_variable = {}) {
        int out[2] = {-1, -1};
        if (!setup.stdout_on_terminal && pipe2(out, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
        std::string program = harness::bin("hashvet");
        std::vector<std::string> words = {"hashvet"};
        words.insert(words.end(), setup.args.begin(), setup.args.end());
        std::vector<char *> argv;
        for (auto &w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        std::string columns_setting = "COLUMNS=" + columns_variable;
        char lc_all[] = "LC_ALL=C", path[] = "PATH=/usr/bin:/bin";
        char *envp[] = {lc_all, path, nullptr, nullptr};
        if (!columns_variable.empty()) envp[2] = columns_setting.data();
        unsigned short rows = width > 0 ? 24 : 0;
        winsize size = {rows, width, 0, 0};
        pid_ = forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            // As a shell starts a command in the foreground, whatever this test inherited.
            for (int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM})
                signal(signal_number, SIG_DFL);
            if (!setup.cwd.empty() && chdir(setup.cwd.c_str()) != 0) _exit(126);
            int in = setup.stdin_fd >= 0 ? setup.stdin_fd : open("/dev/null", O_RDONLY);
            if (in < 0 || dup2(in, 0) < 0) _exit(126);
            if (out[1] >= 0 && dup2(out[1], 1) < 0) _exit(126);
            if (!setup.stderr_path.empty()) {
                int err = open(setup.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (err < 0 || dup2(err, 2) < 0) _exit(126);
            }
            execve(program.c_str(), argv.data(), envp);
            _exit(127);
        }
        if (pid_ < 0) ADD_FAILURE() << "forkpty: " << strerror(errno);
        if (out[1] >= 0) close(out[1]);
        out_fd_ = out[0];
        fcntl(master_, F_SETFD, FD_CLOEXEC);
    }
    ~TerminalRun() {
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
        if (out_fd_ >= 0) close(out_fd_);
    }
    TerminalRun(const TerminalRun &) = delete;
    TerminalRun &operator=(const TerminalRun &) = delete;

    // Bytes that came from the terminal so far.
    const std::string &terminal() const { return terminal_; }
    const std::string &out() const { return out_; }

    // Reads on until `text` has come from the terminal after its first `from` bytes; false
    // when it does not come.
    bool wait_for(std::string_view text, size_t from) {
        auto deadline = clock_type::now() + patience;
        while (terminal_.find(text, from) == std::string::npos) {
            if (clock_type::now() > deadline || !reading()) return false;
            pump(50);
        }
        return true;
    }

    // Reads for about `ms` milliseconds, whatever comes.
    void read_for(int ms) {
        auto until = clock_type::now() + std::chrono::milliseconds(ms);
        while (clock_type::now() < until) pump(20);
    }

    void send(int signal_number) const { kill(pid_, signal_number); }

    // Reads everything to the end and returns the exit status (-1 when it did not end).
    int finish() {
        auto deadline = clock_type::now() + patience;
        while (reading() && clock_type::now() < deadline) pump(100);
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_) return -1;
        ended_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    pid_t pid_ = -1;
    int master_ = -1, out_fd_ = -1;
    bool ended_ = false;
    bool terminal_ended_ = false, out_ended_ = false;
    std::string terminal_, out_;

    bool reading() const { return !terminal_ended_ || (out_fd_ >= 0 && !out_ended_); }

    void pump(int timeout_ms) {
        // A descriptor that has ended is left out but stays open until the child is reaped:
        // closing the terminal's master would hang the child up before its end.
        pollfd fds[2] = {{terminal_ended_ ? -1 : master_, POLLIN, 0},
                         {out_ended_ ? -1 : out_fd_, POLLIN, 0}};
        if (poll(fds, 2, timeout_ms) <= 0) return;
        drain(fds[0], terminal_ended_, terminal_);
        drain(fds[1], out_ended_, out_);
    }
    // The end of a terminal whose last holder has gone reads as EIO.
    static void drain(const pollfd &p, bool &ended, std::string &into) {
        if (p.fd < 0 || p.revents == 0) return;
        char buffer[4096];
        ssize_t n = read(p.fd, buffer, sizeof buffer);
        if (n > 0)
            into.append(buffer, size_t(n));
        else if (n == 0 || errno != EINTR)
            ended = true;
    }
};

// Opens the FIFO `path` for writing once its reader has come (a blocking writer), reading
// the terminal meanwhile; -1 when no reader comes.
int open_writer(const std::string &path, TerminalRun *run) {
    auto deadline = clock_type::now() + patience;
    for (;;) {
        int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            fcntl(fd, F_SETFL, 0);
            return fd;
        }
        if (errno != ENXIO || clock_type::now() > deadline) return -1;
        if (run)
            run->read_for(20);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n <= 0) return false;
        bytes.remove_prefix(size_t(n));
    }
    return true;
}

std::string pattern(size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (size_t k = 0; k < size; ++k) s[k] = char((k * 131 + seed * 7 + k / 977) & 0xff);
    return s;
}

std::string digest_of(std::string_view bytes) {
    unsigned char d[md5_digest_size];
    return digest_hex(md5_digest_memory(bytes.data(), bytes.size(), d));
}

// Two inputs: 256 KiB and 128 KiB, whole multiples of the reader's 64 KiB chunks, so that
// the bytes counted once the test stops writing are the bytes written.
const std::string first_bytes = pattern(256 * 1024, 1);
const std::string second_bytes = pattern(128 * 1024, 2);

// The check list of the check-mode case: a good line, a malformed one, a wrong digest. The
// first two lines hold 59 of its 101 bytes.
std::string check_list() {
    return digest_of(first_bytes) + "  first\nnot a checksum line\n" + digest_of("") + "  second\n";
}

// A FIFO that the run reads at its turn: the test writes its bytes, waits until the line
// shows `marker` (and the time left, where `estimate` says that the line tells it), and closes
// it.
struct Feed {
    const char *fifo;
    const std::string *bytes;
    const char *marker;
    bool estimate;
};

struct Case {
    const char *title;
    std::vector<std::string> args; // without --progress, which the terminal run adds first
    bool stdout_on_terminal;
    std::vector<Feed> feeds;
    // A line that the terminal shows right after an erased progress line.
    const char *after_erase;
    int status;
};

// The inputs of `c`: FIFOs in `fifos`, regular files with the same bytes in `plain`, and the
// check list in both.
void make_inputs(const Case &c, const harness::TempDir &fifos, const harness::TempDir &plain) {
    for (const Feed &f : c.feeds) {
        ASSERT_EQ(mkfifo((fifos / f.fifo).c_str(), 0600), 0) << f.fifo;
        plain.write(f.fifo, *f.bytes);
    }
    fifos.write("list", check_list());
    plain.write("list", check_list());
}

// Feeds the FIFOs of `c` in turn, each until the progress line shows its marker.
void feed_all(const Case &c, const harness::TempDir &fifos, TerminalRun *run,
              const std::function<bool(const char *, size_t)> &wait_for,
              const std::function<size_t()> &seen) {
    for (const Feed &f : c.feeds) {
        int fd = open_writer(fifos / f.fifo, run);
        ASSERT_GE(fd, 0) << c.title << ": nobody opened " << f.fifo;
        size_t from = seen();
        EXPECT_TRUE(write_all(fd, *f.bytes)) << c.title << ": writing " << f.fifo;
        EXPECT_TRUE(wait_for(f.marker, from))
            << c.title << ": no progress line \"" << f.marker << "\" while " << f.fifo << " waits";
        if (f.estimate) {
            EXPECT_TRUE(wait_for(" left", from))
                << c.title << ": no time left while " << f.fifo << " waits";
        }
        close(fd);
    }
}

const Case cases[] = {
    {"a missing file between two slow ones",
     {"first", "missing", "second"},
     false,
     {{"first", &first_bytes, "0/3 files, 256 KiB, ", false},
      {"second", &second_bytes, "2/3 files, 384 KiB, ", false}},
     "hashvet: missing: No such file or directory\r\n",
     1},
    // Standard output keeps the bytes of the other line forms too.
    {"tagged zero-ended lines and a missing file between two slow ones",
     {"--tag", "-z", "first", "missing", "second"},
     false,
     {{"first", &first_bytes, "0/3 files, 256 KiB, ", false},
      {"second", &second_bytes, "2/3 files, 384 KiB, ", false}},
     "hashvet: missing: No such file or directory\r\n",
     1},
    // Of the five operands, "gone" and "absent" fall in shard 3 of 3, the others in shard 1.
    {"a shard's own operands counted, the others passed over",
     {"--shard=1/3", "first", "gone", "missing", "absent", "second"},
     false,
     {{"first", &first_bytes, "0/3 files, 256 KiB, ", false},
      {"second", &second_bytes, "2/3 files, 384 KiB, ", false}},
     "hashvet: missing: No such file or directory\r\n",
     1},
    {"a malformed list line between two slow files",
     {"-w", "-c", "list"},
     false,
     {{"first", &first_bytes, "0 files, 0% of the list, 256 KiB, ", false},
      {"second", &second_bytes, "1 file, 59% of the list, 384 KiB, ", true}},
     "hashvet: list: 2: improperly formatted MD5 checksum line\r\n",
     1},
    {"results on the terminal of the line",
     {"first", "second"},
     true,
     {{"first", &first_bytes, "0/2 files, 256 KiB, ", false},
      {"second", &second_bytes, "1/2 files, 384 KiB, ", false}},
     "", // the first result, whose text the case computes
     0},
};

TEST(Progress, TheLineShowsWhileTheRunWaitsAndGivesWayToEveryOtherLine) {
    for (const Case &c : cases) {
        harness::TempDir fifos, plain;
        make_inputs(c, fifos, plain);
        harness::Result expected = run_hashvet(c.args, "", harness::Stdout::capture, plain.path());
        ASSERT_EQ(expected.status, c.status) << c.title << ": " << show(expected.err);

        std::vector<std::string> args = {"--progress"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        TerminalRun run({args, fifos.path(), -1, c.stdout_on_terminal, {}});
        feed_all(
            c, fifos, &run, [&](const char *m, size_t from) { return run.wait_for(m, from); },
            [&] { return run.terminal().size(); });
        int status = run.finish();

        EXPECT_EQ(status, c.status) << c.title << "\n" << show(run.terminal());
        Screen screen(run.terminal());
        EXPECT_EQ(screen.unexpected(), "") << c.title;
        // What stays on the screen is what the run without the option printed there, and
        // nothing of the line.
        std::vector<std::string> wanted =
            lines_of(c.stdout_on_terminal ? expected.out : expected.err);
        EXPECT_EQ(screen.lines(), wanted)
            << c.title << ": got " << shown_lines(screen.lines()) << "\nwanted "
            << shown_lines(wanted) << "\nfrom " << show(run.terminal());
        if (!c.stdout_on_terminal) {
            EXPECT_EQ(run.out(), expected.out) << c.title << ": standard output differs";
        }
        // The line was there when the message (or the result) came, and went first.
        std::string after = c.after_erase;
        if (after.empty()) after = lines_of(expected.out).at(0) + "\r\n";
        EXPECT_NE(run.terminal().find("\r\033[K" + after), std::string::npos)
            << c.title << ": no erased line before " << show(after) << " in "
            << show(run.terminal());
        // Operands whose sizes are not known (the FIFOs) give no time left, which would only
        // grow while one of them waits; the share of a list of known size gives one.
        bool estimates =
            std::any_of(c.feeds.begin(), c.feeds.end(), [](const Feed &f) { return f.estimate; });
        if (!estimates) {
            EXPECT_EQ(run.terminal().find(" left"), std::string::npos)
                << c.title << ": a time left in " << show(run.terminal());
        }
    }
}

TEST(Progress, NothingIsDrawnWhereStandardErrorIsNoTerminal) {
    harness::TempDir dir;
    const std::vector<std::string> args = {"-", "missing"};
    harness::Result expected = run_hashvet(args, first_bytes, harness::Stdout::capture, dir.path());
    ASSERT_EQ(expected.status, 1) << show(expected.err);

    // Standard error a file, standard output the terminal, standard input a pipe held open
    // long past the first redraw.
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    std::vector<std::string> progress_args = {"--progress"};
    progress_args.insert(progress_args.end(), args.begin(), args.end());
    std::string err_path = dir / "err";
    TerminalRun run({progress_args, dir.path(), in[0], true, err_path});
    close(in[0]);
    EXPECT_TRUE(write_all(in[1], first_bytes));
    run.read_for(1000);
    close(in[1]);
    EXPECT_EQ(run.finish(), 1);
    EXPECT_EQ(harness::read_file(err_path), expected.err);
    std::string on_terminal;
    for (const auto &l : lines_of(expected.out)) on_terminal += l + "\r\n";
    EXPECT_EQ(run.terminal(), on_terminal);

    // Standard error a pipe: the option is taken and changes nothing.
    harness::Result piped =
        run_hashvet(progress_args, first_bytes, harness::Stdout::capture, dir.path());
    EXPECT_EQ(piped.status, expected.status);
    EXPECT_EQ(piped.out, expected.out);
    EXPECT_EQ(piped.err, expected.err);
}

TEST(Progress, ASignalThatEndsTheRunTakesTheLineAlong) {
    for (int signal_number : {SIGINT, SIGTERM, SIGPIPE}) {
        harness::TempDir dir;
        int in[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        TerminalRun run({{"--progress", "-"}, dir.path(), in[0], false, {}});
        close(in[0]);
        EXPECT_TRUE(write_all(in[1], first_bytes));
        EXPECT_TRUE(run.wait_for("0/1 file, 256 KiB, ", 0))
            << strsignal(signal_number) << ": " << show(run.terminal());
        run.send(signal_number);
        // ThreadSanitizer holds a signal back until the read under way returns.
        close(in[1]);
        EXPECT_EQ(run.finish(), 128 + signal_number) << strsignal(signal_number);
        Screen screen(run.terminal());
        EXPECT_EQ(screen.lines(), std::vector<std::string>{})
            << strsignal(signal_number) << ": " << show(run.terminal());
        EXPECT_EQ(run.out(), "") << strsignal(signal_number);
    }
}

// The width that the line is fitted to, as the terminal reports it or, where it reports no
// size, as COLUMNS says; the line is cut before the terminal's last column.
struct WidthCase {
    const char *title;
    unsigned short width;
    const char *columns_variable;
    unsigned fitted_to;
    // The line once every byte is read, as it is drawn between "\r" and "\033[K"; null:
    // nothing is ever drawn.
    const char *drawn;
};

const WidthCase width_cases[] = {
    {"no size, COLUMNS set", 0, "12", 12, "0/1 file, 2\033[K"},
    {"no size, COLUMNS no number", 0, "wide", 80, "0/1 file, 256 KiB, "},
    {"5 columns, which COLUMNS does not widen", 5, "40", 5, "0/1 \033[K"},
    {"1 column", 1, "40", 1, nullptr},
};

TEST(Progress, TheLineFitsTheWidthThatTheTerminalOrColumnsGives) {
    for (const WidthCase &c : width_cases) {
        harness::TempDir dir;
        int in[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        TerminalRun run({{"--progress", "-"}, dir.path(), in[0], false, {}}, c.width,
                        c.columns_variable);
        close(in[0]);
        EXPECT_TRUE(write_all(in[1], first_bytes)) << c.title;
        if (c.drawn) {
            EXPECT_TRUE(run.wait_for("\r" + std::string(c.drawn), 0))
                << c.title << ": " << show(run.terminal());
        } else {
            // Nothing comes to tell that nothing will: a second is several redraws.
            run.read_for(1000);
        }
        close(in[1]);
        EXPECT_EQ(run.finish(), 0) << c.title;
        EXPECT_EQ(run.out(), digest_of(first_bytes) + "  -\n") << c.title;
        // No line drawn is wider, and the last one goes.
        std::string_view shown = run.terminal();
        if (!c.drawn) {
            EXPECT_EQ(shown, "") << c.title;
        }
        std::string_view widest;
        for (size_t at = 0; (at = shown.find('\r', at)) != std::string::npos; ++at) {
            std::string_view line = shown.substr(at + 1, shown.find('\033', at) - at - 1);
            if (line.size() > widest.size()) widest = line;
        }
        EXPECT_LT(widest.size(), c.fitted_to) << c.title << ": drew " << show(widest);
        EXPECT_EQ(Screen(run.terminal()).lines(), std::vector<std::string>{})
            << c.title << ": " << show(run.terminal());
    }
}

// tmux, where it is installed, as a user's terminal: its screen is read back with
// capture-pane while the run waits and after it has ended.
std::string find_tmux() {
    for (const char *path : {"/usr/bin/tmux", "/bin/tmux", "/usr/local/bin/tmux"})
        if (access(path, X_OK) == 0) return path;
    return {};
}

class Tmux {
  public:
    Tmux(std::string program, std::string socket)
        : program_(std::move(program)), socket_(std::move(socket)) {}
    ~Tmux() { run({"kill-server"}); }
    Tmux(const Tmux &) = delete;
    Tmux &operator=(const Tmux &) = delete;

    harness::Result run(std::vector<std::string> args) const {
        harness::Run request;
        request.program = program_;
        request.args = {"-S", socket_};
        request.args.insert(request.args.end(), args.begin(), args.end());
        return harness::run(request);
    }
    std::string screen() const { return run({"capture-pane", "-p", "-t", "marl"}).out; }
    // Keys by their names ("Enter", "C-z"), or `text` typed as it stands.
    void keys(std::vector<std::string> names) const {
        names.insert(names.begin(), {"send-keys", "-t", "marl"});
        run(names);
    }
    void type(const std::string &text) const { run({"send-keys", "-t", "marl", "-l", text}); }
    bool wait_for(std::string_view text) const {
        auto deadline = clock_type::now() + patience;
        while (screen().find(text) == std::string::npos) {
            if (clock_type::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

  private:
    std::string program_, socket_;
};

TEST(Progress, InTmuxThePaneEndsWithResultsAndMessagesOnly) {
    std::string tmux_program = find_tmux();
    if (tmux_program.empty()) GTEST_SKIP() << "tmux is not installed";
    const Case &c = cases[0];
    harness::TempDir fifos, plain;
    make_inputs(c, fifos, plain);
    harness::Result expected = run_hashvet(c.args, "", harness::Stdout::capture, plain.path());

    Tmux tmux(tmux_program, fifos / "tmux.socket");
    std::string command = "cd '" + fifos.path() + "' && LC_ALL=C '" + harness::bin("hashvet") +
                          "' --progress first missing second; echo \"[exit $?]\"; exec sleep 600";
    // The shell in the pane names the program by its whole path.
    std::string name = harness::bin("hashvet");
    std::vector<std::string> wanted = lines_of(expected.out);
    wanted.insert(wanted.begin() + 1, name + ": missing: No such file or directory");
    wanted.push_back("[exit 1]");
    // A pane wide enough for the longest line, however deep the build folder, so that no
    // line wraps into pieces.
    size_t width = 100;
    for (const auto &line : wanted) width = std::max(width, line.size() + 1);
    harness::Result started = tmux.run(
        {"new-session", "-d", "-s", "marl", "-x", std::to_string(width), "-y", "24", command});
    ASSERT_EQ(started.status, 0) << show(started.err);
    feed_all(
        c, fifos, nullptr, [&](const char *m, size_t) { return tmux.wait_for(m); },
        [] { return size_t(0); });
    ASSERT_TRUE(tmux.wait_for("[exit 1]")) << tmux.screen();
    std::vector<std::string> lines = lines_of(tmux.screen());
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    EXPECT_EQ(lines, wanted) << "got " << shown_lines(lines) << "\nwanted " << shown_lines(wanted);
}

// Job control in an interactive shell in the pane: Ctrl-Z while the line shows, then the run
// resumed in the foreground or in the background, with the terminal's `tostop` set (a write
// from the background stops the writer) or not. The line goes before the stop and comes back
// in the foreground only; a run in the background never writes to the terminal, so that it
// finishes even under `tostop` and leaves the shell's prompt and what is typed there alone.
struct JobCase {
    const char *title;
    bool tostop;
    bool foreground; // resumed with "fg", else with "bg"
};

const JobCase job_cases[] = {
    {"Ctrl-Z, fg", false, true},
    {"Ctrl-Z, fg, tostop", true, true},
    {"Ctrl-Z, bg", false, false},
    {"Ctrl-Z, bg, tostop", true, false},
};

std::string find_bash() {
    for (const char *path : {"/bin/bash", "/usr/bin/bash"})
        if (access(path, X_OK) == 0) return path;
    return {};
}

// Whether `condition` comes true within the test's patience.
bool eventually(const std::function<bool()> &condition) {
    auto deadline = clock_type::now() + patience;
    while (!condition()) {
        if (clock_type::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The bytes of `path` so far; empty where it cannot be read.
std::string bytes_of(const std::string &path) {
    std::string bytes;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, size_t(n));
    close(fd);
    return bytes;
}

// The screen's rows that hold anything.
std::vector<std::string> rows_of(const std::string &screen) {
    std::vector<std::string> rows;
    for (std::string &r : lines_of(screen))
        if (!r.empty()) rows.push_back(r);
    return rows;
}

// Whether any row of the screen shows the progress line of the two inputs.
bool shows_line(const std::string &screen) {
    return screen.find("/2 files, ") != std::string::npos;
}

size_t count_of(std::string_view text, std::string_view part) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
    return n;
}

TEST(Progress, InTmuxCtrlZTakesTheLineAlongAndTheBackgroundIsLeftAlone) {
    std::string tmux_program = find_tmux(), bash = find_bash();
    if (tmux_program.empty() || bash.empty()) GTEST_SKIP() << "tmux or bash is not installed";
    // More of the first input comes after Ctrl-Z, a chunk at a time until the stop shows:
    // ThreadSanitizer holds a signal back until the read under way returns, which wants a whole
    // chunk, and the key reaches the terminal whenever tmux sends it on.
    const std::string more = pattern(64 * 1024, 3);
    for (const JobCase &c : job_cases) {
        harness::TempDir dir;
        ASSERT_EQ(mkfifo((dir / "first").c_str(), 0600), 0);
        ASSERT_EQ(mkfifo((dir / "second").c_str(), 0600), 0);
        Tmux tmux(tmux_program, dir / "tmux.socket");
        // The program's path in a variable keeps the command short on any build path.
        std::string shell = std::string(c.tostop ? "stty tostop && " : "") + "cd '" + dir.path() +
                            "' && exec env -i PATH=/usr/bin:/bin LC_ALL=C " +
                            "TERM=screen 'PS1=$ ' H='" + harness::bin("hashvet") + "' '" + bash +
                            "' --norc --noprofile -i";
        harness::Result started =
            tmux.run({"new-session", "-d", "-s", "marl", "-x", "100", "-y", "24", shell});
        ASSERT_EQ(started.status, 0) << c.title << ": " << show(started.err);
        ASSERT_TRUE(tmux.wait_for("$")) << c.title << ": no prompt\n" << tmux.screen();
        tmux.type("\"$H\" --progress first second > out");
        tmux.keys({"Enter"});

        int first = open_writer(dir / "first", nullptr);
        ASSERT_GE(first, 0) << c.title << ": nobody opened first";
        EXPECT_TRUE(write_all(first, first_bytes)) << c.title;
        ASSERT_TRUE(tmux.wait_for("0/2 files, 256 KiB, ")) << c.title << "\n" << tmux.screen();
        tmux.keys({"C-z"});
        // What a stopped run leaves in the pipe waits there; the writer does not.
        std::string fed = first_bytes;
        fcntl(first, F_SETFL, O_NONBLOCK);
        EXPECT_TRUE(eventually([&] {
            if (tmux.screen().find("Stopped") != std::string::npos) return true;
            ssize_t n = write(first, more.data(), more.size());
            if (n > 0) fed.append(more, 0, size_t(n));
            return false;
        })) << c.title
            << "\n"
            << tmux.screen();
        // The shell tells of the stop once it has happened, after the line went.
        EXPECT_FALSE(shows_line(tmux.screen())) << c.title << ": stopped\n" << tmux.screen();

        tmux.type(c.foreground ? "fg" : "bg");
        tmux.keys({"Enter"});
        if (c.foreground) {
            EXPECT_TRUE(tmux.wait_for("0/2 files, ")) << c.title << ": no line after fg\n"
                                                      << tmux.screen();
        } else {
            EXPECT_TRUE(tmux.wait_for("out &")) << c.title << "\n" << tmux.screen();
            tmux.type("echo typed");
            EXPECT_TRUE(tmux.wait_for("$ echo typed")) << c.title << "\n" << tmux.screen();
        }
        close(first);
        int second = open_writer(dir / "second", nullptr);
        ASSERT_GE(second, 0) << c.title << ": nobody opened second";
        EXPECT_TRUE(write_all(second, second_bytes)) << c.title;
        close(second);
        const std::string results =
            digest_of(fed) + "  first\n" + digest_of(second_bytes) + "  second\n";
        EXPECT_TRUE(eventually([&] { return bytes_of(dir / "out") == results; }))
            << c.title << ": the run did not finish\n"
            << tmux.screen();

        if (c.foreground) {
            EXPECT_TRUE(eventually([&] {
                std::vector<std::string> rows = rows_of(tmux.screen());
                return rows.size() > 2 && rows.back() == "$";
            })) << c.title
                << ": no prompt after the run\n"
                << tmux.screen();
        } else {
            // Keys typed now echo after anything that the run wrote before its end.
            tmux.type(" more");
            EXPECT_TRUE(tmux.wait_for("$ echo typed more"))
                << c.title << ": the prompt and what was typed there went\n"
                << tmux.screen();
        }
        std::string screen = tmux.screen();
        EXPECT_FALSE(shows_line(screen)) << c.title << ": at the end\n" << screen;
        EXPECT_EQ(count_of(screen, "Stopped"), 1u) << c.title << "\n" << screen;
    }
}

} // namespace
