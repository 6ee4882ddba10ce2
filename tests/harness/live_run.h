// A program under test that the test talks to while it runs: it writes the child's standard
// input when it likes and reads its output as it comes, for tests of what a program prints
// before an input has ended. Built on run(), whose child set-up it extends.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>

#include "harness/run.h"

namespace harness {

// Where a live child's standard output and error go, joined in the order written.
enum class LiveOutput {
    pipe,     // a pipe: the C library buffers whole blocks, as for any file
    terminal, // a pseudo-terminal in raw mode: lines go out as they end, bytes unchanged
};

class LiveRun {
  public:
    // Starts `request` at once. Its standard input is a pipe that input() writes (unless
    // `stdin_path` is set; `stdin_bytes` is ignored), and its standard output and error go to
    // `output`, which read_lines() and finish() read (`out` is ignored). `child_setup` runs
    // after those descriptors are in place. A failure to set them up fails the current test.
    explicit LiveRun(Run request, LiveOutput output = LiveOutput::pipe);
    // A child still running is killed (SIGKILL) and waited for.
    ~LiveRun();
    LiveRun(const LiveRun &) = delete;
    LiveRun &operator=(const LiveRun &) = delete;

    // The write end of the child's standard input; -1 once closed.
    int input() const { return in_; }
    void close_input();

    // Reads output until what has come holds `lines` newlines or `within` has passed, and
    // returns all that has come so far.
    const std::string &read_lines(size_t lines, std::chrono::milliseconds within);

    // Closes the input, reads the output to its end and waits for the child. Without `sink`
    // the output is kept in Result::out (after what read_lines() returned); with it, each
    // further piece goes to `sink` and nothing more is kept. Result::err holds only what the
    // child wrote before its set-up joined the streams.
    Result finish(const std::function<void(std::string_view)> &sink = {});

  private:
    void read_some(int timeout_ms, const std::function<void(std::string_view)> &sink);

    int in_ = -1;
    int out_ = -1;
    pid_t pid_ = 0;
    std::string output_;
    Result result_;
    std::atomic<bool> ended_{false};
    bool finished_ = false;
    std::thread runner_;
};

} // namespace harness
