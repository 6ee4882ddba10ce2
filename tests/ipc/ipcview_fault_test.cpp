// ipcview's listings of each facility against two kinds of trouble that the kernel brings:
// resources that the caller may not read (the program runs as an unprivileged user when the
// suite runs as root), and a resource removed between the listing's calls, while the
// program waits in its query of one slot. Either way the resource is left out, the others
// are listed as usual, and the run succeeds.
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include "ipc/ipcview_env.h"

namespace ipctest {
namespace {

using harness::show;

struct facility_case {
    facility which;
    const char *option; // the listing's option
    int stat_cmd;       // the query of one slot
};

constexpr facility_case facilities[] = {
    {facility::shm, "-m", SHM_STAT},
    {facility::sem, "-s", SEM_STAT},
    {facility::msg, "-q", MSG_STAT},
};

const char *name_of(facility which) {
    return which == facility::shm ? "shm" : which == facility::sem ? "sem" : "msg";
}

// A new resource of the facility with `key` and `mode`, owned by the caller (root).
int make(facility which, key_t key, int mode) {
    int flags = IPC_CREAT | IPC_EXCL | mode;
    int id = which == facility::shm   ? shmget(key, 4096, flags)
             : which == facility::sem ? semget(key, 1, flags)
                                      : msgget(key, flags);
    EXPECT_GE(id, 0) << name_of(which) << " " << strerror(errno);
    return id;
}

void remove(facility which, int id) {
    int r = which == facility::shm   ? shmctl(id, IPC_RMID, nullptr)
            : which == facility::sem ? semctl(id, 0, IPC_RMID)
                                     : msgctl(id, IPC_RMID, nullptr);
    EXPECT_EQ(r, 0) << "removing " << name_of(which) << " " << id << ": " << strerror(errno);
}

// `listing` without its lines that hold `text`.
std::string without_lines_holding(const std::string &listing, const std::string &text) {
    std::string kept;
    size_t at = 0;
    while (at < listing.size()) {
        size_t end = listing.find('\n', at);
        end = end == listing.npos ? listing.size() : end + 1;
        std::string line = listing.substr(at, end - at);
        if (line.find(text) == line.npos) kept += line;
        at = end;
    }
    return kept;
}

harness::Result listing(const char *option, const std::function<void()> &setup = {}) {
    harness::Run request;
    request.program = harness::bin("ipcview");
    request.argv0 = "ipcview";
    request.args = {option};
    request.env.push_back("TZ=UTC");
    request.child_setup = setup;
    return harness::run(request);
}

TEST_F(IpcviewTest, UnreadableResourcesAreLeftOut) {
    for (const facility_case &f : facilities) {
        make(f.which, 0xbeef, 0600); // readable for its owner only
        make(f.which, 0xcafe, 0644);
        harness::Result all = listing(f.option);
        ASSERT_NE(all.out.find("0x0000beef"), all.out.npos) << f.option << ": " << show(all.out);
        harness::Result r = listing(f.option, harness::become_unprivileged);
        std::string want = without_lines_holding(all.out, "0x0000beef");
        if (geteuid() != 0) want = all.out; // an owner reads its own resource
        EXPECT_EQ(r.out, want) << f.option << "\n  got:  " << show(r.out)
                               << "\n  want: " << show(want);
        EXPECT_EQ(r.err, "") << f.option;
        EXPECT_EQ(r.status, 0) << f.option;
    }
}

TEST_F(IpcviewTest, ResourceRemovedBetweenTheListingsCalls) {
    for (const facility_case &f : facilities) {
        // Removed while the program waits in the query of its own slot, or of an earlier one.
        for (bool own_slot : {true, false}) {
            int first = make(f.which, 0x1000, 0644);
            int second = make(f.which, 0x2000, 0644);
            int doomed = own_slot ? first : second;
            int calls = 0;
            harness::Result r =
                view({f.option}, {{f.which, f.stat_cmd, 0}}, harness::Stdout::capture, [&] {
                    if (calls++ == 0) remove(f.which, doomed);
                });
            harness::Result after = view({f.option});
            std::string what = std::string(f.option) + (own_slot ? ", own slot" : ", later slot");
            EXPECT_GE(calls, 2) << what << ": the program queried fewer slots";
            EXPECT_EQ(r.out, after.out)
                << what << "\n  got:  " << show(r.out) << "\n  want: " << show(after.out);
            EXPECT_EQ(r.out.find(own_slot ? "0x00001000" : "0x00002000"), r.out.npos) << what;
            EXPECT_NE(r.out.find(own_slot ? "0x00002000" : "0x00001000"), r.out.npos) << what;
            EXPECT_EQ(r.err, "") << what;
            EXPECT_EQ(r.status, 0) << what;
            remove(f.which, own_slot ? second : first);
        }
    }
}

} // namespace
} // namespace ipctest
