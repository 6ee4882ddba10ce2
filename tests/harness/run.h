// The shared test harness: runs a built program of the suite as a child process with a chosen
// argv[0], standard input, environment and standard output, and captures what it wrote and
// how it ended. Every command-line test of the suite goes through it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

// Where the child's standard output goes.
enum class Stdout {
    capture,  // a pipe read by the harness; Result::out holds what came
    dev_full, // /dev/full: every write fails with ENOSPC
    closed,   // descriptor 1 closed: every write fails with EBADF
};

struct Run {
    std::string program;              // absolute path of a compiled executable, opened
                                      // before child_setup runs and executed through that
                                      // descriptor (a script's interpreter could not reopen it)
    std::vector<std::string> args;    // argv[1] onwards
    std::optional<std::string> argv0; // argv[0]; the program's path when unset
    std::string stdin_bytes;          // written to the child's standard input, then closed
    std::optional<std::string> stdin_path;        // opened as standard input instead, when set
    std::vector<std::string> env = default_env(); // the whole environment, NAME=VALUE
    Stdout out = Stdout::capture;
    std::string cwd;                   // the child's working folder; unchanged when empty
    std::function<void()> child_setup; // runs in the child just before exec (namespaces,
                                       // seccomp, credentials); a failure should _exit(126)
    std::function<void()> started;     // runs in the test once the child exists, before its
                                       // output is read: a helper thread started here is not
                                       // there at the fork, whose child may then not need it

    // LC_ALL=C and a plain PATH: untranslated texts, no LANGUAGE, nothing from the caller.
    static std::vector<std::string> default_env();
};

struct Result {
    std::string out; // standard output (empty unless captured)
    std::string err; // standard error
    int status = -1; // exit status, or 128 + signal number when killed by a signal
    int signal = 0;  // the signal that ended the child, 0 when it exited
};

// Runs the child to its end. A child that cannot be started fails the current test.
Result run(const Run &request);

// Shorthand: `program` with `args`, everything else as the defaults.
Result run(const std::string &program, std::vector<std::string> args, std::string stdin_bytes = {});

// For Run::child_setup: when the suite runs as root, makes the child the unprivileged user
// and group `unprivileged_id` (nobody) with no supplementary groups, so that file modes and
// IPC permissions hold for it; run as any other user, the child is unprivileged already and
// nothing changes. A failure ends the child with _exit(126).
inline constexpr unsigned unprivileged_id = 65534;
void become_unprivileged();

// Absolute path of a built program of the suite (build/bin/NAME).
std::string bin(std::string_view name);

// Absolute path of a test-only helper program (build/tests/NAME).
std::string test_program(std::string_view name);

// Absolute path of the folder that holds the built plug-ins (build/lib/pfrule).
std::string plugin_dir();

// A fresh, empty folder under the system's temporary folder, removed with all its contents
// when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    // path() + "/" + name
    std::string operator/(std::string_view name) const;
    // Writes `bytes` to the file `name` inside the folder and returns its full path.
    std::string write(std::string_view name, std::string_view bytes) const;

  private:
    std::string path_;
};

// The bytes of a file; fails the current test when it cannot be read.
std::string read_file(const std::string &path);

// `err` without the notes a sanitizer build prints when an allocation fails on purpose
// ("==PID==WARNING: AddressSanitizer failed to allocate ..."); other text is kept as it is.
std::string without_allocation_notes(std::string_view err);

// Text for failure messages: the bytes with non-printing ones shown as C escapes.
std::string show(std::string_view bytes);

} // namespace harness
