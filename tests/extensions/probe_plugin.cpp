// A plug-in for the host's own tests: it reports every call of parse on standard error (the
// option's value in its own table, the inversion, optarg, the word at optind - 1, optind)
// and can be built to break the loading rules. Build definitions:
//   PROBE_NAME      the name it registers (a string)
//   PROBE_VERSION   the version it carries (a string)
//   PROBE_TARGET    1 to register a target instead of a match
//   PROBE_COUNT     how many times _init registers it (0, 1 or 2)
#include "extensions/pfx.h"

#include <stdio.h>

namespace {

void help() {
    printf("%s help\n", PROBE_NAME);
}

template <typename Record>
void init(Record *record, unsigned int *cache_flags) {
    record->data[0] = 0xAA;
    *cache_flags |= PROBE_TARGET ? 0x0002 : 0x0001;
}

// Values shared by every probe, so that two loaded probes own rows of equal values.
constexpr option opts[] = {
    {"same", required_argument, nullptr, 'v'},
    {"flag", no_argument, nullptr, 'f'},
    {PROBE_NAME "-only", required_argument, nullptr, 'v'},
    {"refused", no_argument, nullptr, 'r'},
    {},
};

template <typename Record>
int report(int c, char **argv, int invert, unsigned int *flags, Record *record) {
    if (c == 'r') return 0;
    if (c == 'v') check_inverse(optarg, &invert, &optind, 0);
    fprintf(stderr, "%s: c=%c invert=%d optarg=%s word=%s optind=%d\n", PROBE_NAME, c, invert,
            optarg ? optarg : "(null)", argv[optind - 1], optind);
    ++*flags;
    record->data[1] = static_cast<unsigned char>(*flags);
    return 1;
}

void final_check(unsigned int flags) {
    fprintf(stderr, "%s: final_check %u\n", PROBE_NAME, flags);
}

template <typename Record>
void print(const void *, const Record *, int numeric) {
    printf("%s numeric=%d ", PROBE_NAME, numeric);
}

template <typename Record>
void save(const void *, const Record *) {
    printf("--%s ", PROBE_NAME);
}

#if PROBE_TARGET
int parse_target(int c, char **argv, int invert, unsigned int *flags, const void *,
                 entry_target **record) {
    return report(c, argv, invert, flags, *record);
}

target_extension probe = {nullptr,
                          PROBE_NAME,
                          PROBE_VERSION,
                          4,
                          4,
                          help,
                          init<entry_target>,
                          parse_target,
                          final_check,
                          print<entry_target>,
                          save<entry_target>,
                          opts,
                          {}};
void hand_over() {
    register_target(&probe);
}
#else
int parse_match(int c, char **argv, int invert, unsigned int *flags, const void *, unsigned int *,
                entry_match **record) {
    return report(c, argv, invert, flags, *record);
}

match_extension probe = {nullptr,
                         PROBE_NAME,
                         PROBE_VERSION,
                         4,
                         4,
                         help,
                         init<entry_match>,
                         parse_match,
                         final_check,
                         print<entry_match>,
                         save<entry_match>,
                         opts,
                         {}};
void hand_over() {
    register_match(&probe);
}
#endif

} // namespace

PFX_INIT {
    for (int i = 0; i < PROBE_COUNT; ++i) hand_over();
}
