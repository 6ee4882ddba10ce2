// A shared object for LD_PRELOAD that fails one chosen allocation of a program under test: it
// takes the place of the C library's allocation entry points, which the C library itself, the
// loader (once relocated) and operator new all call, and forwards to the C library's allocator;
// free stays the C library's. Counting starts at the program's main, since what the loader and
// the libraries' initialisers allocate before it is nothing that the program could answer.
// MARL_FAIL_ALLOC=N fails the Nth allocation from there with ENOMEM, once, and appends "failed
// N\n" to the file MARL_FAIL_ALLOC_REPORT, so that a run that made fewer can be told apart. The
// C library's database and catalogue calls are wrapped so that the report adds " in NAME" for a
// failure inside the call NAME, and "crashed in NAME\n" for a fatal signal while it still ran.
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <csignal>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <libintl.h>
#include <netdb.h>
#include <pwd.h>
#include <unistd.h>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void *__libc_valloc(size_t size);
void *__libc_pvalloc(size_t size);
}

namespace {

// 0 until main starts with MARL_FAIL_ALLOC set; then the number of the allocation to fail.
unsigned long fail_at;
unsigned long counted;
const char *report_path;

unsigned long number_of(const char *text) {
    unsigned long n = 0;
    for (; text && *text >= '0' && *text <= '9'; ++text) n = n * 10 + unsigned(*text - '0');
    return text && *text == '\0' ? n : 0;
}

// The wrapped database call that the calling thread is in, or null. Initial-exec, so that
// reading it allocates nothing even in a thread.
__thread const char *inside __attribute__((tls_model("initial-exec")));

// Appends `length` bytes to the report without allocating: the allocator may be what failed.
void report(const char *line, size_t length) {
    if (!report_path) return;
    int fd = open(report_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t ignored = write(fd, line, length);
    (void)ignored;
    close(fd);
}

size_t append(char *line, size_t length, const char *text) {
    while (*text && length < 95) line[length++] = *text++;
    return length;
}

void report_failure(unsigned long n) {
    char line[128];
    char digits[24];
    size_t k = 0;
    do digits[k++] = char('0' + n % 10);
    while ((n /= 10) != 0);
    size_t length = append(line, 0, "failed ");
    while (k > 0) line[length++] = digits[--k];
    if (inside) length = append(line, append(line, length, " in "), inside);
    line[length++] = '\n';
    report(line, length);
}

void report_crash(int signal_number) {
    signal(signal_number, SIG_DFL);
    if (!inside) return;
    char line[128];
    size_t length = append(line, append(line, 0, "crashed in "), inside);
    line[length++] = '\n';
    report(line, length);
    // Returning repeats the fault, or lets abort raise its signal again, now uncaught.
}

// True when this allocation is the one to fail; threads count through one atomic counter.
bool fails_now() {
    if (__atomic_load_n(&fail_at, __ATOMIC_RELAXED) == 0) return false;
    unsigned long n = __atomic_add_fetch(&counted, 1, __ATOMIC_RELAXED);
    if (n != fail_at) return false;
    report_failure(n);
    errno = ENOMEM;
    return true;
}

// The wrapped database calls, looked up before counting starts (dlsym allocates).
passwd *(*real_getpwuid)(uid_t);
group *(*real_getgrgid)(gid_t);
servent *(*real_getservbyname)(const char *, const char *);
servent *(*real_getservbyport)(int, const char *);
char *(*real_gettext)(const char *);
char *(*real_dgettext)(const char *, const char *);
char *(*real_dcgettext)(const char *, const char *, int);

template <typename Function>
void look_up(Function &function, const char *name) {
    function = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
    if (!function) _exit(127);
}

// Runs `function` with `name` noted as the database call in progress.
template <typename Function, typename... Args>
auto within(const char *name, Function function, Args... args) {
    const char *outer = inside;
    inside = name;
    auto result = function(args...);
    inside = outer;
    return result;
}

using main_function = int (*)(int, char **, char **);
main_function real_main;

int counting_main(int argc, char **argv, char **envp) {
    look_up(real_getpwuid, "getpwuid");
    look_up(real_getgrgid, "getgrgid");
    look_up(real_getservbyname, "getservbyname");
    look_up(real_getservbyport, "getservbyport");
    look_up(real_gettext, "gettext");
    look_up(real_dgettext, "dgettext");
    look_up(real_dcgettext, "dcgettext");
    constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGABRT};
    for (int signal_number : fatal_signals) signal(signal_number, report_crash);
    report_path = getenv("MARL_FAIL_ALLOC_REPORT");
    __atomic_store_n(&fail_at, number_of(getenv("MARL_FAIL_ALLOC")), __ATOMIC_RELAXED);
    return real_main(argc, argv, envp);
}

} // namespace

extern "C" {

void *malloc(size_t size) {
    return fails_now() ? nullptr : __libc_malloc(size);
}

void *calloc(size_t count, size_t size) {
    return fails_now() ? nullptr : __libc_calloc(count, size);
}

void *realloc(void *block, size_t size) {
    // A resize to nothing frees and allocates nothing.
    if (block && size == 0) return __libc_realloc(block, size);
    return fails_now() ? nullptr : __libc_realloc(block, size);
}

void *reallocarray(void *block, size_t count, size_t size) {
    size_t total;
    if (__builtin_mul_overflow(count, size, &total)) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(block, total);
}

void *memalign(size_t alignment, size_t size) {
    return fails_now() ? nullptr : __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size) {
    return memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size) {
    if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    if (fails_now()) return ENOMEM;
    void *block = __libc_memalign(alignment, size);
    if (!block) return ENOMEM;
    *out = block;
    return 0;
}

void *valloc(size_t size) {
    return fails_now() ? nullptr : __libc_valloc(size);
}

void *pvalloc(size_t size) {
    return fails_now() ? nullptr : __libc_pvalloc(size);
}

passwd *getpwuid(uid_t uid) {
    return within("getpwuid", real_getpwuid, uid);
}

group *getgrgid(gid_t gid) {
    return within("getgrgid", real_getgrgid, gid);
}

servent *getservbyname(const char *name, const char *protocol) {
    return within("getservbyname", real_getservbyname, name, protocol);
}

servent *getservbyport(int port, const char *protocol) {
    return within("getservbyport", real_getservbyport, port, protocol);
}

char *gettext(const char *text) {
    return within("gettext", real_gettext, text);
}

char *dgettext(const char *domain, const char *text) {
    return within("dgettext", real_dgettext, domain, text);
}

char *dcgettext(const char *domain, const char *text, int category) {
    return within("dcgettext", real_dcgettext, domain, text, category);
}

// The program's own start, through which counting begins at its main.
int __libc_start_main(main_function main, int argc, char **argv, void (*init)(), void (*fini)(),
                      void (*rtld_fini)(), void *stack_end) {
    using start_function =
        int (*)(main_function, int, char **, void (*)(), void (*)(), void (*)(), void *);
    auto real_start = reinterpret_cast<start_function>(dlsym(RTLD_NEXT, "__libc_start_main"));
    if (!real_start) _exit(127);
    real_main = main;
    return real_start(counting_main, argc, argv, init, fini, rtld_fini, stack_end);
}

} // extern "C"
