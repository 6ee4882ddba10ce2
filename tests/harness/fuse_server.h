// A file system of the test's own, served by a thread of the test process through the kernel's
// FUSE device: one flat folder of read-only regular files, each described by a table entry,
// some of which refuse positioned reads, hold every read until the test lets it through,
// cannot be opened although they can be looked at, or fail every read.
// The mount lives in a mount namespace of the serving thread alone, so the machine's mount
// table never sees it; the programs under test enter that namespace in their child set-up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace harness {

struct FuseFile {
    std::string name;         // one path component
    std::string content;      // what every read of the file returns
    bool nonseekable = false; // opens as a stream: pread and lseek fail with ESPIPE
    bool gated = false;       // each read waits until the gate is open
    bool vanished = false;    // looked at as ever, but every open finds no such file (ENOENT),
                              // as when the file is removed between a look and an open
    int read_error = 0;       // when not 0, every read fails with this error number
};

// Whether the kernel offers the FUSE device; a test that needs it skips where it does not.
bool fuse_device_present();

class FuseServer {
  public:
    // Mounts `files` at `mountpoint`, an existing folder, and serves them until destruction.
    // The gate starts closed. On failure failure() tells why and nothing is mounted.
    FuseServer(std::string mountpoint, std::vector<FuseFile> files);
    // Unmounts (detached, so a straggler cannot keep it) and ends the thread; reads still
    // held fail with ECONNABORTED.
    ~FuseServer();
    FuseServer(const FuseServer &) = delete;
    FuseServer &operator=(const FuseServer &) = delete;

    // Empty once mounted; otherwise the step that failed and the system's reason.
    const std::string &failure() const { return failure_; }

    // For Run::child_setup: moves the child into the namespace that holds the mount, with
    // the root folder that the test has (a chroot's too), and makes `folder` (an absolute
    // path) its working folder, as entering the namespace resets both. Allocates nothing; a
    // failure ends the child through child_setup_failed.
    void enter(const char *folder) const;

    // Answers the held reads of gated files and lets every later one through at once.
    void open_gate();
    // Makes later reads of gated files wait again.
    void close_gate();
    // Waits until at least `count` reads are held at the gate, or `within` has passed;
    // returns whether they are.
    bool wait_for_held_reads(size_t count, std::chrono::milliseconds within);

  private:
    struct Held {
        unsigned long long unique;
        size_t file;
        unsigned long long offset;
        unsigned size;
    };

    void serve();
    bool mount_in_own_namespace();
    void handle(const unsigned char *request, size_t length);
    void reply(unsigned long long unique, int error, const void *data, size_t size);
    void answer_read(const Held &read);
    void answer_held_reads();

    std::string mountpoint_;
    std::vector<FuseFile> files_;
    std::string failure_;
    int device_ = -1;    // /dev/fuse, the server's end of the connection
    int namespace_ = -1; // the serving thread's mount namespace
    int root_ = -1;      // the serving thread's root folder there
    int wake_ = -1;      // an eventfd: the gate opened, or the server is to end
    std::mutex lock_;
    std::condition_variable changed_; // the thread started, or a read was held
    bool started_ = false;
    bool stopping_ = false;
    bool gate_open_ = false;
    std::vector<Held> held_;
    std::thread thread_;
};

} // namespace harness
