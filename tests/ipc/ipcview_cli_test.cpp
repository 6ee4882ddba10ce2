// ipcview's command line: facility selection and its order, the last format winning, the
// identifier of -i and the facility that it goes to, help and usage, ignored operands, and
// the exit status when standard output loses the report.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <gtest/gtest.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include "ipc/ipcview_env.h"

namespace ipctest {
namespace {

using harness::show;
using harness::Stdout;

const char usage[] = "usage : ipcview -asmq -tclup \n"
                     "\tipcview [-s -m -q] -i id\n"
                     "\tipcview -h for help.\n";
const char help[] = "ipcview provides information on ipc facilities for which you have read "
                    "access.\n"
                    "Resource Specification:\n\t-m : shared_mem\n\t-q : messages\n"
                    "\t-s : semaphores\n\t-a : all (default)\n"
                    "Output Format:\n\t-t : time\n\t-p : pid\n\t-c : creator\n"
                    "\t-l : limits\n\t-u : summary\n"
                    "\t-J, --json : one JSON document, for scripts\n"
                    "-i id [-s -q -m] : details on resource identified by id\n";

int segment_with_id(const char *next_id, key_t key) {
    kernel_setting("shm_next_id", next_id);
    int id = shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0600);
    EXPECT_GE(id, 0) << "shmget: " << strerror(errno);
    return id;
}

// Root's segments with the identifiers 0 and 12, so that the identifier given to -i shows in
// the detail view that it brings, an array of two semaphores and a queue, both identifier 0.
class CommandLine : public IpcviewTest {
  protected:
    void SetUp() override {
        IpcviewTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(segment_with_id("0", 0x10), 0);
        ASSERT_EQ(segment_with_id("12", 0x1c), 12);
        kernel_setting("sem_next_id", "0");
        ASSERT_EQ(semget(0x20, 2, IPC_CREAT | 0600), 0) << strerror(errno);
        kernel_setting("msg_next_id", "0");
        ASSERT_EQ(msgget(0x30, IPC_CREAT | 0600), 0) << strerror(errno);
    }

    static std::string sem_detail() {
        semid_ds ds{};
        EXPECT_EQ(semctl(0, 0, IPC_STAT, &ds), 0);
        return fmt("\nSemaphore Array semid=0\n"
                   "uid=0\t gid=0\t cuid=0\t cgid=0\n"
                   "mode=0600, access_perms=0600\n"
                   "nsems = 2\n"
                   "otime = Not set                   \n"
                   "ctime = %-26s\n"
                   "semnum     value      ncount     zcount     pid       \n"
                   "0          0          0          0          0         \n"
                   "1          0          0          0          0         \n"
                   "\n",
                   utc_date(ds.sem_ctime).c_str());
    }

    static shmid_ds stat_of(int id) {
        shmid_ds ds{};
        EXPECT_EQ(shmctl(id, IPC_STAT, &ds), 0);
        return ds;
    }

    static std::string changed(int id) { return utc_short_date(stat_of(id).shm_ctime); }

    static std::string detail(int id) {
        shmid_ds ds = stat_of(id);
        return fmt("\nShared memory Segment shmid=%d\n"
                   "uid=0\tgid=0\tcuid=0\tcgid=0\n"
                   "mode=0600\taccess_perms=0600\n"
                   "bytes=4096\tlpid=0\tcpid=%d\tnattch=0\n"
                   "att_time=Not set                   \n"
                   "det_time=Not set                   \n"
                   "change_time=%-26s\n\n",
                   id, ds.shm_cpid, utc_date(ds.shm_ctime).c_str());
    }

    const std::string shm_listing =
        "------ Shared Memory Segments --------\n"
        "key        shmid      owner      perms      bytes      nattch     status      \n"
        "0x00000010 0          root      600        4096       0                       \n"
        "0x0000001c 12         root      600        4096       0                       \n";
    const std::string shm_pids = "------ Shared Memory Creator/Last-op --------\n"
                                 "shmid      owner      cpid       lpid      \n" +
                                 fmt("0          root       %-10d 0         \n"
                                     "12         root       %-10d 0         \n",
                                     getpid(), getpid());
    const std::string sem_listing =
        "------ Semaphore Arrays --------\n"
        "key        semid      owner      perms      nsems      status      \n"
        "0x00000020 0          root      600        2         \n";
    const std::string msg_listing =
        "------ Message Queues --------\n"
        "key        msqid      owner      perms      used-bytes   messages    \n"
        "0x00000030 0          root       600        0            0           \n";
    const std::string msg_pids = "------ Message Queues PIDs --------\n"
                                 "msqid      owner      lspid      lrpid     \n"
                                 "0        root            0         0\n";
};

TEST_F(CommandLine, SelectionFormatAndIdentifier) {
    std::string all = "\n" + shm_listing + "\n" + sem_listing + "\n" + msg_listing + "\n";
    struct {
        std::vector<std::string> args;
        std::string out, err;
    } cases[] = {
        {{}, all, ""},
        {{"-a"}, all, ""},
        // Reports come in their fixed order, whatever the order of the options.
        {{"-q", "-m"}, "\n" + shm_listing + "\n" + msg_listing + "\n", ""},
        {{"-s", "-s"}, "\n" + sem_listing + "\n", ""},
        {{"-m", "-t", "-p"}, "\n" + shm_pids + "\n", ""},
        // Semaphores have no pid listing: their report is empty between its blank lines.
        {{"-p"}, "\n" + shm_pids + "\n\n" + msg_pids + "\n", ""},
        {{"-m", "-p", "-t"},
         fmt("\n------ Shared Memory Attach/Detach/Change Times --------\n"
             "shmid      owner      attached             detached             changed      "
             "       \n"
             "0          root        Not set              Not set              %-20s\n"
             "12         root        Not set              Not set              %-20s\n\n",
             changed(0).c_str(), changed(12).c_str()),
         ""},
        // The first selected facility in the fixed order takes the identifier.
        {{"-a", "-i", "12"}, detail(12), ""},
        {{"-s", "-m", "-i", "12"}, detail(12), ""},
        {{"-q", "-s", "-i", "0"}, sem_detail(), ""},
        {{"-m", "-i", "0", "-i", "12"}, detail(12), ""},
        {{"-m", "-i", "abc"}, detail(0), ""},
        {{"-m", "-i", "12x"}, detail(12), ""},
        {{"-m", "-i", " +12"}, detail(12), ""},
        {{"-i", "12"}, usage + all, ""},
        {{"-i", "12", "-p"}, usage + ("\n" + shm_pids + "\n\n" + msg_pids + "\n"), ""},
        // Operands are no options and change nothing.
        {{"word", "-m"}, "\n" + shm_listing + "\n", ""},
        {{"-m", "word", "12"}, "\n" + shm_listing + "\n", ""},
        {{"-h"}, std::string(help) + usage, ""},
        {{"-m", "-h", "-x"}, std::string(help) + usage, ""},
        {{"-x", "-h"}, usage, "ipcview: invalid option -- 'x'\n"},
        // --help, or a leading part of it, is -h; no other long word is an option.
        {{"--help"}, std::string(help) + usage, ""},
        {{"-m", "--he", "-x"}, std::string(help) + usage, ""},
        {{"--bogus", "-h"}, usage, "ipcview: unrecognized option '--bogus'\n"},
        {{"-m", "-i"}, usage, "ipcview: option requires an argument -- 'i'\n"},
    };
    for (const auto &c : cases) {
        std::string line;
        for (const auto &a : c.args) line += " " + a;
        harness::Result r = view(c.args);
        EXPECT_EQ(r.out, c.out) << "ipcview" << line << "\n  got:  " << show(r.out)
                                << "\n  want: " << show(c.out);
        EXPECT_EQ(r.err, c.err) << "ipcview" << line;
        EXPECT_EQ(r.status, 0) << "ipcview" << line;
    }
}

// Output that cannot be delivered must not pass for success.
TEST_F(CommandLine, LostOutputFailsTheRun) {
    struct {
        std::vector<std::string> args;
        Stdout out;
        std::string err;
        int status;
    } cases[] = {
        {{"-m"}, Stdout::dev_full, "ipcview: write error: No space left on device\n", 1},
        {{"-m"}, Stdout::closed, "ipcview: write error: Bad file descriptor\n", 1},
        {{"-m", "-i", "0"}, Stdout::dev_full, "ipcview: write error: No space left on device\n", 1},
        {{"-h"}, Stdout::dev_full, "ipcview: write error: No space left on device\n", 1},
        {{"-x"},
         Stdout::closed,
         "ipcview: invalid option -- 'x'\nipcview: write error: Bad file descriptor\n",
         1},
        // Nothing was to be written: nothing was lost.
        {{"-m", "-i", "77"}, Stdout::closed, "shmctl : Invalid argument\n", 0},
        {{"-m", "-i", "77"}, Stdout::dev_full, "shmctl : Invalid argument\n", 0},
    };
    for (const auto &c : cases) {
        std::string line;
        for (const auto &a : c.args) line += " " + a;
        harness::Result r = view(c.args, {}, c.out);
        EXPECT_EQ(r.err, c.err) << "ipcview" << line << " with stdout mode " << int(c.out);
        EXPECT_EQ(r.status, c.status) << "ipcview" << line << " with stdout mode " << int(c.out);
    }
}

// Identifiers past the 32-bit range are clamped to it, and the clamped one is shown. The
// expectation is the same for both widths: a 64-bit strtol returns 2147483648 and the program
// clamps it, a 32-bit strtol itself saturates at LONG_MAX, which is INT_MAX there.
TEST_F(IpcviewTest, IdentifierIsClampedToItsRange) {
    kernel_setting("shmmni", "32768");
    ASSERT_EQ(segment_with_id("2147483647", 0x7f), INT_MAX);
    for (const char *text : {"2147483647", "2147483648", "99999999999999999999"}) {
        harness::Result r = view({"-m", "-i", text});
        EXPECT_EQ(r.out.substr(0, 40), "\nShared memory Segment shmid=2147483647\n") << text;
        EXPECT_EQ(r.err, "") << text;
    }
    harness::Result r = view({"-m", "-i", "-99999999999"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "shmctl : Invalid argument\n");
}

} // namespace
} // namespace ipctest
