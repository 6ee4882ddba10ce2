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

// Four bytes of data: the mark of init and the count of parse calls, then padding.
struct probe_info {
    unsigned char bytes[4];
};

// The descriptor as every plug-in builds it, with the version that the build asks for.
template <typename Extension>
constexpr Extension probe_descriptor(decltype(Extension::parse) parse) {
    Extension extension = describe<Extension, probe_info>(PROBE_NAME, help, init, parse,
                                                          final_check, print, save, opts);
    extension.version = PROBE_VERSION;
    return extension;
}

#if PROBE_TARGET
int parse_target(int c, char **argv, int invert, unsigned int *flags, const void *,
                 entry_target **record) {
    return report(c, argv, invert, flags, *record);
}

constinit target_extension probe = probe_descriptor<target_extension>(parse_target);
void hand_over() {
    register_target(&probe);
}
#else
int parse_match(int c, char **argv, int invert, unsigned int *flags, const void *, unsigned int *,
                entry_match **record) {
    return report(c, argv, invert, flags, *record);
}

constinit match_extension probe = probe_descriptor<match_extension>(parse_match);
void hand_over() {
    register_match(&probe);
}
#endif

} // namespace

PFX_INIT {
    for (int i = 0; i < PROBE_COUNT; ++i) hand_over();
}
