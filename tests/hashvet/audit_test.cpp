// hashvet --audit through the real program: a tree compared with a list of its earlier
// digests gives each kind of line (OK, FAILED, FAILED open or read, MOVED, NEW, MISSING) in its
// place and each summary, whatever the threads; the first missing file of a digest pairs with
// a new file of that digest; the status is 0 only for a tree that matches its list whole; the
// list may be in either form, with comments, and its malformed lines are warned about with -w
// and fail the run with --strict; a tree of every kind of name matches the list that its own walk
// wrote, with newlines or zero bytes ending the lines; --update appends the new files' lines and
// nothing else, keeps the list's mode, leaves out a file that cannot be read, and leaves the old
// list whole when the new one cannot be written (a folder without room for it, a full file system);
// a run killed at any step of the replacement leaves the old list whole, or the new one; and the
// options' usage errors.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <linux/filter.h>
#include <span>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "harness/digest_hex.h"
#include "harness/private.h"
#include "harness/seccomp.h"
#include "hashvet/md5.h"
#include "run_hashvet.h"
#include "tree_fixture.h"

namespace {

std::string hex_of(std::string_view bytes) {
    unsigned char digest[md5_digest_size];
    return digest_hex(md5_digest_memory(bytes.data(), bytes.size(), digest));
}

// The list's line for the file `name` that held `bytes`.
std::string listed(const std::string &name, std::string_view bytes) {
    return hex_of(bytes) + "  " + name + "\n";
}

// `line` with its digest in upper case.
std::string upper(std::string line) {
    for (size_t k = 0; k < 2 * md5_digest_size; ++k) line[k] = char(toupper(line[k]));
    return line;
}

class Audit : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0) << strerror(errno);
        ASSERT_EQ(mkdir((dir / "tree").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir / "tree/a").c_str(), 0755), 0);
    }
    void make(const std::vector<std::pair<std::string, std::string>> &files) {
        for (const auto &[name, bytes] : files) {
            dir.write("tree/" + name, bytes);
            ASSERT_EQ(chmod((dir / ("tree/" + name)).c_str(), 0644), 0);
        }
    }
    // hashvet in the folder as nobody, standard error joined to standard output.
    harness::Result run(const std::optional<std::string> &jobs,
                        const std::vector<std::string> &args) {
        return run_hashvet_with(jobs, args, dir.path(), {}, [] {
            if (dup2(1, 2) != 2) _exit(126);
            harness::become_unprivileged();
        });
    }

    harness::TempDir dir;
};

TEST_F(Audit, TellsEveryKindOfFileInItsPlaceAndSumsThemUp) {
    // The list as an earlier run would have written it, and the tree as it is now.
    dir.write("list", listed("tree/a/y", "y") + listed("tree/a/z", "z") + listed("tree/b", "b") +
                          listed("tree/c", "c") + listed("tree/m1", "same") +
                          listed("tree/m2", "same") + listed("tree/secret", "secret"));
    make({{"a/y", "y"},
          {"a/z-moved", "z"},
          {"b", "changed"},
          {"n-same", "same"},
          {"new", "new"},
          {"secret", "secret"}});
    ASSERT_EQ(chmod((dir / "tree/secret").c_str(), 0), 0);
    const std::string unreadable = "hashvet: tree/secret: Permission denied\n";
    const std::string checked =
        "tree/b: FAILED\n" + unreadable + "tree/secret: FAILED open or read\n";
    const std::string rest = "tree/a/z-moved: MOVED from tree/a/z\n"
                             "tree/n-same: MOVED from tree/m1\n"
                             "tree/new: NEW\n"
                             "tree/c: MISSING\n"
                             "tree/m2: MISSING\n";
    const std::string summary = "hashvet: WARNING: 1 listed file could not be read\n"
                                "hashvet: WARNING: 1 computed checksum did NOT match\n"
                                "hashvet: WARNING: 2 files have moved\n"
                                "hashvet: WARNING: 1 file is new\n"
                                "hashvet: WARNING: 2 listed files are missing\n";
    struct audit_case {
        std::vector<std::string> args;
        std::string want;
    };
    const audit_case cases[] = {
        {{"--audit=list", "tree"}, "tree/a/y: OK\n" + checked + rest + summary},
        {{"--audit", "list", "--quiet", "tree"}, checked + rest + summary},
        {{"--status", "--audit=list", "tree"}, unreadable},
    };
    for (const audit_case &c : cases)
        for (const auto &jobs : promised_jobs) {
            harness::Result r = run(jobs, c.args);
            EXPECT_EQ(r.out, c.want) << jobs_label(jobs) << shown_args(c.args);
            EXPECT_EQ(r.status, 1) << jobs_label(jobs) << shown_args(c.args);
        }
}

TEST_F(Audit, FailsForAnyDifferenceAndPassesATreeThatMatchesItsList) {
    make({{"a/y", "y"}, {"b", "b"}});
    const std::string y = listed("tree/a/y", "y"), b = listed("tree/b", "b");
    const std::string tagged_b = "MD5 (tree/b) = " + hex_of("b") + "\n";
    const std::string summary_new = "hashvet: WARNING: 1 file is new\n";
    const std::string summary_missing = "hashvet: WARNING: 1 listed file is missing\n";
    struct status_case {
        std::string list;
        std::vector<std::string> options;
        std::string want;
        int status;
    };
    const status_case cases[] = {
        {y + b, {}, "tree/a/y: OK\ntree/b: OK\n", 0},
        // Either form, comments, and upper-case digits, as the check reads them.
        {"# taken earlier\n" + tagged_b + upper(y), {}, "tree/a/y: OK\ntree/b: OK\n", 0},
        {y, {}, "tree/a/y: OK\ntree/b: NEW\n" + summary_new, 1},
        {y + b + listed("tree/gone", "gone"),
         {},
         "tree/a/y: OK\ntree/b: OK\ntree/gone: MISSING\n" + summary_missing,
         1},
        {"", {}, "tree/a/y: NEW\ntree/b: NEW\nhashvet: WARNING: 2 files are new\n", 1},
        {y + "not a line\n" + b, {}, "tree/a/y: OK\ntree/b: OK\n", 0},
        {y + "not a line\n" + b,
         {"-w"},
         "hashvet: list: 2: improperly formatted MD5 checksum line\ntree/a/y: OK\ntree/b: OK\n",
         0},
        {y + "not a line\n" + b, {"--strict"}, "tree/a/y: OK\ntree/b: OK\n", 1},
        {y + b, {"--exclude=b"}, "tree/a/y: OK\ntree/b: MISSING\n" + summary_missing, 1},
    };
    for (const status_case &c : cases) {
        dir.write("list", c.list);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"--audit=list", "tree"});
        for (const auto &jobs : promised_jobs) {
            harness::Result r = run(jobs, args);
            EXPECT_EQ(r.out, c.want)
                << jobs_label(jobs) << shown_args(args) << harness::show(c.list);
            EXPECT_EQ(r.status, c.status)
                << jobs_label(jobs) << shown_args(args) << harness::show(c.list);
        }
    }
}

TEST_F(Audit, ReportsAListThatCannotBeOpenedAndWalksNothing) {
    make({{"a/y", "y"}});
    harness::Result r = run({}, {"--audit=no-list", "tree"});
    EXPECT_EQ(r.out, "hashvet: no-list: No such file or directory\n");
    EXPECT_EQ(r.status, 1);
}

TEST(AuditRoundTrip, ATreeMatchesTheListThatItsWalkWrote) {
    harness::TempDir dir;
    ASSERT_EQ(mkdir((dir / "tree").c_str(), 0755), 0);
    std::vector<tree_fixture::entry> entries = tree_fixture::entries();
    tree_fixture::make(dir / "tree", entries);
    std::vector<tree_fixture::outcome> files = tree_fixture::plain_files(entries);
    tree_fixture::put_in_walk_order(files);
    for (const char *end : {"\n", "\0"}) {
        std::string want;
        for (const auto &f : files) want += "tree/" + f.path + ": OK" + std::string(end, 1);
        bool zero = *end == '\0';
        std::vector<std::string> style =
            zero ? std::vector<std::string>{"-z"} : std::vector<std::string>{};
        std::vector<std::string> make_list = style, audit = style;
        make_list.insert(make_list.end(), {"-r", "tree"});
        audit.insert(audit.end(), {"--audit=list", "tree"});
        harness::Result listing = run_hashvet(make_list, {}, harness::Stdout::capture, dir.path());
        ASSERT_EQ(listing.status, 0) << harness::show(listing.err);
        dir.write("list", listing.out);
        for (const auto &jobs : promised_jobs) {
            harness::Result r = run_hashvet_with(jobs, audit, dir.path());
            EXPECT_EQ(harness::show(r.out), harness::show(want))
                << jobs_label(jobs) << shown_args(audit);
            EXPECT_EQ(r.err, "") << jobs_label(jobs) << shown_args(audit);
            EXPECT_EQ(r.status, 0) << jobs_label(jobs) << shown_args(audit);
        }
    }
}

TEST(AuditOptions, UsageErrors) {
    const std::string hint = "Try `hashvet --help' for more information.\n";
    struct usage_case {
        std::vector<std::string> args;
        std::string err;
    };
    const usage_case cases[] = {
        {{"--audit=list", "-c"}, "the --audit and --check options are mutually exclusive\n"},
        {{"--audit=list", "--string=x"},
         "the --string and --audit options are mutually exclusive\n"},
        {{"--audit=list"}, "the --audit option needs a FILE to walk\n"},
        {{"--audit=list", "-b", "d"},
         "the --binary and --text options are meaningless when verifying checksums\n"},
        {{"--audit=list", "--tag", "d"},
         "the --tag option is meaningless when verifying checksums\n"},
        {{"--update", "d"}, "the --update option is meaningful only with --audit\n"},
        {{"--audit=-", "--update", "d"}, "a list on standard input cannot be updated\n"},
        {{"--audit=list", "--ignore-missing", "d"},
         "the --ignore-missing option is meaningful only when verifying checksums\n"},
    };
    for (const usage_case &c : cases) {
        harness::Result r = run_hashvet(c.args);
        EXPECT_EQ(r.err, "hashvet: " + c.err + hint) << shown_args(c.args);
        EXPECT_EQ(r.out, "") << shown_args(c.args);
        EXPECT_EQ(r.status, 1) << shown_args(c.args);
    }
}

class Update : public Audit {
  protected:
    // The new list is made beside the old one, by nobody.
    void SetUp() override {
        Audit::SetUp();
        ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0) << strerror(errno);
    }
    std::string list() const { return harness::read_file(dir / "list"); }
};

TEST_F(Update, AppendsTheNewFilesInWalkOrderAndChangesNothingElse) {
    // A changed file, a moved one and a list whose last line has no newline.
    const std::string old = "# kept as it is\n" + listed("tree/a/y", "y") + listed("tree/b", "b") +
                            hex_of("gone") + "  tree/gone";
    make({{"a/y", "y"}, {"a/new", "new"}, {"b", "changed"}, {"moved", "gone"}, {"z", "z"}});
    struct update_case {
        std::vector<std::string> options;
        std::string added;
    };
    const update_case cases[] = {
        {{}, listed("tree/a/new", "new") + listed("tree/z", "z")},
        {{"--tag"},
         "MD5 (tree/a/new) = " + hex_of("new") + "\nMD5 (tree/z) = " + hex_of("z") + "\n"},
    };
    for (const update_case &c : cases)
        for (const auto &jobs : promised_jobs) {
            dir.write("list", old);
            ASSERT_EQ(chmod((dir / "list").c_str(), 0646), 0);
            std::vector<std::string> args = c.options;
            args.insert(args.end(), {"--audit=list", "--update", "tree"});
            harness::Result r = run(jobs, args);
            EXPECT_EQ(r.out, "tree/a/y: OK\ntree/b: FAILED\ntree/moved: MOVED from tree/gone\n"
                             "tree/a/new: NEW\ntree/z: NEW\n"
                             "hashvet: WARNING: 1 computed checksum did NOT match\n"
                             "hashvet: WARNING: 1 file has moved\n"
                             "hashvet: WARNING: 2 files are new\n")
                << jobs_label(jobs) << shown_args(args);
            EXPECT_EQ(r.status, 1) << jobs_label(jobs) << shown_args(args);
            EXPECT_EQ(harness::show(list()), harness::show(old + "\n" + c.added))
                << jobs_label(jobs) << shown_args(args);
            struct stat st;
            ASSERT_EQ(stat((dir / "list").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0646u) << jobs_label(jobs) << shown_args(args);
        }
    // Once the new files are listed, only the change and the move are left to tell.
    harness::Result r = run({}, {"--audit=list", "--status", "tree"});
    EXPECT_EQ(r.status, 1);
    dir.write("tree/b", "b");
    ASSERT_EQ(unlink((dir / "tree/moved").c_str()), 0);
    dir.write("list", old + "\n" + listed("tree/a/new", "new") + listed("tree/z", "z"));
    dir.write("tree/gone", "gone");
    ASSERT_EQ(chmod((dir / "tree/gone").c_str(), 0644), 0);
    r = run({}, {"--audit=list", "--status", "tree"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
}

TEST_F(Update, ReplacesTheFileThatALinkLeadsTo) {
    make({{"a/y", "y"}, {"new", "new"}});
    dir.write("list", listed("tree/a/y", "y"));
    ASSERT_EQ(chmod((dir / "list").c_str(), 0666), 0);
    ASSERT_EQ(symlink("list", (dir / "link").c_str()), 0);
    harness::Result r = run({}, {"--audit=link", "--update", "--status", "tree"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    struct stat st;
    ASSERT_EQ(lstat((dir / "link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(list(), listed("tree/a/y", "y") + listed("tree/new", "new"));
}

TEST_F(Update, AKilledRunLeavesTheOldListWhole) {
    make({{"a/y", "y"}, {"new", std::string(4096, 'n')}, {"newer", "newer"}});
    const std::string old = listed("tree/a/y", "y");
    dir.write("list", old);
    ASSERT_EQ(chmod((dir / "list").c_str(), 0666), 0);
    // The new list may grow to no more than half its size: the system ends the run there.
    rlimit limit{60, 60};
    harness::Result r = run_hashvet_with({}, {"--audit=list", "--update", "--status", "tree"},
                                         dir.path(), {}, [limit] {
                                             setrlimit(RLIMIT_FSIZE, &limit);
                                             harness::become_unprivileged();
                                         });
    EXPECT_EQ(r.signal, SIGXFSZ) << harness::show(r.err);
    EXPECT_EQ(list(), old);
}

// One system call that ends the run where it is made: the call `nr`, and when `flags_arg` is
// not negative, only with that argument's bits under `mask` equal to `value`.
struct fatal_call {
    int nr;
    int flags_arg;
    uint32_t mask;
    uint32_t value;
};

// A filter that kills the whole process at any of `calls`, and lets every other call through.
std::vector<sock_filter> killing_at(std::span<const fatal_call> calls) {
    std::vector<sock_filter> prog;
    prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, harness::seccomp_native_arch, 1, 0));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    for (const fatal_call &c : calls) {
        // Each block falls through to the next one when its call does not match.
        std::vector<sock_filter> block;
        block.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
        block.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(c.nr), 0, 0));
        if (c.flags_arg >= 0) {
            block.push_back(
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, harness::seccomp_arg_low(c.flags_arg)));
            block.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, c.mask));
            block.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, c.value, 0, 0));
        }
        block.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
        for (size_t i = 0; i < block.size(); ++i)
            if (BPF_CLASS(block[i].code) == BPF_JMP) block[i].jf = uint8_t(block.size() - i - 1);
        prog.insert(prog.end(), block.begin(), block.end());
    }
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return prog;
}

// The replacement's steps: the new list put on the disk, renamed over the old one, and the
// folder opened to put the rename on the disk (the one open of a folder without O_NONBLOCK).
constexpr uint32_t folder_open_bits = O_ACCMODE | O_DIRECTORY | O_NONBLOCK | O_NOFOLLOW;
constexpr fatal_call at_flush[] = {{__NR_fsync, -1, 0, 0}};
constexpr fatal_call at_rename[] = {
    {__NR_rename, -1, 0, 0},
    {__NR_renameat, -1, 0, 0},
#ifdef __NR_renameat2
    {__NR_renameat2, -1, 0, 0},
#endif
};
constexpr fatal_call at_folder_sync[] = {
    {__NR_openat, 2, folder_open_bits, O_RDONLY | O_DIRECTORY},
#ifdef __NR_open
    {__NR_open, 1, folder_open_bits, O_RDONLY | O_DIRECTORY},
#endif
};

TEST_F(Update, ARunKilledAtEachStepLeavesTheOldListOrTheNewOneWhole) {
    make({{"a/y", "y"}, {"new", "new"}});
    const std::string old = listed("tree/a/y", "y");
    const std::string updated = old + listed("tree/new", "new");
    struct step_case {
        const char *step;
        std::span<const fatal_call> calls;
        const std::string &want;
    } cases[] = {
        {"the new list's flush to the disk", at_flush, old},
        {"its rename over the old one", at_rename, old},
        {"the folder's flush, after the rename", at_folder_sync, updated},
    };
    for (const step_case &c : cases) {
        dir.write("list", old);
        ASSERT_EQ(chmod((dir / "list").c_str(), 0666), 0);
        // Made here: the child of a process with threads allocates nothing.
        std::vector<sock_filter> prog = killing_at(c.calls);
        sock_fprog fprog{uint16_t(prog.size()), prog.data()};
        harness::Result r = run_hashvet_with(
            {}, {"--audit=list", "--update", "--status", "tree"}, dir.path(), {}, [&fprog] {
                harness::become_unprivileged();
                if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                    prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0)
                    harness::child_setup_failed("seccomp");
            });
        EXPECT_EQ(r.signal, SIGSYS) << "killed at " << c.step << ": " << harness::show(r.err);
        EXPECT_EQ(list(), c.want) << "killed at " << c.step;
    }
}

TEST_F(Update, LeavesOutANewFileThatCannotBeRead) {
    make({{"a/y", "y"}, {"locked", "locked"}, {"open", "open"}});
    ASSERT_EQ(chmod((dir / "tree/locked").c_str(), 0), 0);
    dir.write("list", listed("tree/a/y", "y"));
    ASSERT_EQ(chmod((dir / "list").c_str(), 0666), 0);
    harness::Result r = run({}, {"--audit=list", "--update", "tree"});
    EXPECT_EQ(r.out, "tree/a/y: OK\nhashvet: tree/locked: Permission denied\ntree/open: NEW\n"
                     "hashvet: WARNING: 1 file is new\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(list(), listed("tree/a/y", "y") + listed("tree/open", "open"));
}

TEST_F(Update, LeavesTheOldListWholeWhenTheNewOneCannotBeWritten) {
    make({{"a/y", "y"}, {"new", "new"}});
    const std::string old = listed("tree/a/y", "y");
    // A folder that nobody may write in: no room for the new list beside the old one.
    ASSERT_EQ(mkdir((dir / "shut").c_str(), 0755), 0);
    dir.write("shut/list", old);
    ASSERT_EQ(chmod((dir / "shut/list").c_str(), 0666), 0);
    harness::Result r = run({}, {"--audit=shut/list", "--update", "tree"});
    EXPECT_EQ(r.out, "tree/a/y: OK\ntree/new: NEW\nhashvet: shut/list: not updated: "
                     "Permission denied\nhashvet: WARNING: 1 file is new\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(harness::read_file(dir / "shut/list"), old);
    EXPECT_EQ(rmdir((dir / "shut").c_str()), -1) << "the temporary file was left behind";
}

TEST_F(Update, LeavesTheOldListWholeOnAFullFileSystem) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    // A mount namespace of this process's own, so that the small file system is seen by the
    // runs and by nothing outside.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no private mount namespace: " << strerror(errno);
    std::string full = dir / "full";
    ASSERT_EQ(mkdir(full.c_str(), 0777), 0);
    ASSERT_EQ(mount("none", full.c_str(), "tmpfs", 0, "size=64k,mode=0777"), 0) << strerror(errno);
    make({{"a/y", "y"}, {"new", "new"}});
    const std::string old = listed("tree/a/y", "y");
    dir.write("full/list", old);
    ASSERT_EQ(chmod((full + "/list").c_str(), 0666), 0);
    // Everything else that the file system holds goes to a filler.
    int filler = open((full + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(filler, 0);
    std::string block(4096, 'f');
    while (write(filler, block.data(), block.size()) > 0) {
    }
    while (write(filler, block.data(), 1) > 0) {
    }
    close(filler);
    harness::Result r = run({}, {"--audit=full/list", "--update", "tree"});
    EXPECT_EQ(r.out, "tree/a/y: OK\ntree/new: NEW\nhashvet: full/list: not updated: "
                     "No space left on device\nhashvet: WARNING: 1 file is new\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(harness::read_file(full + "/list"), old);
    unlink((full + "/filler").c_str());
    unlink((full + "/list").c_str());
    EXPECT_EQ(rmdir(full.c_str()), -1) << "no temporary file may be left behind";
    umount(full.c_str());
}

} // namespace
