// ipcview's message-queue output against real queues of a private IPC namespace: every
// format with queues and without, the detail view, the limits of the namespace's own
// settings, and the kernel made to refuse the queries.
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ipc/ipcview_env.h"

namespace ipctest {
namespace {

using harness::show;

// The tests compare whole outputs, so the trailing blanks in these headers count. Each header is
// shared by the listing without queues and the one with three, so a change in column widths is
// made here once.
const char default_header[] =
    "------ Message Queues --------\n"
    "key        msqid      owner      perms      used-bytes   messages    \n";
const char creator_header[] = "------ Message Queues: Creators/Owners --------\n"
                              "msqid      perms      cuid       cgid       uid        gid       \n";
const char time_header[] =
    "------ Message Queues Send/Recv/Change Times --------\n"
    "msqid    owner      send                 recv                 change              \n";
const char pid_header[] = "------ Message Queues PIDs --------\n"
                          "msqid      owner      lspid      lrpid     \n";

// EXPECT is used because a function returning a value cannot use ASSERT. On failure the test is
// marked as failed but goes on, and the caller gets a zeroed structure.
msqid_ds stat_of(int id) {
    msqid_ds ds{};
    EXPECT_EQ(msgctl(id, IPC_STAT, &ds), 0) << "IPC_STAT of " << id << ": " << strerror(errno);
    return ds;
}

// A new queue with the given owner and permissions, at identifier `id`.
int make_queue(const char *id, key_t key, unsigned mode, uid_t uid, gid_t gid) {
    // The kernel uses this setting for one creation only and then resets it, so it must be written
    // before each msgget. It is a request, not a guarantee, which is why the identifier returned
    // is compared with `id` below.
    kernel_setting("msg_next_id", id);
    // IPC_EXCL makes an existing key an error instead of silently handing back the old queue. Key
    // 0 is IPC_PRIVATE, which creates a new queue on each call.
    int made = msgget(key, IPC_CREAT | IPC_EXCL | int(mode));
    EXPECT_EQ(made, atoi(id)) << "msgget: " << strerror(errno);
    // IPC_SET also takes msg_qbytes from the structure, so the current state is read first and
    // only the owner and mode are replaced. The creator's ids cannot be changed this way, so they
    // stay those of the test process, and the call updates the change time.
    msqid_ds ds = stat_of(made);
    ds.msg_perm.uid = uid;
    ds.msg_perm.gid = gid;
    ds.msg_perm.mode = mode;
    EXPECT_EQ(msgctl(made, IPC_SET, &ds), 0) << "IPC_SET: " << strerror(errno);
    return made;
}

// The layout msgsnd and msgrcv require: a long type first, which must be above zero when sending,
// then the data. The sizes passed to them count only `text`.
struct message {
    long type = 1;
    char text[100] = {};
};

// Queues in slots 1 to 3:
// `full`: alice's, at most 1000 bytes, three messages of 100 bytes sent and none received;
//   its identifier is not its slot index;
// `drained`: a twelve-character owner; one message sent by another process and received;
// `unused`: owners without entries, nothing ever sent.
class MsgScene : public IpcviewTest {
  protected:
    void SetUp() override {
        IpcviewTest::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so it has to
        // be checked here before any queue is created.
        if (IsSkipped() || HasFatalFailure()) return;
        // 16777217 is 512 * 32768 + 1: slot 1 with a large sequence part. A program that took the
        // slot index for the identifier would print 1 instead.
        full = make_queue("16777217", 0x3e000001, 0640, 1001, 1001);
        msqid_ds ds = stat_of(full);
        ds.msg_qbytes = 1000;
        ASSERT_EQ(msgctl(full, IPC_SET, &ds), 0) << strerror(errno);
        message m;
        // Three times 100 bytes is 300, well under the limit of 1000. IPC_NOWAIT turns a full
        // queue into an error instead of a hang.
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(msgsnd(full, &m, sizeof m.text, IPC_NOWAIT), 0) << strerror(errno);

        drained = make_queue("2", 0x3e000002, 0600, 1012, 1012);
        // A separate process sends, so the last sender and last receiver of this queue have
        // different pids. The child leaves with _exit so that it runs none of the test program's
        // exit handlers, and reports the send through its status.
        sender = fork();
        if (sender == 0) _exit(msgsnd(drained, &m, 50, 0) == 0 ? 0 : 1);
        ASSERT_GT(sender, 0);
        int status;
        // Waiting for the child ensures the message is queued before the receive below, which does
        // not block.
        ASSERT_EQ(waitpid(sender, &status, 0), sender);
        ASSERT_EQ(status, 0);
        // Type 0 takes the first message of any type. The result is the 50 bytes sent, not the 100
        // the buffer can hold.
        ASSERT_EQ(msgrcv(drained, &m, sizeof m.text, 0, IPC_NOWAIT), 50) << strerror(errno);

        unused = make_queue("3", 0, 0660, 4242, 4343);
        // The snapshots come last because sends, receives and IPC_SET all change the times. The
        // expected outputs take their times from here, as these differ from run to run.
        full_ds = stat_of(full);
        drained_ds = stat_of(drained);
        unused_ds = stat_of(unused);
    }

    int full = -1, drained = -1, unused = -1;
    pid_t sender = 0;
    msqid_ds full_ds{}, drained_ds{}, unused_ds{};
};

// Built on the base fixture, so no queue is created: the title and header still appear, followed
// directly by the closing blank line.
TEST_F(IpcviewTest, MsgListingsWithoutQueues) {
    expect_outputs({
        {{"-q"}, std::string("\n") + default_header + "\n"},
        {{"-q", "-c"}, std::string("\n") + creator_header + "\n"},
        {{"-q", "-t"}, std::string("\n") + time_header + "\n"},
        {{"-q", "-p"}, std::string("\n") + pid_header + "\n"},
        {{"-q", "-u"},
         "\n------ Messages: Status --------\n"
         "allocated queues = 0\n"
         "used headers = 0\n"
         "used space = 0 bytes\n\n"},
    });
}

TEST_F(MsgScene, ListingsInEveryFormat) {
    pid_t me = getpid();
    // The owner is cut to ten characters, so longusername becomes longuserna, and an id without an
    // entry is printed as a number. The three messages of 100 bytes give 300 used bytes.
    std::string listing =
        std::string("\n") + default_header +
        // A blank stands between the owner and the permissions.
        fmt("0x3e000001 %-10d alice      640        300          3           \n", full) +
        fmt("0x3e000002 %-10d longuserna 600        0            0           \n", drained) +
        fmt("0x00000000 %-10d 4242       660        0            0           \n", unused) + "\n";
    // Here names are not cut: longusername and longgroupname overrun their ten columns and push
    // the rest of the row along. The creator stays root although make_queue changed the owner.
    std::string creators =
        std::string("\n") + creator_header +
        fmt("%-10d 640        root       root       alice      staff     \n", full) +
        fmt("%-10d 600        root       root       longusername longgroupname\n", drained) +
        fmt("%-10d 660        root       root       4242       4343      \n", unused) + "\n";
    // A time of zero prints as "Not set": `full` was never received from, and `unused` has only a
    // change time.
    std::string times =
        std::string("\n") + time_header +
        fmt("%-8d alice      %-20s Not set              %-20s\n", full,
            utc_short_date(full_ds.msg_stime).c_str(), utc_short_date(full_ds.msg_ctime).c_str()) +
        fmt("%-8d longuserna %-20s %-20s %-20s\n", drained,
            utc_short_date(drained_ds.msg_stime).c_str(),
            utc_short_date(drained_ds.msg_rtime).c_str(),
            utc_short_date(drained_ds.msg_ctime).c_str()) +
        fmt("%-8d 4242       Not set              Not set              %-20s\n", unused,
            utc_short_date(unused_ds.msg_ctime).c_str()) +
        "\n";
    // The identifier takes eight columns under a ten-column header.
    std::string pids = std::string("\n") + pid_header +
                       fmt("%-8d alice       %5d         0\n", full, me) +
                       fmt("%-8d longuserna  %5d     %5d\n", drained, sender, me) +
                       fmt("%-8d 4242            0         0\n", unused) + "\n";
    // The status totals cover all three queues, but only `full` still holds messages, hence 3
    // headers and 300 bytes.
    expect_outputs({
        {{"-q"}, listing},
        {{"-q", "-c"}, creators},
        {{"-q", "-t"}, times},
        {{"-q", "-p"}, pids},
        {{"-q", "-u"},
         "\n------ Messages: Status --------\n"
         "allocated queues = 3\n"
         "used headers = 3\n"
         "used space = 300 bytes\n\n"},
    });
}

// The detail view prints owners as numbers and the mode with a leading zero. Only `full` has a
// fixed qbytes; the other two keep the namespace's default, so their expected value is read back
// from the kernel.
TEST_F(MsgScene, DetailViews) {
    pid_t me = getpid();
    struct {
        int id;
        std::string out;
    } cases[] = {
        {full,
         fmt("\nMessage Queue msqid=%d\n"
             "uid=1001\tgid=1001\tcuid=0\tcgid=0\tmode=0640\n"
             "cbytes=300\tqbytes=1000\tqnum=3\tlspid=%d\tlrpid=0\n"
             "send_time=%-26s\n"
             "rcv_time=Not set                   \n"
             "change_time=%-26s\n"
             "\n",
             full, me, utc_date(full_ds.msg_stime).c_str(), utc_date(full_ds.msg_ctime).c_str())},
        {drained,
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
        {unused, fmt("\nMessage Queue msqid=%d\n"
                     "uid=4242\tgid=4343\tcuid=0\tcgid=0\tmode=0660\n"
                     "cbytes=0\tqbytes=%lu\tqnum=0\tlspid=0\tlrpid=0\n"
                     "send_time=Not set                   \n"
                     "rcv_time=Not set                   \n"
                     "change_time=%-26s\n"
                     "\n",
                     unused, static_cast<unsigned long>(unused_ds.msg_qbytes),
                     utc_date(unused_ds.msg_ctime).c_str())},
    };
    for (const auto &c : cases) {
        harness::Result r = view({"-q", "-i", std::to_string(c.id)});
        EXPECT_EQ(r.out, c.out) << "-i " << c.id << "\n  got:  " << show(r.out)
                                << "\n  want: " << show(c.out);
        EXPECT_EQ(r.err, "") << c.id;
        EXPECT_EQ(r.status, 0) << c.id;
    }
}

// An identifier that does not exist leaves standard output empty, without even the leading blank
// line, and the message goes to standard error. The exit status is still 0.
TEST_F(IpcviewTest, MsgDetailOfMissingQueue) {
    harness::Result r = view({"-q", "-i", "77"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "msgctl : Invalid argument\n");
    EXPECT_EQ(r.status, 0);
}

// The three values differ from one another, so a limit printed on the wrong row would fail the
// comparison.
TEST_F(IpcviewTest, MsgLimitsFromTheNamespaceSettings) {
    kernel_setting("msgmni", "16");
    kernel_setting("msgmax", "4096");
    kernel_setting("msgmnb", "8192");
    harness::Result r = view({"-q", "-l"});
    std::string want = "\n------ Messages: Limits --------\n"
                       "max queues system wide = 16\n"
                       "max size of message (bytes) = 4096\n"
                       "default max size of queue (bytes) = 8192\n\n";
    EXPECT_EQ(r.out, want) << "got:  " << show(r.out) << "\nwant: " << show(want);
    EXPECT_EQ(r.status, 0);
}

TEST_F(IpcviewTest, MsgKernelRefusals) {
    // One queue must exist for the last case: without it, a header standing alone would be the
    // normal output and would show nothing about the refused MSG_STAT.
    make_queue("0", 0x2a, 0600, 0, 0);
    // The third member of a case lists the calls to refuse, as facility, command and errno. The
    // plain listing depends on MSG_INFO, while the limits depend on IPC_INFO.
    expect_outputs({
        // A kernel without message queues.
        {{"-q"},
         "\nkernel not configured for message queues\n\n",
         {{facility::msg, MSG_INFO, ENOSYS}}},
        // Limits refused: unlike the other facilities, not even the title.
        {{"-q", "-l"}, "\n\n", {{facility::msg, IPC_INFO, EINVAL}}},
        // Every slot unreadable: the header stands alone.
        {{"-q"}, std::string("\n") + default_header + "\n", {{facility::msg, MSG_STAT, EACCES}}},
    });
}

} // namespace
} // namespace ipctest
