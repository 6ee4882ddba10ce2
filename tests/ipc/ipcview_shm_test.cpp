// ipcview's shared-memory output against real segments of a private IPC namespace: every
// format with segments and without, the detail view, the limits computed from the
// namespace's own settings, and the kernel made to refuse the queries.
#include <cerrno>
#include <cstdio>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include "ipc/ipcview_env.h"

namespace ipctest {
namespace {

using harness::show;

const char default_header[] =
    "------ Shared Memory Segments --------\n"
    "key        shmid      owner      perms      bytes      nattch     status      \n";
const char creator_header[] = "------ Shared Memory Segment Creators/Owners --------\n"
                              "shmid      perms      cuid       cgid       uid        gid       \n";
const char time_header[] =
    "------ Shared Memory Attach/Detach/Change Times --------\n"
    "shmid      owner      attached             detached             changed             \n";
const char pid_header[] = "------ Shared Memory Creator/Last-op --------\n"
                          "shmid      owner      cpid       lpid      \n";

// The record as the kernel holds it now.
shmid_ds stat_of(int id) {
    shmid_ds ds{};
    EXPECT_EQ(shmctl(id, IPC_STAT, &ds), 0) << "IPC_STAT of " << id << ": " << strerror(errno);
    return ds;
}

// A new segment with the given owner and permissions.
int make_segment(key_t key, size_t bytes, unsigned mode, uid_t uid, gid_t gid) {
    int id = shmget(key, bytes, IPC_CREAT | IPC_EXCL | int(mode));
    EXPECT_GE(id, 0) << "shmget: " << strerror(errno);
    shmid_ds ds = stat_of(id);
    ds.shm_perm.uid = uid;
    ds.shm_perm.gid = gid;
    ds.shm_perm.mode = mode;
    EXPECT_EQ(shmctl(id, IPC_SET, &ds), 0) << "IPC_SET: " << strerror(errno);
    return id;
}

TEST_F(IpcviewTest, ShmListingsWithoutSegments) {
    expect_outputs({
        {{"-m"}, std::string("\n") + default_header + "\n"},
        {{"-m", "-c"}, std::string("\n") + creator_header + "\n"},
        {{"-m", "-t"}, std::string("\n") + time_header + "\n"},
        {{"-m", "-p"}, std::string("\n") + pid_header + "\n"},
        {{"-m", "-u"},
         "\n------ Shared Memory Status --------\n"
         "segments allocated 0\n"
         "pages allocated 0\n"
         "pages resident  0\n"
         "pages swapped   0\n"
         "Swap performance: 0 attempts\t 0 successes\n\n"},
    });
}

// Three segments that show every column's cases, in slots 1 to 3:
// `plain`: alice's, attached once and detached, one page of three touched; its identifier is
//   not its slot index;
// `idle`: a twelve-character owner and group name, never attached;
// `doomed`: owners without entries, locked, attached and removed, so still listed.
class ShmScene : public IpcviewTest {
  protected:
    void SetUp() override {
        IpcviewTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Slot 1 under either split of an identifier into sequence number and slot.
        kernel_setting("shm_next_id", "16777217");
        plain = make_segment(0x1234abcd, 3 * 4096, 0640, 1001, 1001);
        ASSERT_EQ(plain, 16777217);
        auto *p = static_cast<char *>(shmat(plain, nullptr, 0));
        ASSERT_NE(p, reinterpret_cast<char *>(-1));
        p[0] = 1;
        ASSERT_EQ(shmdt(p), 0);
        shm_info usage;
        ASSERT_EQ(shmctl(0, SHM_INFO, reinterpret_cast<shmid_ds *>(&usage)), 1)
            << "the segment should sit in slot 1";

        kernel_setting("shm_next_id", "2");
        idle = make_segment(0x00c0ffee, 100, 0600, 1012, 1012);

        kernel_setting("shm_next_id", "3");
        doomed = make_segment(0x0badcafe, 4096, 0660, 4242, 4343);
        ASSERT_EQ(shmctl(doomed, SHM_LOCK, nullptr), 0) << strerror(errno);
        void *q = shmat(doomed, nullptr, SHM_RDONLY);
        ASSERT_NE(q, reinterpret_cast<void *>(-1));
        // The programs that the test starts must not attach and detach it on their way.
        ASSERT_EQ(madvise(q, 4096, MADV_DONTFORK), 0) << strerror(errno);
        ASSERT_EQ(shmctl(doomed, IPC_RMID, nullptr), 0);

        plain_ds = stat_of(plain);
        idle_ds = stat_of(idle);
        doomed_ds = stat_of(doomed);
    }

    int plain = -1, idle = -1, doomed = -1;
    shmid_ds plain_ds{}, idle_ds{}, doomed_ds{};
};

TEST_F(ShmScene, ListingsInEveryFormat) {
    pid_t me = getpid();
    std::string listing = std::string("\n") + default_header +
                          fmt("0x1234abcd %-10d alice     640        12288      0          "
                              "             \n",
                              plain) +
                          fmt("0x00c0ffee %-10d longuserna 600        100        0          "
                              "             \n",
                              idle) +
                          // The removal made the segment private: its key is gone.
                          fmt("0x00000000 %-10d 4242      660        4096       1          "
                              "dest   locked\n",
                              doomed) +
                          "\n";
    std::string creators =
        std::string("\n") + creator_header +
        fmt("%-10d 640        root       root       alice      staff     \n", plain) +
        fmt("%-10d 600        root       root       longusername "
            "longgroupname\n",
            idle) +
        fmt("%-10d 660        root       root       4242       4343      \n", doomed) + "\n";
    std::string times =
        std::string("\n") + time_header +
        fmt("%-10d alice       %-20s %-20s %-20s\n", plain,
            utc_short_date(plain_ds.shm_atime).c_str(), utc_short_date(plain_ds.shm_dtime).c_str(),
            utc_short_date(plain_ds.shm_ctime).c_str()) +
        fmt("%-10d longuserna  Not set              Not set              %-20s\n", idle,
            utc_short_date(idle_ds.shm_ctime).c_str()) +
        fmt("%-10d 4242        %-20s Not set              %-20s\n", doomed,
            utc_short_date(doomed_ds.shm_atime).c_str(),
            utc_short_date(doomed_ds.shm_ctime).c_str()) +
        "\n";
    std::string pids = std::string("\n") + pid_header +
                       fmt("%-10d alice      %-10d %-10d\n", plain, me, me) +
                       fmt("%-10d longuserna %-10d 0         \n", idle, me) +
                       fmt("%-10d 4242       %-10d %-10d\n", doomed, me, me) + "\n";
    std::string summary = "\n------ Shared Memory Status --------\n"
                          "segments allocated 3\n"
                          "pages allocated 5\n"
                          "pages resident  1\n"
                          "pages swapped   0\n"
                          "Swap performance: 0 attempts\t 0 successes\n\n";
    expect_outputs({
        {{"-m"}, listing},
        {{"-m", "-c"}, creators},
        {{"-m", "-t"}, times},
        {{"-m", "-p"}, pids},
        {{"-m", "-u"}, summary},
    });
}

TEST_F(ShmScene, CreatorWithoutPasswdEntryShowsTheNumber) {
    passwd = "alice:x:1001:1001::/home/alice:/bin/sh\n";
    harness::Result r = view({"-m", "-c"});
    std::string want =
        std::string("\n") + creator_header +
        fmt("%-10d 640        0          root       alice      staff     \n", plain) +
        fmt("%-10d 600        0          root       1012       longgroupname\n", idle) +
        fmt("%-10d 660        0          root       4242       4343      \n", doomed) + "\n";
    EXPECT_EQ(r.out, want) << "got:  " << show(r.out) << "\nwant: " << show(want);
    EXPECT_EQ(r.status, 0);
}

TEST_F(ShmScene, DetailViews) {
    pid_t me = getpid();
    struct {
        int id;
        std::string out;
    } cases[] = {
        {plain, fmt("\nShared memory Segment shmid=%d\n"
                    "uid=1001\tgid=1001\tcuid=0\tcgid=0\n"
                    "mode=0640\taccess_perms=0640\n"
                    "bytes=12288\tlpid=%d\tcpid=%d\tnattch=0\n"
                    "att_time=%-26s\n"
                    "det_time=%-26s\n"
                    "change_time=%-26s\n\n",
                    plain, me, me, utc_date(plain_ds.shm_atime).c_str(),
                    utc_date(plain_ds.shm_dtime).c_str(), utc_date(plain_ds.shm_ctime).c_str())},
        {idle, fmt("\nShared memory Segment shmid=%d\n"
                   "uid=1012\tgid=1012\tcuid=0\tcgid=0\n"
                   "mode=0600\taccess_perms=0600\n"
                   "bytes=100\tlpid=0\tcpid=%d\tnattch=0\n"
                   "att_time=Not set                   \n"
                   "det_time=Not set                   \n"
                   "change_time=%-26s\n\n",
                   idle, me, utc_date(idle_ds.shm_ctime).c_str())},
        // The flag bits show in the whole mode only.
        {doomed, fmt("\nShared memory Segment shmid=%d\n"
                     "uid=4242\tgid=4343\tcuid=0\tcgid=0\n"
                     "mode=03660\taccess_perms=0660\n"
                     "bytes=4096\tlpid=%d\tcpid=%d\tnattch=1\n"
                     "att_time=%-26s\n"
                     "det_time=Not set                   \n"
                     "change_time=%-26s\n\n",
                     doomed, me, me, utc_date(doomed_ds.shm_atime).c_str(),
                     utc_date(doomed_ds.shm_ctime).c_str())},
    };
    for (const auto &c : cases) {
        harness::Result r = view({"-m", "-i", std::to_string(c.id)});
        EXPECT_EQ(r.out, c.out) << "-i " << c.id << "\n  got:  " << show(r.out)
                                << "\n  want: " << show(c.out);
        EXPECT_EQ(r.err, "") << c.id;
        EXPECT_EQ(r.status, 0) << c.id;
    }
}

TEST_F(IpcviewTest, ShmDetailOfMissingSegment) {
    harness::Result r = view({"-m", "-i", "77"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "shmctl : Invalid argument\n");
    EXPECT_EQ(r.status, 0);
}

// A uid or gid past the signed range is a real id, shown as the kernel holds it.
TEST_F(IpcviewTest, ShmIdsPastTheSignedRange) {
    int id = make_segment(0x00000abc, 4096, 0644, 3000000000u, 4000000000u);
    struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"-m"},
         std::string("\n") + default_header +
             fmt("0x00000abc %-10d 3000000000 644        4096       0          "
                 "             \n",
                 id) +
             "\n"},
        {{"-m", "-c"},
         std::string("\n") + creator_header +
             fmt("%-10d 644        root       root       3000000000 4000000000\n", id) + "\n"},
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

// In the default row the permissions follow the owner with no blank of their own: an owner
// that fills its ten columns gets one, so that the row splits into its fields; one that fits
// leaves the row as it always was.
TEST_F(IpcviewTest, ShmOwnerFillingItsColumnStaysApart) {
    const owner_case owners[] = {
        {1001, "alice     "},      {1010, "tenletters "},       {1012, "longuserna "},
        {123456789, "123456789 "}, {1234567890, "1234567890 "}, {4294967294u, "4294967294 "},
    };
    std::string want = std::string("\n") + default_header;
    for (const auto &o : owners) {
        int id = make_segment(IPC_PRIVATE, 100, 0644, o.uid, 1001);
        want +=
            fmt("0x00000000 %-10d %s644        100        0                       \n", id, o.piece);
    }
    expect_outputs({{{"-m"}, want + "\n"}});
}

TEST_F(IpcviewTest, ShmLimitsFromTheNamespaceSettings) {
    struct limit_case {
        const char *shmmax, *shmall, *shmmni;
        std::string lines;
    };
    std::vector<limit_case> cases = {
        // One byte short of two kilobytes rounds down; 100 pages of 4 kbytes.
        {"2047", "100", "4096",
         "max number of segments = 4096\n"
         "max seg size (kbytes) = 1\n"
         "max total shared memory (kbytes) = 400\n"},
        {"2147483647", "4294967295", "32000",
         "max number of segments = 32000\n"
         "max seg size (kbytes) = 2097151\n"
         "max total shared memory (kbytes) = 17179869180\n"},
    };
    static_assert(sizeof(long) == 8 || sizeof(long) == 4);
    if (sizeof(long) == 8) {
        // The kernel's default page limit: its total in kbytes passes 64 bits.
        cases.push_back({"4294967295", "18446744073692774399", "1",
                         "max number of segments = 1\n"
                         "max seg size (kbytes) = 4194303\n"
                         "max total shared memory (kbytes) = 73786976294771097596\n"});
        cases.push_back({"18446744073709551615", "18446744073709551615", "4096",
                         "max number of segments = 4096\n"
                         "max seg size (kbytes) = 18014398509481983\n"
                         "max total shared memory (kbytes) = 73786976294838206460\n"});
    } else {
        // A 32-bit program gets the kernel's compatibility record: shmmax clamped to INT_MAX,
        // shmall cut to its low 32 bits (2^64 - 16777217 becomes 2^32 - 16777217).
        cases.push_back({"4294967295", "18446744073692774399", "1",
                         "max number of segments = 1\n"
                         "max seg size (kbytes) = 2097151\n"
                         "max total shared memory (kbytes) = 17112760316\n"});
        cases.push_back({"18446744073709551615", "18446744073709551615", "4096",
                         "max number of segments = 4096\n"
                         "max seg size (kbytes) = 2097151\n"
                         "max total shared memory (kbytes) = 17179869180\n"});
    }
    for (const auto &c : cases) {
        kernel_setting("shmmax", c.shmmax);
        kernel_setting("shmall", c.shmall);
        kernel_setting("shmmni", c.shmmni);
        std::string want =
            "\n------ Shared Memory Limits --------\n" + c.lines + "min seg size (bytes) = 1\n\n";
        harness::Result r = view({"-m", "-l"});
        EXPECT_EQ(r.out, want) << "shmmax " << c.shmmax << ", shmall " << c.shmall
                               << "\n  got:  " << show(r.out) << "\n  want: " << show(want);
        EXPECT_EQ(r.status, 0);
    }
}

TEST_F(IpcviewTest, ShmKernelRefusals) {
    make_segment(0x2a, 4096, 0600, 0, 0);
    expect_outputs({
        // A kernel without shared memory.
        {{"-m"},
         "\nkernel not configured for shared memory\n\n",
         {{facility::shm, SHM_INFO, ENOSYS}}},
        // It says so in the limits format too.
        {{"-m", "-l"},
         "\nkernel not configured for shared memory\n\n",
         {{facility::shm, SHM_INFO, ENOSYS}}},
        // Limits refused: the title alone.
        {{"-m", "-l"},
         "\n------ Shared Memory Limits --------\n\n",
         {{facility::shm, IPC_INFO, EINVAL}}},
        // Every slot unreadable: the header stands alone.
        {{"-m"}, std::string("\n") + default_header + "\n", {{facility::shm, SHM_STAT, EACCES}}},
    });
}

} // namespace
} // namespace ipctest
