// Fuzz target: a whole checksum list through check_list_file, read one line at a time and
// again with two threads reading ahead, which must come to the same result. The list is
// written to a scratch folder of the target's own, beside a few small fixtures, and the
// target hands check_list_file its own ways to reach the listed files: they open only the
// fixtures, by their exact names and inside that folder, so that no listed name ever reaches
// a device, a pipe, standard input or any other file. The first input byte chooses
// --status, -w or neither, and with its higher values --quiet, --strict, -z and
// --ignore-missing, for which every name but the fixtures' is missing; the rest is the list.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <error.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "hashvet/check.h"
#include "hashvet/digest.h"
#include "hashvet/input_policy.h"
#include "hashvet/md5.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

struct fixture {
    const char *name;
    const char *bytes;
};

// Names that need the escaped form or keep blanks, and contents up to more than one read
// chunk ("long" is filled in at start).
constexpr fixture fixtures[] = {
    {"abc", "abc"},     {"empty", ""},        {"new\nline", "x"}, {"back\\slash", "y"},
    {" blank ", "z\n"}, {"cr\r", "carriage"}, {"long", nullptr},
};
constexpr size_t long_fixture_size = 4096 + 65;

std::string scratch;   // the folder: fixtures and the list, nothing else
int scratch_fd = -1;   // open on it, for the fixtures
std::string list_path; // scratch + "/list"
// Listed files reached for the current input, and those that failed; the threads that read
// ahead count too.
std::atomic<int> digest_calls;
std::atomic<int> digest_failures;

bool is_fixture(const char *name) {
    for (const fixture &f : fixtures)
        if (strcmp(f.name, name) == 0) return true;
    return false;
}

void remove_scratch() {
    for (const fixture &f : fixtures) unlinkat(scratch_fd, f.name, 0);
    unlinkat(scratch_fd, "list", 0);
    rmdir(scratch.c_str());
}

void write_file(const char *name, const void *bytes, size_t size) {
    int fd = openat(scratch_fd, name, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    require(fd >= 0, "cannot write into the scratch folder");
    require(write(fd, bytes, size) == ssize_t(size), "cannot write into the scratch folder");
    close(fd);
}

// In place of digest_named_file: the fixtures are digested through the real engine; any
// other name fails as a missing file would, reported the same way, or with `pass_missing`
// gives input_missing unreported.
int digest_fixture_or_missing(const char *name, unsigned char *digest, bool pass_missing) {
    if (pass_missing && !is_fixture(name)) return input_missing;
    int fd = is_fixture(name) ? openat(scratch_fd, name, O_RDONLY | O_NOFOLLOW) : -1;
    FILE *stream = fd >= 0 ? fdopen(fd, "r") : nullptr;
    ++digest_calls;
    if (!stream) {
        ++digest_failures;
        error(0, ENOENT, "%s", name);
        return 1;
    }
    int failed = md5_digest_stream(stream, digest);
    fclose(stream);
    digest_failures += failed;
    return failed;
}

int digest_fixture(const char *name, bool, unsigned char *digest, bool *) {
    return digest_fixture_or_missing(name, digest, false);
}

int digest_fixture_if_present(const char *name, bool, unsigned char *digest, bool *) {
    return digest_fixture_or_missing(name, digest, true);
}

// In place of the opening ahead of a file's turn: a fixture, or nothing, left for its turn.
int open_fixture(const char *name, struct stat *st) {
    if (!is_fixture(name)) return open_at_turn;
    int fd = openat(scratch_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || fstat(fd, st) != 0) {
        if (fd >= 0) close(fd);
        return open_at_turn;
    }
    ++digest_calls;
    return fd;
}

constexpr input_access fixture_access = {digest_fixture, open_fixture, nullptr,
                                         digest_fixture_if_present};

int check_with(const run_settings &settings) {
    digest_calls = digest_failures = 0;
    run_context run{settings, fixture_access};
    int result = check_list_file(list_path.c_str(), run);
    require(result == 0 || result == 1, "the result is neither 0 nor 1");
    if (result == 0)
        require(digest_calls > 0 && digest_failures == 0,
                "a list passed without a file, or with one unread");
    require(!run.stdin_was_read, "a list from a file marked standard input as read");
    return result;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/check_list_fuzz.XXXXXX";
    require(mkdtemp(pattern.data()) != nullptr, "cannot make a scratch folder");
    scratch = pattern;
    scratch_fd = open(scratch.c_str(), O_RDONLY | O_DIRECTORY);
    require(scratch_fd >= 0, "cannot open the scratch folder");
    list_path = scratch + "/list";
    std::string long_bytes(long_fixture_size, 'q');
    for (const fixture &f : fixtures)
        f.bytes ? write_file(f.name, f.bytes, strlen(f.bytes))
                : write_file(f.name, long_bytes.data(), long_bytes.size());
    atexit(remove_scratch);
    // The results and diagnostics are not what is checked here; the fuzzer's own reports
    // still reach descriptor 2.
    stdout = fopen("/dev/null", "w");
    stderr = fopen("/dev/null", "w");
    require(stdout && stderr, "cannot open /dev/null");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    run_settings settings;
    settings.quiet_check = data[0] % 3 == 1;
    settings.warn_malformed = data[0] % 3 == 2;
    settings.quiet_ok = data[0] / 3 & 1;
    settings.strict = data[0] / 3 & 2;
    settings.style.zero = data[0] / 3 & 4;
    settings.ignore_missing = data[0] / 3 & 8;
    write_file("list", data + 1, size - 1);

    int one_at_a_time = check_with(settings);
    settings.workers = 2;
    require(check_with(settings) == one_at_a_time,
            "reading ahead comes to another result than reading in turn");
    return 0;
}
