// ipcview's reports of shared memory, semaphores and message queues against real resources of
// a private IPC namespace, one table over the three facilities: every format without
// resources and with a scene of three, the detail views, the limits of the namespace's own
// settings, the owner column, and the kernel made to refuse the queries; then what one
// facility alone shows (owner ids past the signed range, a creator without a user entry, an
// array removed while its semaphores are being read).
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <span>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include "ipc/ipcview_env.h"

namespace ipctest {
namespace {

using harness::show;

// The control call of each facility in one shape, with the record it reads and writes, the
// permissions in that record and the namespace's setting of the next identifier.
struct shm_calls {
    using record = shmid_ds;
    static int control(int id, int cmd, shmid_ds *ds) { return shmctl(id, cmd, ds); }
    static constexpr ipc_perm shmid_ds::*perm = &shmid_ds::shm_perm;
    static constexpr char next_id[] = "shm_next_id";
};
struct sem_calls {
    using record = semid_ds;
    static int control(int id, int cmd, semid_ds *ds) { return semctl(id, 0, cmd, ds); }
    static constexpr ipc_perm semid_ds::*perm = &semid_ds::sem_perm;
    static constexpr char next_id[] = "sem_next_id";
};
struct msg_calls {
    using record = msqid_ds;
    static int control(int id, int cmd, msqid_ds *ds) { return msgctl(id, cmd, ds); }
    static constexpr ipc_perm msqid_ds::*perm = &msqid_ds::msg_perm;
    static constexpr char next_id[] = "msg_next_id";
};

// The record of a resource as the kernel holds it now.
template <class Calls>
typename Calls::record stat_of(int id) {
    typename Calls::record ds{};
    EXPECT_EQ(Calls::control(id, IPC_STAT, &ds), 0)
        << "IPC_STAT of " << id << ": " << strerror(errno);
    return ds;
}

// Makes the next resource get identifier `id`, when one is given; null leaves it to the
// kernel.
template <class Calls>
void choose_id(const char *id) {
    if (id) kernel_setting(Calls::next_id, id);
}

// The resource `made` by the facility's get call, at `id` when one was chosen, given the
// owner and permissions.
template <class Calls>
int owned(int made, const char *id, unsigned mode, uid_t uid, gid_t gid) {
    EXPECT_GE(made, 0) << "creating a resource: " << strerror(errno);
    if (id) {
        EXPECT_EQ(made, atoi(id)) << "the resource should have identifier " << id;
    }
    typename Calls::record ds = stat_of<Calls>(made);
    ipc_perm &perm = ds.*Calls::perm;
    perm.uid = uid;
    perm.gid = gid;
    perm.mode = static_cast<decltype(perm.mode)>(mode);
    EXPECT_EQ(Calls::control(made, IPC_SET, &ds), 0) << "IPC_SET: " << strerror(errno);
    return made;
}

// A new resource of each facility with the given owner and permissions, at identifier `id`
// when one is given.
int make_segment(key_t key, size_t bytes, unsigned mode, uid_t uid, gid_t gid,
                 const char *id = nullptr) {
    choose_id<shm_calls>(id);
    return owned<shm_calls>(shmget(key, bytes, IPC_CREAT | IPC_EXCL | int(mode)), id, mode, uid,
                            gid);
}

int make_array(key_t key, int nsems, unsigned mode, uid_t uid, gid_t gid,
               const char *id = nullptr) {
    choose_id<sem_calls>(id);
    return owned<sem_calls>(semget(key, nsems, IPC_CREAT | IPC_EXCL | int(mode)), id, mode, uid,
                            gid);
}

int make_queue(key_t key, unsigned mode, uid_t uid, gid_t gid, const char *id = nullptr) {
    choose_id<msg_calls>(id);
    return owned<msg_calls>(msgget(key, IPC_CREAT | IPC_EXCL | int(mode)), id, mode, uid, gid);
}

// The smallest resource of each facility, for the tests that need one of any kind: 100
// bytes, one semaphore, an empty queue.
int small_segment(key_t key, unsigned mode, uid_t uid, gid_t gid) {
    return make_segment(key, 100, mode, uid, gid);
}
int small_array(key_t key, unsigned mode, uid_t uid, gid_t gid) {
    return make_array(key, 1, mode, uid, gid);
}
int small_queue(key_t key, unsigned mode, uid_t uid, gid_t gid) {
    return make_queue(key, mode, uid, gid);
}

// Owners of a default row, by facility. Shared memory gives a uid ten columns and a name ten
// characters; semaphores give a uid nine columns and cut a name to nine characters in ten.
// Either way the permissions follow with no blank of their own, so an owner that fills its
// columns gets one and the row still splits into its fields.
constexpr owner_case shm_owners[] = {
    {1001, "alice     "},      {1010, "tenletters "},       {1012, "longuserna "},
    {123456789, "123456789 "}, {1234567890, "1234567890 "}, {4294967294u, "4294967294 "},
};
constexpr owner_case sem_owners[] = {
    {1012, "longusern "},        {12345678, "12345678 "},      {123456789, "123456789 "},
    {1234567890, "1234567890 "}, {4294967294u, "4294967294 "},
};

// One facility as the tests see it.
struct facility_row {
    facility which;
    const char *option; // ipcview's option for it
    const char *default_header;
    const char *creator_header;
    const char *time_header;
    const char *pid_header; // null: the facility has no pid listing
    const char *empty_summary;
    const char *missing; // the report of a kernel without the facility
    const char *limits_title;
    bool title_without_limits;  // whether refused limits still print their title
    const char *detail_failure; // what a detail view that cannot be read writes to stderr
    int info_cmd;               // the usage query
    int stat_cmd;               // the query of one slot
    int (*make)(key_t key, unsigned mode, uid_t uid, gid_t gid);
    // The owners of the default-row test and the row of a small resource owned by one, with
    // permissions 0644: a format taking its identifier and the owner piece. A facility whose
    // rows keep a blank of their own after the owner has none.
    std::span<const owner_case> owners;
    const char *owner_row;
};

constexpr facility_row facilities[] = {
    {facility::shm, "-m",
     "------ Shared Memory Segments --------\n"
     "key        shmid      owner      perms      bytes      nattch     status      \n",
     "------ Shared Memory Segment Creators/Owners --------\n"
     "shmid      perms      cuid       cgid       uid        gid       \n",
     "------ Shared Memory Attach/Detach/Change Times --------\n"
     "shmid      owner      attached             detached             changed             \n",
     "------ Shared Memory Creator/Last-op --------\n"
     "shmid      owner      cpid       lpid      \n",
     "------ Shared Memory Status --------\n"
     "segments allocated 0\n"
     "pages allocated 0\n"
     "pages resident  0\n"
     "pages swapped   0\n"
     "Swap performance: 0 attempts\t 0 successes\n",
     "kernel not configured for shared memory\n", "------ Shared Memory Limits --------\n", true,
     "shmctl : Invalid argument\n", SHM_INFO, SHM_STAT, small_segment, shm_owners,
     "0x00000000 %-10d %s644        100        0                       \n"},
    {facility::sem, "-s",
     "------ Semaphore Arrays --------\n"
     "key        semid      owner      perms      nsems      status      \n",
     "------ Semaphore Arrays Creators/Owners --------\n"
     "semid      perms      cuid       cgid       uid        gid       \n",
     "------ Semaphore Operation/Change Times --------\n"
     "semid    owner      last-op                    last-changed              \n",
     nullptr,
     "------ Semaphore Status --------\n"
     "used arrays = 0\n"
     "allocated semaphores = 0\n",
     "kernel not configured for semaphores\n", "------ Semaphore Limits --------\n", true,
     "semctl : Invalid argument\n", SEM_INFO, SEM_STAT, small_array, sem_owners,
     "0x00000000 %-10d %s644        1         \n"},
    {facility::msg,
     "-q",
     "------ Message Queues --------\n"
     "key        msqid      owner      perms      used-bytes   messages    \n",
     "------ Message Queues: Creators/Owners --------\n"
     "msqid      perms      cuid       cgid       uid        gid       \n",
     "------ Message Queues Send/Recv/Change Times --------\n"
     "msqid    owner      send                 recv                 change              \n",
     "------ Message Queues PIDs --------\n"
     "msqid      owner      lspid      lrpid     \n",
     "------ Messages: Status --------\n"
     "allocated queues = 0\n"
     "used headers = 0\n"
     "used space = 0 bytes\n",
     "kernel not configured for message queues\n",
     "------ Messages: Limits --------\n",
     false,
     "msgctl : Invalid argument\n",
     MSG_INFO,
     MSG_STAT,
     small_queue,
     {},
     nullptr},
};

const facility_row &row_of(facility which) {
    for (const facility_row &f : facilities)
        if (f.which == which) return f;
    abort();
}

// A report as ipcview frames it: an empty line before and after.
std::string framed(const std::string &text) {
    return "\n" + text + "\n";
}

TEST_F(IpcviewTest, ListingsWithoutResources) {
    for (const facility_row &f : facilities) {
        expect_outputs({
            {{f.option}, framed(f.default_header)},
            {{f.option, "-c"}, framed(f.creator_header)},
            {{f.option, "-t"}, framed(f.time_header)},
            {{f.option, "-p"}, framed(f.pid_header ? f.pid_header : "")},
            {{f.option, "-u"}, framed(f.empty_summary)},
        });
    }
}

TEST_F(IpcviewTest, DetailOfMissingResource) {
    for (const facility_row &f : facilities) {
        harness::Result r = view({f.option, "-i", "77"});
        EXPECT_EQ(r.out, "") << f.option;
        EXPECT_EQ(r.err, f.detail_failure) << f.option;
        EXPECT_EQ(r.status, 0) << f.option;
    }
}

TEST_F(IpcviewTest, OwnerFillingItsColumnStaysApart) {
    for (const facility_row &f : facilities) {
        if (f.owners.empty()) continue;
        std::string rows = f.default_header;
        for (const owner_case &o : f.owners) {
            int id = f.make(IPC_PRIVATE, 0644, o.uid, 1001);
            rows += fmt(f.owner_row, id, o.piece);
        }
        expect_outputs({{{f.option}, framed(rows)}});
    }
}

TEST_F(IpcviewTest, KernelRefusals) {
    for (const facility_row &f : facilities) {
        f.make(0x2a, 0600, 0, 0);
        fault absent{f.which, f.info_cmd, ENOSYS};
        expect_outputs({
            // A kernel without the facility says so in every format, even in one that lists
            // nothing.
            {{f.option}, framed(f.missing), {absent}},
            {{f.option, "-l"}, framed(f.missing), {absent}},
            {{f.option, "-p"}, framed(f.missing), {absent}},
            // Limits refused: the title alone, or for message queues not even that.
            {{f.option, "-l"},
             framed(f.title_without_limits ? f.limits_title : ""),
             {{f.which, IPC_INFO, EINVAL}}},
            // Every slot unreadable: the header stands alone.
            {{f.option}, framed(f.default_header), {{f.which, f.stat_cmd, EACCES}}},
        });
    }
}

// The limit lines of shared memory, whose numbers the cases below vary.
std::string shm_limit_lines(const char *segments, const char *segment_kbytes,
                            const char *total_kbytes) {
    return std::string("max number of segments = ") + segments +
           "\nmax seg size (kbytes) = " + segment_kbytes +
           "\nmax total shared memory (kbytes) = " + total_kbytes + "\nmin seg size (bytes) = 1\n";
}

TEST_F(IpcviewTest, LimitsFromTheNamespaceSettings) {
    struct limit_case {
        facility which;
        std::vector<std::pair<const char *, const char *>> settings;
        std::string lines;
    };
    // A 32-bit program gets the kernel's compatibility record: shmmax clamped to INT_MAX,
    // shmall cut to its low 32 bits (2^64 - 16777217 becomes 2^32 - 16777217).
    static_assert(sizeof(long) == 8 || sizeof(long) == 4);
    constexpr bool wide = sizeof(long) == 8;
    const limit_case cases[] = {
        // One byte short of two kilobytes rounds down; 100 pages of 4 kbytes.
        {facility::shm,
         {{"shmmax", "2047"}, {"shmall", "100"}, {"shmmni", "4096"}},
         shm_limit_lines("4096", "1", "400")},
        {facility::shm,
         {{"shmmax", "2147483647"}, {"shmall", "4294967295"}, {"shmmni", "32000"}},
         shm_limit_lines("32000", "2097151", "17179869180")},
        // The kernel's default page limit: its total in kbytes passes 64 bits.
        {facility::shm,
         {{"shmmax", "4294967295"}, {"shmall", "18446744073692774399"}, {"shmmni", "1"}},
         wide ? shm_limit_lines("1", "4194303", "73786976294771097596")
              : shm_limit_lines("1", "2097151", "17112760316")},
        {facility::shm,
         {{"shmmax", "18446744073709551615"},
          {"shmall", "18446744073709551615"},
          {"shmmni", "4096"}},
         wide ? shm_limit_lines("4096", "18014398509481983", "73786976294838206460")
              : shm_limit_lines("4096", "2097151", "17179869180")},
        // Semaphores per array, in the system, operations per call, arrays.
        {facility::sem,
         {{"sem", "250 32000 32 128"}},
         "max number of arrays = 128\n"
         "max semaphores per array = 250\n"
         "max semaphores system wide = 32000\n"
         "max ops per semop call = 32\n"
         "semaphore max value = 32767\n"},
        {facility::msg,
         {{"msgmni", "16"}, {"msgmax", "4096"}, {"msgmnb", "8192"}},
         "max queues system wide = 16\n"
         "max size of message (bytes) = 4096\n"
         "default max size of queue (bytes) = 8192\n"},
    };
    for (const limit_case &c : cases) {
        const facility_row &f = row_of(c.which);
        std::string settings;
        for (const auto &[name, value] : c.settings) {
            kernel_setting(name, value);
            settings += std::string(" ") + name + "=" + value;
        }
        std::string want = framed(f.limits_title + c.lines);
        harness::Result r = view({f.option, "-l"});
        EXPECT_EQ(r.out, want) << f.option << " -l with" << settings << "\n  got:  " << show(r.out)
                               << "\n  want: " << show(want);
        EXPECT_EQ(r.status, 0) << f.option << " -l with" << settings;
    }
}

// What a scene of resources must show: the output of each listing format and the detail
// view of each resource, each with nothing on standard error and status 0.
struct scene_outputs {
    std::vector<output_case> listings;
    std::vector<output_case> details;
};

// Three segments that show every column's cases, in slots 1 to 3:
// `plain`: alice's, attached once and detached, one page of three touched; its identifier is
//   not its slot index;
// `idle`: a twelve-character owner and group name, never attached;
// `doomed`: owners without entries, locked, attached and removed, so still listed.
struct shm_scene {
    void build() {
        // Slot 1 under either split of an identifier into sequence number and slot.
        plain = make_segment(0x1234abcd, 3 * 4096, 0640, 1001, 1001, "16777217");
        ASSERT_EQ(plain, 16777217);
        auto *p = static_cast<char *>(shmat(plain, nullptr, 0));
        ASSERT_NE(p, reinterpret_cast<char *>(-1));
        p[0] = 1;
        ASSERT_EQ(shmdt(p), 0);
        shm_info usage;
        ASSERT_EQ(shmctl(0, SHM_INFO, reinterpret_cast<shmid_ds *>(&usage)), 1)
            << "the segment should sit in slot 1";

        idle = make_segment(0x00c0ffee, 100, 0600, 1012, 1012, "2");

        doomed = make_segment(0x0badcafe, 4096, 0660, 4242, 4343, "3");
        ASSERT_EQ(shmctl(doomed, SHM_LOCK, nullptr), 0) << strerror(errno);
        void *q = shmat(doomed, nullptr, SHM_RDONLY);
        ASSERT_NE(q, reinterpret_cast<void *>(-1));
        // The programs that the test starts must not attach and detach it on their way.
        ASSERT_EQ(madvise(q, 4096, MADV_DONTFORK), 0) << strerror(errno);
        ASSERT_EQ(shmctl(doomed, IPC_RMID, nullptr), 0);

        plain_ds = stat_of<shm_calls>(plain);
        idle_ds = stat_of<shm_calls>(idle);
        doomed_ds = stat_of<shm_calls>(doomed);
    }

    scene_outputs outputs() const {
        const facility_row &f = row_of(facility::shm);
        pid_t me = getpid();
        std::string listing =
            framed(std::string(f.default_header) +
                   fmt("0x1234abcd %-10d alice     640        12288      0          "
                       "             \n",
                       plain) +
                   fmt("0x00c0ffee %-10d longuserna 600        100        0          "
                       "             \n",
                       idle) +
                   // The removal made the segment private: its key is gone.
                   fmt("0x00000000 %-10d 4242      660        4096       1          "
                       "dest   locked\n",
                       doomed));
        std::string creators =
            framed(std::string(f.creator_header) +
                   fmt("%-10d 640        root       root       alice      staff     \n", plain) +
                   fmt("%-10d 600        root       root       longusername "
                       "longgroupname\n",
                       idle) +
                   fmt("%-10d 660        root       root       4242       4343      \n", doomed));
        std::string times =
            framed(std::string(f.time_header) +
                   fmt("%-10d alice       %-20s %-20s %-20s\n", plain,
                       utc_short_date(plain_ds.shm_atime).c_str(),
                       utc_short_date(plain_ds.shm_dtime).c_str(),
                       utc_short_date(plain_ds.shm_ctime).c_str()) +
                   fmt("%-10d longuserna  Not set              Not set              %-20s\n", idle,
                       utc_short_date(idle_ds.shm_ctime).c_str()) +
                   fmt("%-10d 4242        %-20s Not set              %-20s\n", doomed,
                       utc_short_date(doomed_ds.shm_atime).c_str(),
                       utc_short_date(doomed_ds.shm_ctime).c_str()));
        std::string pids = framed(std::string(f.pid_header) +
                                  fmt("%-10d alice      %-10d %-10d\n", plain, me, me) +
                                  fmt("%-10d longuserna %-10d 0         \n", idle, me) +
                                  fmt("%-10d 4242       %-10d %-10d\n", doomed, me, me));
        std::string summary = "\n------ Shared Memory Status --------\n"
                              "segments allocated 3\n"
                              "pages allocated 5\n"
                              "pages resident  1\n"
                              "pages swapped   0\n"
                              "Swap performance: 0 attempts\t 0 successes\n\n";
        return {
            {
                {{"-m"}, listing},
                {{"-m", "-c"}, creators},
                {{"-m", "-t"}, times},
                {{"-m", "-p"}, pids},
                {{"-m", "-u"}, summary},
            },
            {
                {{"-m", "-i", std::to_string(plain)},
                 fmt("\nShared memory Segment shmid=%d\n"
                     "uid=1001\tgid=1001\tcuid=0\tcgid=0\n"
                     "mode=0640\taccess_perms=0640\n"
                     "bytes=12288\tlpid=%d\tcpid=%d\tnattch=0\n"
                     "att_time=%-26s\n"
                     "det_time=%-26s\n"
                     "change_time=%-26s\n\n",
                     plain, me, me, utc_date(plain_ds.shm_atime).c_str(),
                     utc_date(plain_ds.shm_dtime).c_str(), utc_date(plain_ds.shm_ctime).c_str())},
                {{"-m", "-i", std::to_string(idle)},
                 fmt("\nShared memory Segment shmid=%d\n"
                     "uid=1012\tgid=1012\tcuid=0\tcgid=0\n"
                     "mode=0600\taccess_perms=0600\n"
                     "bytes=100\tlpid=0\tcpid=%d\tnattch=0\n"
                     "att_time=Not set                   \n"
                     "det_time=Not set                   \n"
                     "change_time=%-26s\n\n",
                     idle, me, utc_date(idle_ds.shm_ctime).c_str())},
                // The flag bits show in the whole mode only.
                {{"-m", "-i", std::to_string(doomed)},
                 fmt("\nShared memory Segment shmid=%d\n"
                     "uid=4242\tgid=4343\tcuid=0\tcgid=0\n"
                     "mode=03660\taccess_perms=0660\n"
                     "bytes=4096\tlpid=%d\tcpid=%d\tnattch=1\n"
                     "att_time=%-26s\n"
                     "det_time=Not set                   \n"
                     "change_time=%-26s\n\n",
                     doomed, me, me, utc_date(doomed_ds.shm_atime).c_str(),
                     utc_date(doomed_ds.shm_ctime).c_str())},
            },
        };
    }

    int plain = -1, idle = -1, doomed = -1;
    shmid_ds plain_ds{}, idle_ds{}, doomed_ds{};
};

// A child process that makes one semaphore operation and, unless it blocks, ends.
pid_t operate(int id, unsigned short num, short op) {
    pid_t pid = fork();
    if (pid == 0) {
        sembuf step{num, op, 0};
        _exit(semop(id, &step, 1) == 0 ? 0 : 1);
    }
    EXPECT_GT(pid, 0) << "fork: " << strerror(errno);
    return pid;
}

// Waits until `count` processes wait on the semaphore in the way that `cmd` counts.
void await_waiters(int id, int num, int cmd, int count) {
    for (int tries = 0; semctl(id, num, cmd, 0) != count; ++tries) {
        ASSERT_LT(tries, 5000) << "no waiter showed up on semaphore " << num;
        usleep(1000);
    }
}

// Three arrays in slots 1 to 3:
// `busy`: three semaphores, owned by a ten-character name: semaphore 0 set to 5 with a
//   process waiting for zero, semaphore 1 untouched with a process waiting to decrement it,
//   semaphore 2 raised to 7 by another process; its identifier is not its slot index;
// `idle`: one semaphore, a twelve-character owner, no operation ever;
// `orphan`: owners without entries, no operation ever.
// The waiting processes end with the scene.
struct sem_scene {
    sem_scene() = default;
    sem_scene(const sem_scene &) = delete;
    sem_scene &operator=(const sem_scene &) = delete;
    ~sem_scene() {
        for (pid_t pid : waiters) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    void build() {
        busy = make_array(0x5e000001, 3, 0660, 1010, 1001, "16777217");
        union {
            int val;
            void *buf;
        } five{5};
        ASSERT_EQ(semctl(busy, 0, SETVAL, five), 0) << strerror(errno);
        raiser = operate(busy, 2, 7);
        int status;
        ASSERT_EQ(waitpid(raiser, &status, 0), raiser);
        ASSERT_EQ(status, 0);
        waiters.push_back(operate(busy, 0, 0));
        waiters.push_back(operate(busy, 1, -1));
        await_waiters(busy, 0, GETZCNT, 1);
        await_waiters(busy, 1, GETNCNT, 1);

        idle = make_array(0x5e000002, 1, 0600, 1012, 1012, "2");
        orphan = make_array(0, 2, 0640, 4242, 4343, "3");
        busy_ds = stat_of<sem_calls>(busy);
        idle_ds = stat_of<sem_calls>(idle);
        orphan_ds = stat_of<sem_calls>(orphan);
    }

    scene_outputs outputs() const {
        const facility_row &f = row_of(facility::sem);
        pid_t me = getpid();
        std::string listing =
            framed(std::string(f.default_header) +
                   // The owner is cut to nine characters in ten columns; a uid takes nine.
                   fmt("0x5e000001 %-10d tenletter 660        3         \n", busy) +
                   fmt("0x5e000002 %-10d longusern 600        1         \n", idle) +
                   fmt("0x00000000 %-10d 4242     640        2         \n", orphan));
        std::string creators = framed(
            std::string(f.creator_header) +
            fmt("%-10d 660        root       root       tenletters staff     \n", busy) +
            fmt("%-10d 600        root       root       longusername longgroupname\n", idle) +
            fmt("%-10d 640        root       root       4242       4343      \n", orphan));
        std::string times =
            framed(std::string(f.time_header) +
                   fmt("%-8d tenletters  %-26s %-26s\n", busy, utc_date(busy_ds.sem_otime).c_str(),
                       utc_date(busy_ds.sem_ctime).c_str()) +
                   fmt("%-8d longuserna  Not set                    %-26s\n", idle,
                       utc_date(idle_ds.sem_ctime).c_str()) +
                   fmt("%-8d 4242        Not set                    %-26s\n", orphan,
                       utc_date(orphan_ds.sem_ctime).c_str()));
        const char table_header[] = "semnum     value      ncount     zcount     pid       \n";
        return {
            {
                {{"-s"}, listing},
                {{"-s", "-c"}, creators},
                {{"-s", "-t"}, times},
                // Semaphore arrays have no pid listing at all.
                {{"-s", "-p"}, "\n\n"},
                {{"-s", "-u"},
                 "\n------ Semaphore Status --------\n"
                 "used arrays = 3\n"
                 "allocated semaphores = 6\n\n"},
            },
            {
                {{"-s", "-i", std::to_string(busy)},
                 fmt("\nSemaphore Array semid=%d\n"
                     "uid=1010\t gid=1001\t cuid=0\t cgid=0\n"
                     "mode=0660, access_perms=0660\n"
                     "nsems = 3\n"
                     "otime = %-26s\n"
                     "ctime = %-26s\n"
                     "%s"
                     "0          5          0          1          %-10d\n"
                     "1          0          1          0          0         \n"
                     "2          7          0          0          %-10d\n"
                     "\n",
                     busy, utc_date(busy_ds.sem_otime).c_str(), utc_date(busy_ds.sem_ctime).c_str(),
                     table_header, me, raiser)},
                {{"-s", "-i", std::to_string(idle)},
                 fmt("\nSemaphore Array semid=%d\n"
                     "uid=1012\t gid=1012\t cuid=0\t cgid=0\n"
                     "mode=0600, access_perms=0600\n"
                     "nsems = 1\n"
                     "otime = Not set                   \n"
                     "ctime = %-26s\n"
                     "%s"
                     "0          0          0          0          0         \n"
                     "\n",
                     idle, utc_date(idle_ds.sem_ctime).c_str(), table_header)},
            },
        };
    }

    int busy = -1, idle = -1, orphan = -1;
    pid_t raiser = 0;
    std::vector<pid_t> waiters;
    semid_ds busy_ds{}, idle_ds{}, orphan_ds{};
};

struct message {
    long type = 1;
    char text[100] = {};
};

// Queues in slots 1 to 3:
// `full`: alice's, at most 1000 bytes, three messages of 100 bytes sent and none received;
//   its identifier is not its slot index;
// `drained`: a twelve-character owner; one message sent by another process and received;
// `unused`: owners without entries, nothing ever sent.
struct msg_scene {
    void build() {
        full = make_queue(0x3e000001, 0640, 1001, 1001, "16777217");
        msqid_ds ds = stat_of<msg_calls>(full);
        ds.msg_qbytes = 1000;
        ASSERT_EQ(msgctl(full, IPC_SET, &ds), 0) << strerror(errno);
        message m;
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(msgsnd(full, &m, sizeof m.text, IPC_NOWAIT), 0) << strerror(errno);

        drained = make_queue(0x3e000002, 0600, 1012, 1012, "2");
        sender = fork();
        if (sender == 0) _exit(msgsnd(drained, &m, 50, 0) == 0 ? 0 : 1);
        ASSERT_GT(sender, 0);
        int status;
        ASSERT_EQ(waitpid(sender, &status, 0), sender);
        ASSERT_EQ(status, 0);
        ASSERT_EQ(msgrcv(drained, &m, sizeof m.text, 0, IPC_NOWAIT), 50) << strerror(errno);

        unused = make_queue(0, 0660, 4242, 4343, "3");
        full_ds = stat_of<msg_calls>(full);
        drained_ds = stat_of<msg_calls>(drained);
        unused_ds = stat_of<msg_calls>(unused);
    }

    scene_outputs outputs() const {
        const facility_row &f = row_of(facility::msg);
        pid_t me = getpid();
        std::string listing = framed(
            std::string(f.default_header) +
            // A blank stands between the owner and the permissions.
            fmt("0x3e000001 %-10d alice      640        300          3           \n", full) +
            fmt("0x3e000002 %-10d longuserna 600        0            0           \n", drained) +
            fmt("0x00000000 %-10d 4242       660        0            0           \n", unused));
        std::string creators = framed(
            std::string(f.creator_header) +
            fmt("%-10d 640        root       root       alice      staff     \n", full) +
            fmt("%-10d 600        root       root       longusername longgroupname\n", drained) +
            fmt("%-10d 660        root       root       4242       4343      \n", unused));
        std::string times =
            framed(std::string(f.time_header) +
                   fmt("%-8d alice      %-20s Not set              %-20s\n", full,
                       utc_short_date(full_ds.msg_stime).c_str(),
                       utc_short_date(full_ds.msg_ctime).c_str()) +
                   fmt("%-8d longuserna %-20s %-20s %-20s\n", drained,
                       utc_short_date(drained_ds.msg_stime).c_str(),
                       utc_short_date(drained_ds.msg_rtime).c_str(),
                       utc_short_date(drained_ds.msg_ctime).c_str()) +
                   fmt("%-8d 4242       Not set              Not set              %-20s\n", unused,
                       utc_short_date(unused_ds.msg_ctime).c_str()));
        // The identifier takes eight columns under a ten-column header.
        std::string pids =
            framed(std::string(f.pid_header) + fmt("%-8d alice       %5d         0\n", full, me) +
                   fmt("%-8d longuserna  %5d     %5d\n", drained, sender, me) +
                   fmt("%-8d 4242            0         0\n", unused));
        return {
            {
                {{"-q"}, listing},
                {{"-q", "-c"}, creators},
                {{"-q", "-t"}, times},
                {{"-q", "-p"}, pids},
                {{"-q", "-u"},
                 "\n------ Messages: Status --------\n"
                 "allocated queues = 3\n"
                 "used headers = 3\n"
                 "used space = 300 bytes\n\n"},
            },
            {
                {{"-q", "-i", std::to_string(full)},
                 fmt("\nMessage Queue msqid=%d\n"
                     "uid=1001\tgid=1001\tcuid=0\tcgid=0\tmode=0640\n"
                     "cbytes=300\tqbytes=1000\tqnum=3\tlspid=%d\tlrpid=0\n"
                     "send_time=%-26s\n"
                     "rcv_time=Not set                   \n"
                     "change_time=%-26s\n"
                     "\n",
                     full, me, utc_date(full_ds.msg_stime).c_str(),
                     utc_date(full_ds.msg_ctime).c_str())},
                {{"-q", "-i", std::to_string(drained)},
                 fmt("\nMessage Queue msqid=%d\n"
                     "uid=1012\tgid=1012\tcuid=0\tcgid=0\tmode=0600\n"
                     "cbytes=0\tqbytes=%lu\tqnum=0\tlspid=%d\tlrpid=%d\n"
                     "send_time=%-26s\n"
                     "rcv_time=%-26s\n"
                     "change_time=%-26s\n"
                     "\n",
                     drained, static_cast<unsigned long>(drained_ds.msg_qbytes), sender, me,
                     utc_date(drained_ds.msg_stime).c_str(), utc_date(drained_ds.msg_rtime).c_str(),
                     utc_date(drained_ds.msg_ctime).c_str())},
                {{"-q", "-i", std::to_string(unused)},
                 fmt("\nMessage Queue msqid=%d\n"
                     "uid=4242\tgid=4343\tcuid=0\tcgid=0\tmode=0660\n"
                     "cbytes=0\tqbytes=%lu\tqnum=0\tlspid=0\tlrpid=0\n"
                     "send_time=Not set                   \n"
                     "rcv_time=Not set                   \n"
                     "change_time=%-26s\n"
                     "\n",
                     unused, static_cast<unsigned long>(unused_ds.msg_qbytes),
                     utc_date(unused_ds.msg_ctime).c_str())},
            },
        };
    }

    int full = -1, drained = -1, unused = -1;
    pid_t sender = 0;
    msqid_ds full_ds{}, drained_ds{}, unused_ds{};
};

// The three scenes side by side in one namespace: each facility's tables are its own.
TEST_F(IpcviewTest, ScenesInEveryFormatAndInDetail) {
    shm_scene shm;
    sem_scene sem;
    msg_scene msg;
    ASSERT_NO_FATAL_FAILURE(shm.build());
    ASSERT_NO_FATAL_FAILURE(sem.build());
    ASSERT_NO_FATAL_FAILURE(msg.build());
    for (const scene_outputs &scene : {shm.outputs(), sem.outputs(), msg.outputs()}) {
        expect_outputs(scene.listings);
        expect_outputs(scene.details);
    }
}

TEST_F(IpcviewTest, ShmCreatorWithoutPasswdEntryShowsTheNumber) {
    shm_scene scene;
    ASSERT_NO_FATAL_FAILURE(scene.build());
    passwd = "alice:x:1001:1001::/home/alice:/bin/sh\n";
    harness::Result r = view({"-m", "-c"});
    std::string want = framed(
        std::string(row_of(facility::shm).creator_header) +
        fmt("%-10d 640        0          root       alice      staff     \n", scene.plain) +
        fmt("%-10d 600        0          root       1012       longgroupname\n", scene.idle) +
        fmt("%-10d 660        0          root       4242       4343      \n", scene.doomed));
    EXPECT_EQ(r.out, want) << "got:  " << show(r.out) << "\nwant: " << show(want);
    EXPECT_EQ(r.status, 0);
}

// A uid or gid past the signed range is a real id, shown as the kernel holds it.
TEST_F(IpcviewTest, ShmIdsPastTheSignedRange) {
    int id = make_segment(0x00000abc, 4096, 0644, 3000000000u, 4000000000u);
    const facility_row &f = row_of(facility::shm);
    struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"-m"},
         framed(std::string(f.default_header) +
                fmt("0x00000abc %-10d 3000000000 644        4096       0          "
                    "             \n",
                    id))},
        {{"-m", "-c"},
         framed(std::string(f.creator_header) +
                fmt("%-10d 644        root       root       3000000000 4000000000\n", id))},
        {{"-m", "-i", std::to_string(id)},
         fmt("\nShared memory Segment shmid=%d\n"
             "uid=3000000000\tgid=4000000000\tcuid=0\tcgid=0\n",
             id)},
    };
    for (const auto &c : cases) {
        harness::Result r = view(c.args);
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out)
            << c.args.back() << "\n  got:  " << show(r.out) << "\n  want: " << show(c.out);
        EXPECT_EQ(r.status, 0);
    }
}

// The array goes after its record was read, while its semaphores are being read: the rows
// so far stay, the reason follows on standard error, and the run fails.
TEST_F(IpcviewTest, SemArrayRemovedWhileItsSemaphoresAreRead) {
    sem_scene scene;
    ASSERT_NO_FATAL_FAILURE(scene.build());
    fault wait_at_second{facility::sem, GETVAL, 0, 1};
    harness::Result r =
        view({"-s", "-i", std::to_string(scene.busy)}, {wait_at_second}, harness::Stdout::capture,
             [&] { EXPECT_EQ(semctl(scene.busy, 0, IPC_RMID), 0) << strerror(errno); });
    std::string want = fmt("\nSemaphore Array semid=%d\n"
                           "uid=1010\t gid=1001\t cuid=0\t cgid=0\n"
                           "mode=0660, access_perms=0660\n"
                           "nsems = 3\n"
                           "otime = %-26s\n"
                           "ctime = %-26s\n"
                           "semnum     value      ncount     zcount     pid       \n"
                           "0          5          0          1          %-10d\n",
                           scene.busy, utc_date(scene.busy_ds.sem_otime).c_str(),
                           utc_date(scene.busy_ds.sem_ctime).c_str(), getpid());
    EXPECT_EQ(r.out, want) << "got:  " << show(r.out) << "\nwant: " << show(want);
    EXPECT_EQ(r.err, "semctl : Invalid argument\n");
    EXPECT_EQ(r.status, 1);
    semid_ds gone{};
    EXPECT_EQ(semctl(scene.busy, 0, IPC_STAT, &gone), -1) << "the array should be gone";
}

} // namespace
} // namespace ipctest
