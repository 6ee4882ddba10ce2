// The FUSE server of the tests: the mount in a namespace of its own thread, and one loop that
// reads the kernel's requests from /dev/fuse and answers each at once, except reads of gated
// files, which wait in a list until the gate opens (or the kernel takes them back).
#include "harness/fuse_server.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <cstring>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "harness/private.h"

namespace harness {

namespace {

constexpr uint64_t root_node = FUSE_ROOT_ID;

// Requests are read whole: the kernel wants room for a write of max_write bytes and its
// headers, and never less than FUSE_MIN_READ_BUFFER.
constexpr uint32_t max_write = 64 * 1024;
constexpr size_t request_room = max_write + 4096;

// A request's argument, copied out, as the buffer promises no alignment.
template <typename T>
T argument(const unsigned char *request, size_t length) {
    T value{};
    size_t have = length > sizeof(fuse_in_header) ? length - sizeof(fuse_in_header) : 0;
    memcpy(&value, request + sizeof(fuse_in_header), std::min(have, sizeof value));
    return value;
}

} // namespace

bool fuse_device_present() {
    return access("/dev/fuse", F_OK) == 0;
}

FuseServer::FuseServer(std::string mountpoint, std::vector<FuseFile> files)
    : mountpoint_(std::move(mountpoint)), files_(std::move(files)) {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
        failure_ = std::string("eventfd: ") + strerror(errno);
        return;
    }
    thread_ = std::thread([this] { serve(); });
    std::unique_lock guard(lock_);
    changed_.wait(guard, [this] { return started_; });
}

FuseServer::~FuseServer() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    uint64_t one = 1;
    if (wake_ >= 0 && write(wake_, &one, sizeof one) != sizeof one) abort();
    if (thread_.joinable()) thread_.join();
    if (wake_ >= 0) close(wake_);
}

bool FuseServer::mount_in_own_namespace() {
    auto failed = [this](const char *what) {
        failure_ = std::string(what) + ": " + strerror(errno);
        return false;
    };
    // The thread's own file-system context first: a mount namespace of one thread alone
    // cannot share its root and working folder with the others.
    if (unshare(CLONE_FS | CLONE_NEWNS) != 0) return failed("unshare(CLONE_FS | CLONE_NEWNS)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failed("mount --make-rprivate /");
    namespace_ = open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (namespace_ < 0) return failed("/proc/thread-self/ns/mnt");
    // The thread's root in the new namespace: the machine's root, or that of the container or
    // chroot that the tests run in, which entering the namespace does not keep.
    root_ = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root_ < 0) return failed("/");
    device_ = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (device_ < 0) return failed("/dev/fuse");
    std::string options =
        "fd=" + std::to_string(device_) + ",rootmode=40755,user_id=0,group_id=0,allow_other";
    if (mount("marl-test", mountpoint_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        return failed("mount -t fuse");
    return true;
}

void FuseServer::serve() {
    bool mounted = mount_in_own_namespace();
    {
        std::lock_guard guard(lock_);
        started_ = true;
        changed_.notify_all();
    }
    std::vector<unsigned char> request(request_room);
    while (mounted) {
        pollfd fds[2] = {{device_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) {
            uint64_t count;
            while (read(wake_, &count, sizeof count) > 0) {
            }
            std::lock_guard guard(lock_);
            if (stopping_) break;
            if (gate_open_) answer_held_reads();
        }
        if (!fds[0].revents) continue;
        ssize_t got = read(device_, request.data(), request.size());
        if (got < 0) {
            // A request that the kernel took back before it was read.
            if (errno == ENOENT || errno == EINTR || errno == EAGAIN) continue;
            break; // ENODEV: the connection is gone
        }
        if (size_t(got) < sizeof(fuse_in_header)) continue;
        std::lock_guard guard(lock_);
        handle(request.data(), size_t(got));
    }
    if (mounted) umount2(mountpoint_.c_str(), MNT_DETACH);
    // Closing the device ends the connection: whatever still waits on it fails.
    if (device_ >= 0) close(device_);
    if (namespace_ >= 0) close(namespace_);
    if (root_ >= 0) close(root_);
}

void FuseServer::enter(const char *folder) const {
    if (setns(namespace_, CLONE_NEWNS) != 0) child_setup_failed("setns(CLONE_NEWNS)");
    // Entering puts the child at the namespace's own root, outside any chroot that the test
    // runs in; the serving thread's root brings it back to the tree that the test sees.
    if (fchdir(root_) != 0 || chroot(".") != 0) child_setup_failed("chroot to the test's root");
    if (chdir(folder) != 0) child_setup_failed(folder);
}

void FuseServer::open_gate() {
    std::lock_guard guard(lock_);
    gate_open_ = true;
    uint64_t one = 1;
    if (write(wake_, &one, sizeof one) != sizeof one) abort();
}

void FuseServer::close_gate() {
    std::lock_guard guard(lock_);
    gate_open_ = false;
}

bool FuseServer::wait_for_held_reads(size_t count, std::chrono::milliseconds within) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, within, [&] { return held_.size() >= count; });
}

void FuseServer::reply(unsigned long long unique, int error, const void *data, size_t size) {
    fuse_out_header header{};
    header.len = uint32_t(sizeof header + (error ? 0 : size));
    header.error = -error;
    header.unique = unique;
    iovec pieces[2] = {{&header, sizeof header}, {const_cast<void *>(data), error ? 0 : size}};
    // Fails only for a request that the kernel has given up, which wants no answer.
    (void)!writev(device_, pieces, 2);
}

void FuseServer::answer_read(const Held &read) {
    const std::string &content = files_[read.file].content;
    size_t from = std::min<unsigned long long>(read.offset, content.size());
    size_t size = std::min<size_t>(read.size, content.size() - from);
    reply(read.unique, 0, content.data() + from, size);
}

void FuseServer::answer_held_reads() {
    for (const Held &read : held_) answer_read(read);
    held_.clear();
}

void FuseServer::handle(const unsigned char *request, size_t length) {
    fuse_in_header in;
    memcpy(&in, request, sizeof in);
    const char *name = reinterpret_cast<const char *>(request + sizeof in);
    bool is_root = in.nodeid == root_node;
    // Files are nodes 2 onwards, in the table's order.
    size_t file = size_t(in.nodeid - root_node - 1);
    bool is_file = !is_root && in.nodeid > root_node && file < files_.size();

    auto attributes = [this](uint64_t node) {
        fuse_attr attr{};
        attr.ino = node;
        attr.blksize = 4096;
        if (node == root_node) {
            attr.mode = S_IFDIR | 0755;
            attr.nlink = 2;
        } else {
            attr.size = files_[size_t(node - root_node - 1)].content.size();
            attr.blocks = (attr.size + 511) / 512;
            attr.mode = S_IFREG | 0444;
            attr.nlink = 1;
        }
        return attr;
    };

    switch (in.opcode) {
    case FUSE_INIT: {
        auto init = argument<fuse_init_in>(request, length);
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = FUSE_KERNEL_MINOR_VERSION;
        out.max_readahead = init.max_readahead;
        out.max_write = max_write;
        out.time_gran = 1;
        // A kernel of an older minor version reads only the fields that it knows.
        size_t size = init.minor < 23 ? FUSE_COMPAT_22_INIT_OUT_SIZE : sizeof out;
        return reply(in.unique, 0, &out, size);
    }
    case FUSE_LOOKUP: {
        if (!is_root) return reply(in.unique, ENOTDIR, nullptr, 0);
        size_t name_length = strnlen(name, length - sizeof in);
        for (size_t k = 0; k < files_.size(); ++k) {
            if (files_[k].name != std::string_view(name, name_length)) continue;
            // Nothing is cached: every look goes to the server.
            fuse_entry_out out{};
            out.nodeid = root_node + 1 + k;
            out.attr = attributes(out.nodeid);
            return reply(in.unique, 0, &out, sizeof out);
        }
        return reply(in.unique, ENOENT, nullptr, 0);
    }
    case FUSE_GETATTR: {
        if (!is_root && !is_file) return reply(in.unique, ENOENT, nullptr, 0);
        fuse_attr_out out{};
        out.attr = attributes(in.nodeid);
        return reply(in.unique, 0, &out, sizeof out);
    }
    case FUSE_OPEN: {
        auto open_in = argument<fuse_open_in>(request, length);
        if (!is_file) return reply(in.unique, is_root ? EISDIR : ENOENT, nullptr, 0);
        if ((open_in.flags & O_ACCMODE) != O_RDONLY) return reply(in.unique, EACCES, nullptr, 0);
        if (files_[file].vanished) return reply(in.unique, ENOENT, nullptr, 0);
        // Every read comes to the server, so that no page cache answers for a gated file.
        fuse_open_out out{};
        out.fh = in.nodeid;
        out.open_flags = FOPEN_DIRECT_IO | (files_[file].nonseekable ? FOPEN_NONSEEKABLE : 0);
        return reply(in.unique, 0, &out, sizeof out);
    }
    case FUSE_READ: {
        if (!is_file) return reply(in.unique, EBADF, nullptr, 0);
        if (files_[file].read_error) return reply(in.unique, files_[file].read_error, nullptr, 0);
        auto read_in = argument<fuse_read_in>(request, length);
        Held read{in.unique, file, read_in.offset, read_in.size};
        if (!files_[file].gated || gate_open_) return answer_read(read);
        held_.push_back(read);
        changed_.notify_all();
        return;
    }
    case FUSE_INTERRUPT: {
        // A reader that a signal ends gives its held read up; an interrupt may come for a
        // request already answered, and wants no answer itself.
        auto interrupt = argument<fuse_interrupt_in>(request, length);
        auto it = std::find_if(held_.begin(), held_.end(),
                               [&](const Held &h) { return h.unique == interrupt.unique; });
        if (it == held_.end()) return;
        reply(it->unique, EINTR, nullptr, 0);
        held_.erase(it);
        return;
    }
    case FUSE_OPENDIR: {
        if (!is_root) return reply(in.unique, ENOTDIR, nullptr, 0);
        fuse_open_out out{};
        return reply(in.unique, 0, &out, sizeof out);
    }
    case FUSE_READDIR: {
        // Entry k's offset is k + 1, where the next call goes on.
        auto read_in = argument<fuse_read_in>(request, length);
        std::vector<unsigned char> entries;
        for (size_t k = size_t(read_in.offset); k < files_.size() + 2; ++k) {
            std::string entry_name = k == 0 ? "." : k == 1 ? ".." : files_[k - 2].name;
            fuse_dirent head{};
            head.ino = k < 2 ? root_node : root_node + k - 1;
            head.off = k + 1;
            head.namelen = uint32_t(entry_name.size());
            head.type = k < 2 ? DT_DIR : DT_REG;
            size_t size = FUSE_DIRENT_SIZE(&head);
            if (entries.size() + size > read_in.size) break;
            size_t at = entries.size();
            entries.resize(at + size);
            memcpy(entries.data() + at, &head, FUSE_NAME_OFFSET);
            memcpy(entries.data() + at + FUSE_NAME_OFFSET, entry_name.data(), entry_name.size());
        }
        return reply(in.unique, 0, entries.data(), entries.size());
    }
    case FUSE_STATFS: {
        fuse_statfs_out out{};
        out.st.bsize = 4096;
        out.st.frsize = 4096;
        out.st.namelen = 255;
        out.st.files = files_.size() + 1;
        return reply(in.unique, 0, &out, sizeof out);
    }
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET:
        return; // the kernel wants no answer; nodes live as long as the server
    case FUSE_RELEASE:
    case FUSE_RELEASEDIR:
    case FUSE_FLUSH:
    case FUSE_DESTROY:
        return reply(in.unique, 0, nullptr, 0);
    default:
        // Extended attributes, access checks and everything else: the kernel stops asking.
        return reply(in.unique, ENOSYS, nullptr, 0);
    }
}

} // namespace harness
