// ipcpurge against the real kernel. Every case runs in a new, empty IPC namespace of the test
// process, which the program inherits: the case creates segments, semaphore arrays and message
// queues, runs the built program, and then asks the kernel (IPC_STAT) which of them are gone.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <optional>
#include <sched.h>
#include <set>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>
#include <vector>

#include "harness/private.h"
#include "harness/run.h"

namespace {

using harness::Stdout;

enum class Kind { shm, sem, msg };

struct KindInfo {
    Kind kind;
    const char *word;
};

constexpr KindInfo kinds[] = {{Kind::shm, "shm"}, {Kind::sem, "sem"}, {Kind::msg, "msg"}};

std::optional<Kind> kind_of(const std::string &word) {
    for (const auto &k : kinds)
        if (word == k.word) return k.kind;
    return std::nullopt;
}

const char *word_of(Kind kind) {
    for (const auto &k : kinds)
        if (k.kind == kind) return k.word;
    return "?";
}

// Each case starts with identifiers 0, 1 and 2 of every kind in use.
constexpr int per_kind = 3;

const std::string usage = "usage: ipcpurge {shm | msg | sem} id ...\n";

int create(Kind kind) {
    switch (kind) {
    case Kind::shm:
        return shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    case Kind::sem:
        return semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    case Kind::msg:
        return msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    }
    return -1;
}

// Whether the kernel still has a resource of `kind` under `id`.
bool exists(Kind kind, int id) {
    int r = -1;
    switch (kind) {
    case Kind::shm: {
        shmid_ds ds;
        r = shmctl(id, IPC_STAT, &ds);
        break;
    }
    case Kind::sem: {
        semid_ds ds;
        union semun {
            int val;
            semid_ds *buf;
            unsigned short *array;
        } arg;
        arg.buf = &ds;
        r = semctl(id, 0, IPC_STAT, arg);
        break;
    }
    case Kind::msg: {
        msqid_ds ds;
        r = msgctl(id, IPC_STAT, &ds);
        break;
    }
    }
    if (r != 0 && errno != EINVAL)
        ADD_FAILURE() << "IPC_STAT of " << word_of(kind) << " " << id << ": " << strerror(errno);
    return r == 0;
}

// The identifiers among 0 .. per_kind-1 that still name a resource of `kind`.
std::set<int> present(Kind kind) {
    std::set<int> ids;
    for (int id = 0; id < per_kind; ++id)
        if (exists(kind, id)) ids.insert(id);
    return ids;
}

std::set<int> all_ids() {
    std::set<int> ids;
    for (int id = 0; id < per_kind; ++id) ids.insert(id);
    return ids;
}

std::string describe(const std::vector<std::string> &args) {
    std::string s = "ipcpurge";
    for (size_t i = 0; i < args.size() && i < 6; ++i) s += " " + harness::show(args[i]);
    if (args.size() > 6) s += " ... (" + std::to_string(args.size()) + " arguments)";
    return s;
}

harness::Result purge(std::vector<std::string> args, Stdout out = Stdout::capture,
                      std::function<void()> child_setup = {}) {
    harness::Run request;
    request.program = harness::bin("ipcpurge");
    request.argv0 = "ipcpurge";
    request.args = std::move(args);
    request.out = out;
    request.child_setup = std::move(child_setup);
    return harness::run(request);
}

struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
    std::set<int> removed; // of the kind that args[0] names; every other resource must stay
};

class Purge : public harness::PrivateIpcTest {
  protected:
    // Leaves the test process in a new, empty IPC namespace holding identifiers 0 .. per_kind-1
    // of every kind; a new namespace numbers each kind from 0.
    static void fresh_resources() {
        ASSERT_EQ(unshare(CLONE_NEWIPC), 0) << strerror(errno);
        for (const auto &k : kinds)
            for (int want = 0; want < per_kind; ++want)
                ASSERT_EQ(create(k.kind), want) << "creating " << k.word << ": " << strerror(errno);
    }

    // Checks that exactly `removed` of the kind named by `kind_word` are gone, nothing else.
    static void expect_removed(const std::string &what, const std::string &kind_word,
                               const std::set<int> &removed) {
        std::optional<Kind> named = kind_of(kind_word);
        for (const auto &k : kinds) {
            std::set<int> want = all_ids();
            if (named == k.kind)
                for (int id : removed) want.erase(id);
            EXPECT_EQ(present(k.kind), want) << what << ": identifiers of " << k.word << " left";
        }
    }

    static void check(const Case &c, Stdout out = Stdout::capture) {
        ASSERT_NO_FATAL_FAILURE(fresh_resources());
        auto r = purge(c.args, out);
        std::string what = describe(c.args);
        if (out == Stdout::dev_full) what += " with standard output at /dev/full";
        if (out == Stdout::closed) what += " with standard output closed";
        if (out == Stdout::capture) {
            EXPECT_EQ(r.out, c.out)
                << what << ": got " << harness::show(r.out) << ", wanted " << harness::show(c.out);
        }
        EXPECT_EQ(r.err, "") << what;
        EXPECT_EQ(r.status, c.status) << what;
        expect_removed(what, c.args.empty() ? "" : c.args[0], c.removed);
    }
};

TEST_F(Purge, FewerThanTwoArgumentsPrintUsage) {
    const Case cases[] = {
        {{}, usage, 1, {}},      {{"shm"}, usage, 1, {}}, {{"sem"}, usage, 1, {}},
        {{"msg"}, usage, 1, {}}, {{"SHM"}, usage, 1, {}}, {{""}, usage, 1, {}},
        {{"0"}, usage, 1, {}},
    };
    for (const auto &c : cases) check(c);

    // The usage line names the program as it was invoked.
    harness::Run request;
    request.program = harness::bin("ipcpurge");
    request.argv0 = "/opt/tools/purge";
    auto r = harness::run(request);
    EXPECT_EQ(r.out, "usage: /opt/tools/purge {shm | msg | sem} id ...\n");
    EXPECT_EQ(r.status, 1);
}

TEST_F(Purge, KindWordMustMatchWholeAndInCase) {
    for (const char *word : {"SHM", "Msg", "sEm", "shmx", "sh", " shm", "shm ", "", "all"}) {
        Case c{{word, "0", "1"}, usage + "unknown resource type: " + word + "\n", 1, {}};
        check(c);
    }
}

TEST_F(Purge, RemovesEachKind) {
    for (const auto &k : kinds) {
        check({{k.word, "0", "2"}, "resource(s) deleted\n", 0, {0, 2}});
        check({{k.word, "1"}, "resource(s) deleted\n", 0, {1}});
    }
}

TEST_F(Purge, IdentifierForms) {
    const std::string deleted = "resource(s) deleted\n";
    const Case cases[] = {
        {{"shm", " 1"}, deleted, 0, {1}},
        {{"shm", "\t\n 2"}, deleted, 0, {2}},
        {{"shm", "+1"}, deleted, 0, {1}},
        {{"shm", " +2"}, deleted, 0, {2}},
        {{"shm", "0002"}, deleted, 0, {2}},
        {{"shm", "-0"}, deleted, 0, {0}},
        // An empty text has no character to reject: it names 0.
        {{"shm", ""}, deleted, 0, {0}},
        {{"msg", "", "1"}, deleted, 0, {0, 1}},
        // Base 10 stops at the x; identifier 0 must not be taken from the leading digit.
        {{"shm", "0x10"}, "invalid id: 0x10\n", 1, {}},
        {{"shm", "1x"}, "invalid id: 1x\n", 1, {}},
        {{"shm", "1 "}, "invalid id: 1 \n", 1, {}},
        {{"sem", "2.0"}, "invalid id: 2.0\n", 1, {}},
        {{"sem", "1e0"}, "invalid id: 1e0\n", 1, {}},
        {{"sem", " "}, "invalid id:  \n", 1, {}},
        {{"msg", "-"}, "invalid id: -\n", 1, {}},
        {{"msg", "+"}, "invalid id: +\n", 1, {}},
        {{"msg", "--1"}, "invalid id: --1\n", 1, {}},
        {{"msg", "+-1"}, "invalid id: +-1\n", 1, {}},
        {{"shm", "abc"}, "invalid id: abc\n", 1, {}},
    };
    for (const auto &c : cases) check(c);
}

TEST_F(Purge, EveryIdentifierIsTried) {
    const Case cases[] = {
        {{"shm", "1", "abc", "2"}, "invalid id: abc\n", 1, {1, 2}},
        // The second attempt finds the queue gone; the first removal stands.
        {{"msg", "1", "1"}, "cannot remove id 1 (Invalid argument)\n", 1, {1}},
        {{"sem", "7"}, "cannot remove id 7 (Invalid argument)\n", 1, {}},
        {{"sem", "-1"}, "cannot remove id -1 (Invalid argument)\n", 1, {}},
        // Messages quote the argument as typed.
        {{"msg", "0", "bad", "9", "2", " +0"},
         "invalid id: bad\n"
         "cannot remove id 9 (Invalid argument)\n"
         "cannot remove id  +0 (Invalid argument)\n",
         1,
         {0, 2}},
        {{"sem", "x", "y"}, "invalid id: x\ninvalid id: y\n", 1, {}},
    };
    for (const auto &c : cases) check(c);
}

// A number is an identifier only when its magnitude fits in 32 bits, whatever the width of
// unsigned long; the identifier is then the value modulo 2^32, taken as signed. The texts are
// chosen so that a number that wrapped instead would land on an existing resource.
TEST_F(Purge, IdentifierMustFitIn32Bits) {
    const std::string deleted = "resource(s) deleted\n";
    struct Row {
        const char *text;
        // What strtoul itself gives for the text with a 64-bit and a 32-bit unsigned long
        // (nothing: it overflows). The program's answer is the same for both widths.
        std::optional<unsigned long long> on64, on32;
        std::string out;
        int status;
        std::set<int> removed;
    };
    const auto none = std::nullopt;
    const Row rows[] = {
        // 2^32 and up: 64-bit converts them (the low 32 bits land on 0, 1, 0, -1), 32-bit
        // overflows.
        {"4294967296", 4294967296ull, none, "invalid id: 4294967296\n", 1, {}},
        {"4294967297", 4294967297ull, none, "invalid id: 4294967297\n", 1, {}},
        {"18446744069414584320",
         18446744069414584320ull,
         none,
         "invalid id: 18446744069414584320\n",
         1,
         {}},
        {"18446744073709551615",
         18446744073709551615ull,
         none,
         "invalid id: 18446744073709551615\n",
         1,
         {}},
        // Negative magnitudes of 2^32 and up: on 64-bit strtoul negates without an error
        // (-18446744073709551615 comes back as 1), on 32-bit it overflows.
        {"-4294967296", 18446744069414584320ull, none, "invalid id: -4294967296\n", 1, {}},
        {"-18446744073709551615", 1ull, none, "invalid id: -18446744073709551615\n", 1, {}},
        {"-18446744073709551614", 2ull, none, "invalid id: -18446744073709551614\n", 1, {}},
        // Beyond every width.
        {"18446744073709551616", none, none, "invalid id: 18446744073709551616\n", 1, {}},
        {"-99999999999999999999999", none, none, "invalid id: -99999999999999999999999\n", 1, {}},
        // Magnitudes up to 2^32-1 are accepted on both widths and wrap modulo 2^32.
        {"4294967295",
         4294967295ull,
         4294967295ull,
         "cannot remove id 4294967295 (Invalid argument)\n",
         1,
         {}},
        {"2147483648",
         2147483648ull,
         2147483648ull,
         "cannot remove id 2147483648 (Invalid argument)\n",
         1,
         {}},
        {"-4294967295", 18446744069414584321ull, 1ull, deleted, 0, {1}},
        {"-4294967294", 18446744069414584322ull, 2ull, deleted, 0, {2}},
        {"-2147483649",
         18446744071562067967ull,
         2147483647ull,
         "cannot remove id -2147483649 (Invalid argument)\n",
         1,
         {}},
    };
    static_assert(sizeof(unsigned long) == 8 || sizeof(unsigned long) == 4);
    const bool wide = sizeof(unsigned long) == 8;
    for (const auto &row : rows) {
        // The row must describe what the C library really does on this build's width.
        errno = 0;
        unsigned long raw = strtoul(row.text, nullptr, 10);
        std::optional<unsigned long long> got;
        if (errno != ERANGE) got = raw;
        EXPECT_EQ(got, wide ? row.on64 : row.on32) << row.text << " with strtoul";

        check({{"shm", row.text}, row.out, row.status, row.removed});
    }
}

TEST_F(Purge, RefusedWithoutPermission) {
    const uid_t nobody = 65534;
    for (const auto &k : kinds) {
        // Identifier 0 belongs to another user; the program runs as root without the
        // capability that overrides ownership, so only identifier 1, its own, may go.
        ASSERT_EQ(unshare(CLONE_NEWIPC), 0) << strerror(errno);
        ASSERT_EQ(seteuid(nobody), 0) << strerror(errno);
        int theirs = create(k.kind);
        ASSERT_EQ(seteuid(0), 0) << strerror(errno);
        ASSERT_EQ(theirs, 0) << k.word;
        ASSERT_EQ(create(k.kind), 1) << k.word;

        auto r = purge({k.word, "0", "1"}, Stdout::capture, [] {
            if (prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0) != 0) _exit(126);
        });
        EXPECT_EQ(r.out, "cannot remove id 0 (Operation not permitted)\n") << k.word;
        EXPECT_EQ(r.err, "") << k.word;
        EXPECT_EQ(r.status, 1) << k.word;
        EXPECT_TRUE(exists(k.kind, 0)) << k.word << " 0 was removed";
        EXPECT_FALSE(exists(k.kind, 1)) << k.word << " 1 is still there";
    }
}

// Nothing is reported about lost output; what is removed and the status stay the same, even
// when writes fail while identifiers are still to be tried.
TEST_F(Purge, LostOutputChangesNothing) {
    std::vector<std::string> many = {"sem", "0"};
    for (int i = 0; i < 5000; ++i) many.push_back("bad");
    many.push_back("2");
    const Case cases[] = {
        {{"shm", "0", "2"}, "", 0, {0, 2}},
        {{"msg", "0", "bad", "1"}, "", 1, {0, 1}},
        {{"msg", "1", "1"}, "", 1, {1}},
        {many, "", 1, {0, 2}},
        {{"sem"}, "", 1, {}},
        {{"SHM", "0"}, "", 1, {}},
    };
    for (Stdout out : {Stdout::dev_full, Stdout::closed})
        for (const auto &c : cases) check(c, out);
}

} // namespace
