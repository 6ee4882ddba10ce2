// hashvet --shard=K/N through the real program: a name's shard is the rule's (checked against
// digests that openssl printed), shards 1..N of the fixture tree (with unreadable folders, whose
// reports are shared out too), of a list of names and of
// operands together give exactly the lines of one run, each shard's in that run's order, and
// each shard's share stays put when names are added or reordered; a file of another shard is
// never opened; the check mode and the audit under shards; and the usage errors.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "harness/run.h"
#include "hashvet/md5.h"
#include "hashvet/shard.h"
#include "run_hashvet.h"
#include "tree_fixture.h"

namespace {

using harness::show;

// The rule as a user would work it out: the first 8 bytes of the name's MD5 digest as a
// big-endian number, modulo n, plus 1.
uint64_t rule(const std::string &name, uint64_t n) {
    unsigned char digest[md5_digest_size];
    md5_digest_memory(name.data(), name.size(), digest);
    uint64_t x = 0;
    for (int k = 0; k < 8; ++k) x = x << 8 | digest[k];
    return x % n + 1;
}

// The records of `out`, each with the byte `end` that ends it.
std::vector<std::string> records(const std::string &out, char end = '\n') {
    std::vector<std::string> r;
    for (size_t at = 0; at < out.size();) {
        size_t stop = out.find(end, at);
        stop = stop == std::string::npos ? out.size() : stop + 1;
        r.push_back(out.substr(at, stop - at));
        at = stop;
    }
    return r;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// The name of a digest line written with -z: after the 32 digits, the blank and the mark.
std::string zero_line_name(const std::string &record) {
    return record.substr(34, record.size() - 35);
}

// The name of a result line "NAME: WORD" of the check mode or the audit, for plain names.
std::string result_name(const std::string &line) {
    return line.substr(0, line.rfind(": "));
}

// `stem` and the digits of `n`, spelt by snprintf: GCC 12's -Wrestrict misreads a text joined
// to std::to_string's result in a Release build.
std::string numbered(std::string_view stem, unsigned long long n) {
    char digits[24];
    snprintf(digits, sizeof digits, "%llu", n);
    return std::string(stem).append(digits);
}

// A name with `stem` that falls in shard `k` of `n`, the first of stem-0, stem-1, ...
std::string name_in_shard(const std::string &stem, uint64_t k, uint64_t n) {
    for (int i = 0;; ++i) {
        std::string name = numbered(stem + "-", i);
        if (rule(name, n) == k) return name;
    }
}

std::string shard_arg(uint64_t k, uint64_t n) {
    return numbered(numbered("--shard=", k) + "/", n);
}

// Digests that `printf %s NAME | openssl dgst -md5` printed, their first 16 digits: the
// shard of each name is that number modulo N, plus 1.
TEST(ShardRule, NamesFallWhereTheirDigestsSay) {
    struct known {
        std::string name;
        const char *first_digits;
    };
    const known names[] = {
        {"", "d41d8cd98f00b204"},
        {"a", "0cc175b9c0f1b6a8"},
        {"./a", "2ea3a9e52d38b8a7"},
        {"dir/a", "0536356f8a86ce0c"},
        {"a b", "0cc9cd4dd26c5137"},
        {"-dash", "48c43d867fd3b233"},
        {"back\\slash", "7ac22aa81ddb0dd4"},
        {"new\nline", "50b5bf99eabd236f"},
        {"\xff\xfe", "f3b25701fe362ec8"},
    };
    const uint64_t counts[] = {1, 2, 3, 7, 1000, 4294967295u};
    for (const known &k : names) {
        uint64_t x = strtoull(k.first_digits, nullptr, 16);
        for (uint64_t n : counts) {
            EXPECT_EQ(shard_of(k.name, n), x % n + 1) << show(k.name) << " of " << n;
            EXPECT_EQ(rule(k.name, n), x % n + 1) << show(k.name) << " of " << n;
        }
    }
}

TEST(ShardOptions, UsageErrors) {
    const std::string hint = "Try `hashvet --help' for more information.\n";
    const char *bad[] = {
        "",
        "/",
        "1",
        "1/",
        "/3",
        "0/3",
        "4/3",
        "3/0",
        "0/0",
        "a/3",
        "1/b",
        "1/3x",
        "1/3/3",
        "+1/3",
        "1/+3",
        "-1/3",
        " 1/3",
        "1/ 3",
        "1 /3",
        "1/3 ",
        "1.0/3",
        "0x1/3",
        "1/4294967296",
        "4294967296/4294967296",
        "99999999999999999999999/3",
        "1/18446744073709551617",
    };
    for (const char *value : bad) {
        std::vector<std::string> args = {std::string("--shard=") + value, "--string=a"};
        harness::Result r = run_hashvet(args);
        EXPECT_EQ(r.status, 1) << shown_args(args);
        EXPECT_EQ(r.out, "") << shown_args(args);
        EXPECT_EQ(r.err, std::string("hashvet: --shard wants K/N with 1 <= K <= N <= 4294967295, "
                                     "not `") +
                             value + "'\n" + hint)
            << shown_args(args);
    }
    harness::TempDir dir;
    std::string list = dir.write("SUMS", "");
    std::vector<std::string> update = {"--audit=" + list, "--update", "--shard=1/2", dir.path()};
    harness::Result r = run_hashvet(update);
    EXPECT_EQ(r.status, 1) << shown_args(update);
    EXPECT_EQ(r.err, "hashvet: the --update and --shard options are mutually exclusive\n" + hint);
    EXPECT_EQ(harness::read_file(list), "") << "a refused run leaves the list alone";
}

TEST(ShardOptions, TheWidestValuesAreTaken) {
    const char *good[] = {"1/1", "4294967295/4294967295", "01/3", "1/003"};
    for (const char *value : good) {
        std::vector<std::string> args = {std::string("--shard=") + value, "--string=a"};
        harness::Result r = run_hashvet(args);
        EXPECT_EQ(r.status, 0) << shown_args(args) << r.err;
        EXPECT_EQ(r.err, "") << shown_args(args);
    }
    // Of 4294967295 shards, "a" falls in the rule's one; of several values, the last counts.
    uint64_t k = rule("a", 4294967295u);
    harness::Result r =
        run_hashvet({shard_arg(k % 7 + 1, 4294967295u), shard_arg(k, 4294967295u), "--string=a"});
    EXPECT_EQ(r.out, "0cc175b9c0f1b6a831c399e269772661  \"a\"\n");
}

// Of `whole`, one run's records, those whose names (`names`, by index) fall in shard k of n.
std::string share_of(const std::vector<std::string> &whole, const std::vector<std::string> &names,
                     uint64_t k, uint64_t n) {
    std::string s;
    for (size_t i = 0; i < whole.size(); ++i)
        if (rule(names[i], n) == k) s += whole[i];
    return s;
}

class ShardTree : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0) << strerror(errno);
        tree_fixture::make(dir.path(), tree_fixture::entries());
        // Folders that nobody may read, each a problem at its place in the walk.
        for (const char *folder : {"locked", "build/locked", "deep/d/locked"}) {
            ASSERT_EQ(mkdir((dir / folder).c_str(), 0755), 0) << folder << strerror(errno);
            dir.write(std::string(folder) + "/inside", "inside");
            ASSERT_EQ(chmod((dir / folder).c_str(), 0), 0) << folder << strerror(errno);
        }
    }

    // hashvet in the fixture's top as nobody (so that its unreadable folders are so), ended by
    // its alarm should it wait on a FIFO.
    harness::Result run(const std::vector<std::string> &args,
                        const std::optional<std::string> &jobs = std::nullopt) {
        return run_hashvet_with(jobs, args, dir.path(), {}, [] {
            alarm(120);
            harness::become_unprivileged();
        });
    }

    harness::TempDir dir;
};

TEST_F(ShardTree, ShardsOfAWalkJoinedAreOneRunEachInWalkOrder) {
    harness::Result whole_z = run({"-r", "-z", "."});
    ASSERT_NE(whole_z.out, "");
    EXPECT_NE(whole_z.err, "") << "the fixture's unreadable folders are reported";
    std::vector<std::string> names;
    for (const auto &rec : records(whole_z.out, '\0')) names.push_back(zero_line_name(rec));
    for (bool zero : {false, true}) {
        std::vector<std::string> base = {"-r", "."};
        if (zero) base.push_back("-z");
        harness::Result whole = run(base);
        std::vector<std::string> lines = records(whole.out, zero ? '\0' : '\n');
        ASSERT_EQ(lines.size(), names.size()) << "with -z and without, a line for each file";
        // Three shards under every setting of the threads, the others with the default.
        struct sharing {
            uint64_t n;
            std::optional<std::string> jobs;
        };
        const sharing sharings[] = {{1, {}}, {2, {}}, {3, {}}, {3, "1"}, {3, "2"}, {7, {}}};
        for (const sharing &sh : sharings) {
            std::vector<std::string> errors;
            bool any_failed = false;
            for (uint64_t k = 1; k <= sh.n; ++k) {
                std::vector<std::string> args = base;
                args.push_back(shard_arg(k, sh.n));
                harness::Result r = run(args, sh.jobs);
                EXPECT_EQ(r.out, share_of(lines, names, k, sh.n))
                    << jobs_label(sh.jobs) << shown_args(args);
                for (const auto &e : records(r.err)) errors.push_back(e);
                any_failed |= r.status != 0;
                EXPECT_EQ(r.status == 0, r.err.empty()) << shown_args(args) << r.err;
            }
            // The unreadable folders are reported by one shard each.
            std::string label = numbered(jobs_label(sh.jobs) + (zero ? "-z " : ""), sh.n);
            EXPECT_EQ(sorted(errors), sorted(records(whole.err))) << label;
            EXPECT_EQ(any_failed, whole.status != 0) << label;
        }
    }
}

// The check and the audit of the tree's own list, with -z so that every name comes back as it
// is: one result for each listed file, in list order, shared out by the names as unescaped.
TEST_F(ShardTree, ChecksAndAuditsOfItsListShareItsNamesOut) {
    harness::Result whole_z = run({"-r", "-z", "."});
    std::vector<std::string> names;
    for (const auto &rec : records(whole_z.out, '\0')) names.push_back(zero_line_name(rec));
    harness::TempDir beside;
    ASSERT_EQ(chmod(beside.path().c_str(), 0755), 0) << strerror(errno);
    std::string list = beside.write("SUMS0", whole_z.out);
    for (const std::string &mode : {std::string("-c"), "--audit=" + list}) {
        std::vector<std::string> base = {"-z", mode, mode == "-c" ? list : "."};
        harness::Result whole = run(base);
        std::vector<std::string> results = records(whole.out, '\0');
        ASSERT_EQ(results.size(), names.size()) << mode << show(whole.out);
        for (size_t i = 0; i < names.size(); ++i)
            ASSERT_EQ(results[i], names[i] + ": OK" + '\0') << mode;
        for (uint64_t n : {2, 3, 7}) {
            std::vector<std::string> errors;
            for (uint64_t k = 1; k <= n; ++k) {
                std::vector<std::string> args = base;
                args.push_back(shard_arg(k, n));
                harness::Result r = run(args);
                EXPECT_EQ(r.out, share_of(results, names, k, n)) << shown_args(args);
                EXPECT_EQ(r.status == 0, r.err.empty()) << shown_args(args) << r.err;
                for (const auto &e : records(r.err)) errors.push_back(e);
            }
            EXPECT_EQ(sorted(errors), sorted(records(whole.err))) << mode << " of " << n;
        }
    }
}

TEST_F(ShardTree, AFileKeepsItsShardWhenOthersAreAdded) {
    const uint64_t n = 3;
    std::vector<std::string> before[n + 1];
    for (uint64_t k = 1; k <= n; ++k) before[k] = records(run({"-r", ".", shard_arg(k, n)}).out);
    for (int i = 0; i < 40; ++i) dir.write(numbered("added-", i), numbered("", i));
    size_t added = 0;
    for (uint64_t k = 1; k <= n; ++k) {
        std::vector<std::string> after = records(run({"-r", ".", shard_arg(k, n)}).out);
        std::vector<std::string> kept;
        for (const auto &line : after)
            if (line.find("  ./added-") == std::string::npos)
                kept.push_back(line);
            else
                ++added;
        EXPECT_EQ(kept, before[k]) << "shard " << k;
    }
    EXPECT_EQ(added, 40u);
}

class ShardList : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0) << strerror(errno);
        for (int i = 0; i < 30; ++i) files.push_back(dir.write(numbered("f", i), numbered("x", i)));
        files.push_back(dir.write("new\nline", "n"));
        files.push_back(dir.write("back\\slash", "b"));
        ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    }

    static std::string zero_list(const std::vector<std::string> &names) {
        std::string list;
        for (const auto &name : names) list += name + '\0';
        return list;
    }

    // hashvet, ended by its alarm should it wait on a FIFO, as nobody when `unprivileged`.
    static harness::Result run(const std::vector<std::string> &args, const std::string &in = {},
                               bool unprivileged = false) {
        return run_hashvet_with(std::nullopt, args, {}, in, [unprivileged] {
            alarm(120);
            if (unprivileged) harness::become_unprivileged();
        });
    }

    harness::TempDir dir;
    std::vector<std::string> files;
};

TEST_F(ShardList, ShardsOfAListAndOfOperandsJoinedAreOneRun) {
    std::vector<std::string> names = files;
    std::string gone = dir / "gone", folder = dir / "sub";
    names.push_back(gone);
    names.push_back(folder);
    std::string list = zero_list(names);
    harness::Result whole = run({"--files0-from=-"}, list);
    std::vector<std::string> lines = records(whole.out);
    ASSERT_EQ(lines.size(), files.size());
    ASSERT_EQ(whole.err, "hashvet: " + gone + ": No such file or directory\nhashvet: " + folder +
                             ": Is a directory\n");
    for (uint64_t n : {1, 2, 3, 7}) {
        std::string out;
        for (uint64_t k = 1; k <= n; ++k) {
            std::string want_err;
            if (rule(gone, n) == k)
                want_err += "hashvet: " + gone + ": No such file or directory\n";
            if (rule(folder, n) == k) want_err += "hashvet: " + folder + ": Is a directory\n";
            std::vector<std::string> from_list = {"--files0-from=-", shard_arg(k, n)};
            std::vector<std::string> operands = names;
            operands.push_back(shard_arg(k, n));
            for (const auto &args : {from_list, operands}) {
                harness::Result r = run(args, args == from_list ? list : "");
                std::string what = args == from_list ? "list " : "operands ";
                EXPECT_EQ(r.out, share_of(lines, files, k, n)) << what << k << "/" << n;
                EXPECT_EQ(r.err, want_err) << what << k << "/" << n;
                EXPECT_EQ(r.status, want_err.empty() ? 0 : 1) << what << k << "/" << n;
            }
        }
    }
    // An empty entry has no name to tell its shard by: every shard reports it, as one run does.
    for (uint64_t k = 1; k <= 2; ++k) {
        harness::Result r = run({"--files0-from=-", shard_arg(k, 2)}, std::string(1, '\0'));
        EXPECT_EQ(r.err, "hashvet: standard input: 1: invalid zero-length file name\n") << k;
        EXPECT_EQ(r.status, 1) << k;
    }
}

// Standard input is named "-" whether an operand names it or none is given.
TEST_F(ShardList, StandardInputFallsInTheShardOfItsName) {
    const uint64_t n = 2;
    std::string line = run({}, "stdin").out;
    ASSERT_EQ(line, "3c6c257ed29622500badf6cc7741375c  -\n");
    for (uint64_t k = 1; k <= n; ++k)
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{shard_arg(k, n)}, {shard_arg(k, n), "-"}}) {
            harness::Result r = run(args, "stdin");
            EXPECT_EQ(r.out, rule("-", n) == k ? line : "") << shown_args(args);
            EXPECT_EQ(r.err, "") << shown_args(args);
            EXPECT_EQ(r.status, 0) << shown_args(args);
        }
}

TEST_F(ShardList, AListsShareStaysWhenItIsReorderedOrGrows) {
    const uint64_t n = 3;
    std::vector<std::string> reordered(files.rbegin(), files.rend());
    for (int i = 0; i < 20; ++i)
        reordered.insert(reordered.begin() + 2 * i, dir.write(numbered("g", i), "g"));
    for (uint64_t k = 1; k <= n; ++k) {
        std::vector<std::string> before =
            records(run({"--files0-from=-", shard_arg(k, n)}, zero_list(files)).out);
        std::vector<std::string> after =
            records(run({"--files0-from=-", shard_arg(k, n)}, zero_list(reordered)).out);
        std::vector<std::string> kept;
        for (const auto &line : after)
            if (line.find(dir / "g") == std::string::npos) kept.push_back(line);
        std::reverse(kept.begin(), kept.end());
        EXPECT_EQ(kept, before) << "shard " << k;
    }
}

TEST_F(ShardList, AFileOfAnotherShardIsNeverOpened) {
    // Shards of the names as given, which are those that a walk of the folder gives too.
    std::string fifo = name_in_shard(dir / "fifo", 2, 2);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0) << strerror(errno);
    std::string closed = name_in_shard(dir / "closed", 2, 2);
    dir.write(closed.substr(dir.path().size() + 1), "secret");
    ASSERT_EQ(chmod(closed.c_str(), 0), 0);
    std::string mine = name_in_shard(dir / "mine", 1, 2);
    dir.write(mine.substr(dir.path().size() + 1), "mine");
    std::string mine_line = run({mine}).out;
    std::string listed = "d41d8cd98f00b204e9800998ecf8427e  " + fifo + "\n" +
                         "d41d8cd98f00b204e9800998ecf8427e  " + closed + "\n" + mine_line;
    struct never_opened {
        std::vector<std::string> args;
        std::string in;
        std::string out; // unless empty: the walk's other files are not this test's
    };
    const never_opened cases[] = {
        {{"--shard=1/2", fifo, closed, mine}, "", mine_line},
        {{"--shard=1/2", "--files0-from=-"}, fifo + '\0' + closed + '\0' + mine, mine_line},
        {{"--shard=1/2", "-c", "-"}, listed, mine + ": OK\n"},
        {{"--shard=1/2", "-r", dir.path()}, "", ""},
    };
    for (const never_opened &c : cases) {
        harness::Result r = run(c.args, c.in, true);
        EXPECT_EQ(r.status, 0) << shown_args(c.args) << r.err;
        EXPECT_EQ(r.err, "") << shown_args(c.args);
        if (!c.out.empty()) {
            EXPECT_EQ(r.out, c.out) << shown_args(c.args);
        }
        EXPECT_EQ(r.out.find(closed), std::string::npos) << shown_args(c.args);
    }
    // Its own shard does open it, and is refused.
    harness::Result r = run({"--shard=2/2", closed}, {}, true);
    EXPECT_EQ(r.err, "hashvet: " + closed + ": Permission denied\n");
    EXPECT_EQ(r.status, 1);
}

// A tree of plain names in a folder of its own and its list, written by one run of -r in a
// folder beside it, so that the walk does not meet the list.
class ShardVerify : public testing::Test {
  protected:
    void SetUp() override {
        for (int i = 0; i < 30; ++i) tree.write(numbered("f", i), numbered("f", i));
        ASSERT_EQ(mkdir((tree / "s").c_str(), 0755), 0);
        for (int i = 0; i < 10; ++i) tree.write(numbered("s/g", i), numbered("g", i));
    }

    harness::Result run(const std::vector<std::string> &args) {
        return run_hashvet_with(std::nullopt, args, tree.path());
    }

    // The list of the tree as it stands, written beside it.
    std::string make_list(const std::string &name = "SUMS") {
        harness::Result r = run({"-r", "."});
        EXPECT_EQ(r.status, 0) << r.err;
        return beside.write(name, r.out);
    }

    // The lines of `out` whose names fall in shard k of n.
    static std::string result_share(const std::string &out, uint64_t k, uint64_t n) {
        std::string s;
        for (const auto &line : records(out))
            if (rule(result_name(line), n) == k) s += line;
        return s;
    }

    harness::TempDir tree, beside;
};

TEST_F(ShardVerify, CheckShardsJoinedAreOneCheckAndEachStatusTellsItsShare) {
    std::string list = make_list();
    harness::Result whole = run({"-c", list});
    ASSERT_EQ(whole.status, 0) << whole.err;
    const uint64_t n = 3;
    for (uint64_t k = 1; k <= n; ++k) {
        harness::Result r = run({"-c", shard_arg(k, n), list});
        EXPECT_EQ(r.out, result_share(whole.out, k, n)) << "shard " << k;
        EXPECT_EQ(r.err, "") << "shard " << k;
        EXPECT_EQ(r.status, 0) << "shard " << k;
    }

    // One file changed and one gone: each is found by its own shard alone.
    tree.write("f5", "changed");
    ASSERT_EQ(unlink((tree / "f7").c_str()), 0);
    std::string failed_lines;
    int failing_shards = 0;
    for (uint64_t k = 1; k <= n; ++k) {
        harness::Result r = run({"-c", "--quiet", shard_arg(k, n), list});
        bool changed = rule("./f5", n) == k, gone = rule("./f7", n) == k;
        // In list order, which is the walk's: "f5" before "f7".
        std::string want_out = std::string(changed ? "./f5: FAILED\n" : "") +
                               (gone ? "./f7: FAILED open or read\n" : "");
        EXPECT_EQ(r.out, want_out) << "shard " << k;
        EXPECT_EQ(r.err.find("hashvet: ./f7: No such file or directory\n") != std::string::npos,
                  gone)
            << "shard " << k;
        for (const auto &line : records(r.out))
            if (line.find(": FAILED\n") != std::string::npos) failed_lines += line;
        EXPECT_EQ(r.status, changed || gone ? 1 : 0) << "shard " << k << r.err;
        EXPECT_EQ(r.err.find("did NOT match") != std::string::npos, changed) << "shard " << k;
        EXPECT_EQ(r.err.find("could not be read") != std::string::npos, gone) << "shard " << k;
        failing_shards += r.status != 0;
    }
    EXPECT_EQ(failed_lines, "./f5: FAILED\n");
    EXPECT_EQ(failing_shards, rule("./f5", n) == rule("./f7", n) ? 1 : 2);
}

TEST_F(ShardVerify, CheckShardsReadTheWholeListForItsForm) {
    const uint64_t n = 2;
    std::string one = beside.write("ONE", "d41d8cd98f00b204e9800998ecf8427e  ./f0\n");
    std::string junk = beside.write("JUNK", "junk\n");
    std::string gone = beside.write("GONE", "d41d8cd98f00b204e9800998ecf8427e  ./gone\n");
    std::string mixed = beside.write("MIXED", "junk\n" + harness::read_file(make_list()));
    uint64_t own = rule("./f0", n), gone_shard = rule("./gone", n);
    for (uint64_t k = 1; k <= n; ++k) {
        std::string label = numbered("shard ", k);
        // A shard that the list gives no line of its own has nothing to fail.
        harness::Result r = run({"-c", shard_arg(k, n), one});
        EXPECT_EQ(r.status, own == k ? 1 : 0) << label << r.err;
        EXPECT_EQ(r.out, own == k ? "./f0: FAILED\n" : "") << label;
        // A list without a proper line fails in every shard.
        r = run({"-c", shard_arg(k, n), junk});
        EXPECT_EQ(r.status, 1) << label;
        EXPECT_EQ(r.err, "hashvet: " + junk + ": no properly formatted MD5 checksum lines found\n")
            << label;
        // Its malformed lines are every shard's, warned about and failing with --strict.
        r = run({"-c", "-w", "--quiet", shard_arg(k, n), mixed});
        EXPECT_EQ(r.err, "hashvet: " + mixed + ": 1: improperly formatted MD5 checksum line\n")
            << label;
        EXPECT_EQ(r.status, 0) << label;
        r = run({"-c", "--strict", "--quiet", shard_arg(k, n), mixed});
        EXPECT_EQ(r.status, 1) << label;
        // With --ignore-missing, only the shard of the file that is gone has verified nothing.
        r = run({"-c", "--ignore-missing", shard_arg(k, n), gone});
        EXPECT_EQ(r.status, gone_shard == k ? 1 : 0) << label;
        EXPECT_EQ(r.err, gone_shard == k ? "hashvet: " + gone + ": no file was verified\n" : "")
            << label;
    }
}

TEST_F(ShardVerify, AuditShardsTellTheirOwnNamesAndPairMovesWithinAShard) {
    const uint64_t n = 2;
    // Names chosen by their shards: a move within shard 1, a move from shard 1 to shard 2, a
    // file of shard 2 that goes and one of shard 1 that comes.
    // The names as the walk of "." gives them, each file written without its "./".
    std::string same_old = name_in_shard("./same-old", 1, n);
    std::string same_new = name_in_shard("./same-new", 1, n);
    std::string cross_old = name_in_shard("./cross-old", 1, n);
    std::string cross_new = name_in_shard("./cross-new", 2, n);
    std::string lost = name_in_shard("./lost", 2, n), fresh = name_in_shard("./fresh", 1, n);
    for (const std::string *name : {&same_old, &cross_old, &lost})
        tree.write(name->substr(2), *name);
    std::string list = make_list();
    ASSERT_EQ(rename((tree / same_old.substr(2)).c_str(), (tree / same_new.substr(2)).c_str()), 0);
    ASSERT_EQ(rename((tree / cross_old.substr(2)).c_str(), (tree / cross_new.substr(2)).c_str()),
              0);
    ASSERT_EQ(unlink((tree / lost.substr(2)).c_str()), 0);
    tree.write(fresh.substr(2), "fresh");
    tree.write("f5", "changed");

    harness::Result whole = run({"--audit=" + list, "."});
    std::vector<std::string> whole_verified, shards_verified;
    for (const auto &line : records(whole.out))
        if (line.ends_with(": OK\n") || line.ends_with(": FAILED\n"))
            whole_verified.push_back(line);
    std::string rest[n + 1];
    rest[1] = same_new + ": MOVED from " + same_old + "\n" + fresh + ": NEW\n" + cross_old +
              ": MISSING\n";
    rest[2] = cross_new + ": NEW\n" + lost + ": MISSING\n";
    for (uint64_t k = 1; k <= n; ++k) {
        harness::Result r = run({"--audit=" + list, shard_arg(k, n), "."});
        std::string verified;
        for (const auto &line : records(r.out))
            if (line.ends_with(": OK\n") || line.ends_with(": FAILED\n")) {
                verified += line;
                shards_verified.push_back(line);
            }
        std::string want_verified;
        for (const auto &line : whole_verified)
            if (rule(result_name(line), n) == k) want_verified += line;
        EXPECT_EQ(r.out, want_verified + rest[k]) << "shard " << k;
        std::string want_err =
            rule("./f5", n) == k ? "hashvet: WARNING: 1 computed checksum did NOT match\n" : "";
        if (k == 1)
            want_err += "hashvet: WARNING: 1 file has moved\nhashvet: WARNING: 1 file is new\n"
                        "hashvet: WARNING: 1 listed file is missing\n";
        else
            want_err += "hashvet: WARNING: 1 file is new\nhashvet: WARNING: 1 listed file is "
                        "missing\n";
        EXPECT_EQ(r.err, want_err) << "shard " << k;
        EXPECT_EQ(r.status, 1) << "shard " << k;
    }
    EXPECT_EQ(sorted(shards_verified), sorted(whole_verified));
    // One run pairs the move across the shards, which neither shard could.
    EXPECT_NE(whole.out.find(cross_new + ": MOVED from " + cross_old + "\n"), std::string::npos)
        << whole.out;
}

TEST_F(ShardVerify, StringsAreSharedByTheirBytes) {
    std::vector<std::string> args, texts;
    for (int i = 0; i < 20; ++i) {
        texts.push_back(numbered("text ", i));
        args.push_back("--string=" + texts.back());
    }
    std::vector<std::string> whole = records(run(args).out);
    ASSERT_EQ(whole.size(), texts.size());
    for (uint64_t k = 1; k <= 3; ++k) {
        std::vector<std::string> sharded = args;
        sharded.push_back(shard_arg(k, 3));
        EXPECT_EQ(run(sharded).out, share_of(whole, texts, k, 3)) << "shard " << k;
    }
}

} // namespace
