// ipcview's command line: facility selection and its order, the last format winning, the
// identifier of -i and the facility that it goes to, help and usage, ignored operands, and
// the exit status when standard output loses the report.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <gtest/gtest.h>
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
                    "-i id [-s -q -m] : details on resource identified by id\n";

// The namespace is empty but for two root segments; the listings below show them.
const char shm_listing_head[] =
    "------ Shared Memory Segments --------\n"
    "key        shmid      owner      perms      bytes      nattch     status      \n";
const char sem_listing[] = "";
const char msg_listing[] = "";

int segment_with_id(const char *next_id, key_t key) {
    kernel_setting("shm_next_id", next_id);
    int id = shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0600);
    EXPECT_GE(id, 0) << "shmget: " << strerror(errno);
    return id;
}

// Segments with the identifiers 0 and 12, so that the identifier given to -i shows in the
// detail view that it brings.
class CommandLine : public IpcviewTest {
  protected:
    void SetUp() override {
        IpcviewTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(segment_with_id("0", 0x10), 0);
        ASSERT_EQ(segment_with_id("12", 0x1c), 12);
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
        std::string(shm_listing_head) +
        "0x00000010 0          root      600        4096       0                       \n"
        "0x0000001c 12         root      600        4096       0                       \n";
    const std::string shm_pids = "------ Shared Memory Creator/Last-op --------\n"
                                 "shmid      owner      cpid       lpid      \n" +
                                 fmt("0          root       %-10d 0         \n"
                                     "12         root       %-10d 0         \n",
                                     getpid(), getpid());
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
        {{"-s", "-s"}, std::string("\n") + sem_listing + "\n", ""},
        {{"-m", "-t", "-p"}, "\n" + shm_pids + "\n", ""},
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
        {{"-m", "-i", "0", "-i", "12"}, detail(12), ""},
        {{"-m", "-i", "abc"}, detail(0), ""},
        {{"-m", "-i", "12x"}, detail(12), ""},
        {{"-m", "-i", " +12"}, detail(12), ""},
        {{"-i", "12"}, usage + all, ""},
        {{"-i", "12", "-p"},
         usage + ("\n" + shm_pids + "\n" + sem_listing + "\n" + msg_listing + "\n"),
         ""},
        // Operands are no options and change nothing.
        {{"word", "-m"}, "\n" + shm_listing + "\n", ""},
        {{"-m", "word", "12"}, "\n" + shm_listing + "\n", ""},
        {{"-h"}, std::string(help) + usage, ""},
        {{"-m", "-h", "-x"}, std::string(help) + usage, ""},
        {{"-x", "-h"}, usage, "ipcview: invalid option -- 'x'\n"},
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

// Identifiers past the 32-bit range are clamped to it, and the clamped one is shown.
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
