// A writer of a FIFO in a child process of its own, as a shell's redirection is: it opens the
// FIFO for writing, waiting there for a reader, writes its bytes and exits, so that a test can
// tell whether the reader kept it (exit 0), broke it (SIGPIPE) or never let it in.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>

namespace harness {

class FifoWriter {
  public:
    // Starts the writer of `path` with `bytes`, and returns once it waits in its open (or
    // `within` has passed). The child ends itself after 10 seconds at most. A writer that
    // cannot be started fails the current test.
    FifoWriter(const std::string &path, std::string bytes,
               std::chrono::milliseconds within = std::chrono::seconds(5));
    // A child still running is killed and waited for.
    ~FifoWriter();
    FifoWriter(const FifoWriter &) = delete;
    FifoWriter &operator=(const FifoWriter &) = delete;

    // How the writer ended, waiting for it at most `within`: "exit N", "killed by signal N",
    // or "still running" (then it is killed). Once known, the same again.
    std::string finish(std::chrono::milliseconds within = std::chrono::seconds(5));

  private:
    std::string wait_for_end(std::chrono::milliseconds within);

    pid_t pid_ = -1;
    std::string ended_;
};

} // namespace harness
