// ipcview's semaphore output against real arrays of a private IPC namespace: every format
// with arrays and without, the detail view with its table of semaphores, the limits of the
// namespace's own settings, the kernel made to refuse the queries, and an array removed
// while its semaphores are being read.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ipc/ipcview_env.h"

namespace ipctest {
namespace {

using harness::show;

const char default_header[] =
    "------ Semaphore Arrays --------\n"
    "key        semid      owner      perms      nsems      status      \n";
const char creator_header[] = "------ Semaphore Arrays Creators/Owners --------\n"
                              "semid      perms      cuid       cgid       uid        gid       \n";
const char time_header[] = "------ Semaphore Operation/Change Times --------\n"
                           "semid    owner      last-op                    last-changed         "
                           "     \n";

semid_ds stat_of(int id) {
    semid_ds ds{};
    EXPECT_EQ(semctl(id, 0, IPC_STAT, &ds), 0) << "IPC_STAT of " << id << ": " << strerror(errno);
    return ds;
}

// A new array with the given owner and permissions, at identifier `id`.
int make_array(const char *id, key_t key, int nsems, unsigned mode, uid_t uid, gid_t gid) {
    kernel_setting("sem_next_id", id);
    int made = semget(key, nsems, IPC_CREAT | IPC_EXCL | int(mode));
    EXPECT_EQ(made, atoi(id)) << "semget: " << strerror(errno);
    semid_ds ds = stat_of(made);
    ds.sem_perm.uid = uid;
    ds.sem_perm.gid = gid;
    ds.sem_perm.mode = mode;
    EXPECT_EQ(semctl(made, 0, IPC_SET, &ds), 0) << "IPC_SET: " << strerror(errno);
    return made;
}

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
class SemScene : public IpcviewTest {
  protected:
    void SetUp() override {
        IpcviewTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        busy = make_array("16777217", 0x5e000001, 3, 0660, 1010, 1001);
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

        idle = make_array("2", 0x5e000002, 1, 0600, 1012, 1012);
        orphan = make_array("3", 0, 2, 0640, 4242, 4343);
        busy_ds = stat_of(busy);
        idle_ds = stat_of(idle);
        orphan_ds = stat_of(orphan);
    }

    void TearDown() override {
        for (pid_t pid : waiters) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    int busy = -1, idle = -1, orphan = -1;
    pid_t raiser = 0;
    std::vector<pid_t> waiters;
    semid_ds busy_ds{}, idle_ds{}, orphan_ds{};
};

TEST_F(IpcviewTest, SemListingsWithoutArrays) {
    expect_outputs({
        {{"-s"}, std::string("\n") + default_header + "\n"},
        {{"-s", "-c"}, std::string("\n") + creator_header + "\n"},
        {{"-s", "-t"}, std::string("\n") + time_header + "\n"},
        {{"-s", "-p"}, "\n\n"},
        {{"-s", "-u"},
         "\n------ Semaphore Status --------\n"
         "used arrays = 0\n"
         "allocated semaphores = 0\n\n"},
    });
}

TEST_F(SemScene, ListingsInEveryFormat) {
    std::string listing = std::string("\n") + default_header +
                          // The owner is cut to nine characters in ten columns; a uid takes nine.
                          fmt("0x5e000001 %-10d tenletter 660        3         \n", busy) +
                          fmt("0x5e000002 %-10d longusern 600        1         \n", idle) +
                          fmt("0x00000000 %-10d 4242     640        2         \n", orphan) + "\n";
    std::string creators =
        std::string("\n") + creator_header +
        fmt("%-10d 660        root       root       tenletters staff     \n", busy) +
        fmt("%-10d 600        root       root       longusername longgroupname\n", idle) +
        fmt("%-10d 640        root       root       4242       4343      \n", orphan) + "\n";
    std::string times =
        std::string("\n") + time_header +
        fmt("%-8d tenletters  %-26s %-26s\n", busy, utc_date(busy_ds.sem_otime).c_str(),
            utc_date(busy_ds.sem_ctime).c_str()) +
        fmt("%-8d longuserna  Not set                    %-26s\n", idle,
            utc_date(idle_ds.sem_ctime).c_str()) +
        fmt("%-8d 4242        Not set                    %-26s\n", orphan,
            utc_date(orphan_ds.sem_ctime).c_str()) +
        "\n";
    expect_outputs({
        {{"-s"}, listing},
        {{"-s", "-c"}, creators},
        {{"-s", "-t"}, times},
        // Semaphore arrays have no pid listing at all.
        {{"-s", "-p"}, "\n\n"},
        {{"-s", "-u"},
         "\n------ Semaphore Status --------\n"
         "used arrays = 3\n"
         "allocated semaphores = 6\n\n"},
    });
}

// The default row gives a uid nine columns and the permissions follow with no blank of their
// own: a uid that fills them gets one, so that the row splits into its fields. A name, cut to
// nine characters in ten columns, always leaves one.
TEST_F(IpcviewTest, SemOwnerFillingItsColumnStaysApart) {
    const owner_case owners[] = {
        {1012, "longusern "},        {12345678, "12345678 "},      {123456789, "123456789 "},
        {1234567890, "1234567890 "}, {4294967294u, "4294967294 "},
    };
    std::string want = std::string("\n") + default_header;
    int next = 0;
    for (const auto &o : owners) {
        int id = make_array(std::to_string(next++).c_str(), IPC_PRIVATE, 1, 0644, o.uid, 1001);
        want += fmt("0x00000000 %-10d %s644        1         \n", id, o.piece);
    }
    expect_outputs({{{"-s"}, want + "\n"}});
}

TEST_F(SemScene, DetailViews) {
    pid_t me = getpid();
    const char table_header[] = "semnum     value      ncount     zcount     pid       \n";
    struct {
        int id;
        std::string out;
    } cases[] = {
        {busy, fmt("\nSemaphore Array semid=%d\n"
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
        {idle, fmt("\nSemaphore Array semid=%d\n"
                   "uid=1012\t gid=1012\t cuid=0\t cgid=0\n"
                   "mode=0600, access_perms=0600\n"
                   "nsems = 1\n"
                   "otime = Not set                   \n"
                   "ctime = %-26s\n"
                   "%s"
                   "0          0          0          0          0         \n"
                   "\n",
                   idle, utc_date(idle_ds.sem_ctime).c_str(), table_header)},
    };
    for (const auto &c : cases) {
        harness::Result r = view({"-s", "-i", std::to_string(c.id)});
        EXPECT_EQ(r.out, c.out) << "-i " << c.id << "\n  got:  " << show(r.out)
                                << "\n  want: " << show(c.out);
        EXPECT_EQ(r.err, "") << c.id;
        EXPECT_EQ(r.status, 0) << c.id;
    }
}

// The array goes after its record was read, while its semaphores are being read: the rows
// so far stay, the reason follows on standard error, and the run fails.
TEST_F(SemScene, ArrayRemovedWhileItsSemaphoresAreRead) {
    fault wait_at_second{facility::sem, GETVAL, 0, 1};
    harness::Result r =
        view({"-s", "-i", std::to_string(busy)}, {wait_at_second}, harness::Stdout::capture,
             [&] { EXPECT_EQ(semctl(busy, 0, IPC_RMID), 0) << strerror(errno); });
    std::string want = fmt("\nSemaphore Array semid=%d\n"
                           "uid=1010\t gid=1001\t cuid=0\t cgid=0\n"
                           "mode=0660, access_perms=0660\n"
                           "nsems = 3\n"
                           "otime = %-26s\n"
                           "ctime = %-26s\n"
                           "semnum     value      ncount     zcount     pid       \n"
                           "0          5          0          1          %-10d\n",
                           busy, utc_date(busy_ds.sem_otime).c_str(),
                           utc_date(busy_ds.sem_ctime).c_str(), getpid());
    EXPECT_EQ(r.out, want) << "got:  " << show(r.out) << "\nwant: " << show(want);
    EXPECT_EQ(r.err, "semctl : Invalid argument\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(semctl(busy, 0, IPC_STAT, &busy_ds), -1) << "the array should be gone";
}

TEST_F(IpcviewTest, SemDetailOfMissingArray) {
    harness::Result r = view({"-s", "-i", "77"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "semctl : Invalid argument\n");
    EXPECT_EQ(r.status, 0);
}

TEST_F(IpcviewTest, SemLimitsFromTheNamespaceSettings) {
    // Semaphores per array, in the system, operations per call, arrays.
    kernel_setting("sem", "250 32000 32 128");
    harness::Result r = view({"-s", "-l"});
    std::string want = "\n------ Semaphore Limits --------\n"
                       "max number of arrays = 128\n"
                       "max semaphores per array = 250\n"
                       "max semaphores system wide = 32000\n"
                       "max ops per semop call = 32\n"
                       "semaphore max value = 32767\n\n";
    EXPECT_EQ(r.out, want) << "got:  " << show(r.out) << "\nwant: " << show(want);
    EXPECT_EQ(r.status, 0);
}

TEST_F(IpcviewTest, SemKernelRefusals) {
    make_array("0", 0x2a, 1, 0600, 0, 0);
    expect_outputs({
        // A kernel without semaphores.
        {{"-s"}, "\nkernel not configured for semaphores\n\n", {{facility::sem, SEM_INFO, ENOSYS}}},
        // It says so even in the pid format, which lists nothing.
        {{"-s", "-p"},
         "\nkernel not configured for semaphores\n\n",
         {{facility::sem, SEM_INFO, ENOSYS}}},
        // Limits refused: the title alone.
        {{"-s", "-l"},
         "\n------ Semaphore Limits --------\n\n",
         {{facility::sem, IPC_INFO, EINVAL}}},
        // Every slot unreadable: the header stands alone.
        {{"-s"}, std::string("\n") + default_header + "\n", {{facility::sem, SEM_STAT, EACCES}}},
    });
}

} // namespace
} // namespace ipctest
