// The boundary between the rule program pfrule and its plug-ins: the descriptor that each
// plug-in registers, the rule records that it fills, the cache_flags bits, and the functions
// that the host supplies. Host and plug-ins both include this one header; the plug-ins
// resolve every name declared here against the host process that loads them.
#pragma once

#include <getopt.h> // optarg, optind and struct option: the host's getopt_long state
#include <stddef.h>
#include <stdint.h>

#include <type_traits>

extern "C" {

// The version text that a plug-in's descriptor carries; the host refuses any other.
#define PFX_VERSION "1.2.8"

// The status with which plug-ins end the process on a bad rule option.
enum { bad_parameter = 2 };

// Bits that plug-ins OR into the rule's cache_flags word: which parts of a packet the rule
// looks at.
enum : unsigned int {
    cache_ds_field = 0x0010,
    cache_tcp_flags = 0x0100,
    cache_source_port = 0x0200,
    cache_destination_port = 0x0400,
    cache_tcp_option = 0x2000,
    cache_reject = 0x4000,
};

// Bytes of the name field of a descriptor, NUL padding included.
enum { extension_name_size = 32 };
// Bytes of the header that the host fills in front of a record's data area.
enum { entry_header_size = 32 };

// The 32-byte header of a rule record, owned and filled by the host.
struct entry_header {
    uint16_t size;    // header and data area together, in bytes
    char name[29];    // the plug-in's name, NUL-terminated
    uint8_t revision; // always 0
};
static_assert(sizeof(entry_header) == entry_header_size);

// A match record of a rule: the host's header, then the plug-in's data_size bytes, all zero
// when init runs. A plug-in writes only into `data`.
struct alignas(8) entry_match {
    entry_header header;
    unsigned char data[];
};
static_assert(offsetof(entry_match, data) == entry_header_size);

// The target record of a rule, laid out like a match record.
struct alignas(8) entry_target {
    entry_header header;
    unsigned char data[];
};
static_assert(offsetof(entry_target, data) == entry_header_size);

// The descriptor of a match plug-in, registered once from its _init. The operations:
//   help()                      writes the plug-in's help to standard output;
//   init(record, cache_flags)   prepares a fresh, all-zero record;
//   parse(c, argv, invert, flags, entry, cache_flags, record)
//                               handles one option word: `c` is the option's value in the
//                               plug-in's own table, the value is read from argv as the
//                               plug-in's rules say (getopt's optarg and optind are live),
//                               `invert` is non-zero when "!" stood before the option word,
//                               `flags` is the plug-in's own word (0 at the start of a rule);
//                               returns 1 when the option was the plug-in's, else 0; a bad
//                               value ends the process through exit_error;
//   final_check(flags)          refuses, through exit_error, an incomplete rule;
//   print(ip, record, numeric)  writes the listing form, numbers only when numeric != 0;
//   save(ip, record)            writes the re-loadable form.
// `entry` and `ip` belong to the host; plug-ins do not read them.
struct match_extension {
    match_extension *next; // null; the host links the descriptors
    char name[extension_name_size];
    const char *version; // PFX_VERSION
    size_t data_size;    // bytes of the record's data area, a multiple of 4
    size_t user_size;    // equal to data_size
    void (*help)(void);
    void (*init)(entry_match *record, unsigned int *cache_flags);
    int (*parse)(int c, char **argv, int invert, unsigned int *flags, const void *entry,
                 unsigned int *cache_flags, entry_match **record);
    void (*final_check)(unsigned int flags);
    void (*print)(const void *ip, const entry_match *record, int numeric);
    void (*save)(const void *ip, const entry_match *record);
    const struct option *options; // getopt_long rows, flag pointers null, an all-zero row last
    uintptr_t host_words[4];      // the host's own; zero in the plug-in
};

// The descriptor of a target plug-in: as a match's, but its operations take the target
// record and parse gets no cache_flags.
struct target_extension {
    target_extension *next;
    char name[extension_name_size];
    const char *version;
    size_t data_size;
    size_t user_size;
    void (*help)(void);
    void (*init)(entry_target *record, unsigned int *cache_flags);
    int (*parse)(int c, char **argv, int invert, unsigned int *flags, const void *entry,
                 entry_target **record);
    void (*final_check)(unsigned int flags);
    void (*print)(const void *ip, const entry_target *record, int numeric);
    void (*save)(const void *ip, const entry_target *record);
    const struct option *options;
    uintptr_t host_words[4];
};

// Hands the plug-in's descriptor to the host; called once from the plug-in's _init. The
// descriptor must stay valid while the plug-in is loaded.
void register_match(match_extension *match);
void register_target(target_extension *target);

// Writes "pfrule: ", the formatted message and a newline to standard error and ends the
// process with `status`. Never returns.
[[noreturn]] void exit_error(int status, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Returns non-zero when `text` is "!": sets *invert (a second "!" for the same option ends
// the process with bad_parameter) and, when `option_index` is given, steps it past the
// "!" so that the option's value is argv[*option_index - 1]. A "!" with no word after it
// ends the process with bad_parameter. `argc` is the number of words, or 0 for the host's
// own count. Returns 0 and changes nothing for any other text, null included.
int check_inverse(const char *text, int *invert, int *option_index, int argc);

// Reads `text` as decimal digits, or "0x"/"0X" and hexadecimal digits, and nothing else
// (no sign, no blanks, not empty). Stores it in *value and returns 0 when it lies within
// min..max; returns -1 and leaves *value alone otherwise, overflow included.
int string_to_number(const char *text, unsigned int min, unsigned int max, unsigned int *value);

} // extern "C"

// The plug-in's record type laid over the data area of a match or target record, const when
// the record is.
template <typename Info, typename Record>
inline auto record_data(Record *record) {
    using Out = std::conditional_t<std::is_const_v<Record>, const Info, Info>;
    return reinterpret_cast<Out *>(record->data);
}

constexpr size_t max_plugin_name_length = sizeof(entry_header::name) - 1;

// The descriptor (match_extension or target_extension) of a plug-in whose record data is an
// Info: its name, PFX_VERSION, data_size and user_size both sizeof(Info), the operations and
// the option table, the rest zero. A name longer than a record header holds, or a record
// type that the data area cannot hold (a size that is no multiple of 4, a stricter
// alignment), does not compile. Meant for a constinit descriptor, so that no code runs
// before _init.
template <typename Extension, typename Info, size_t N>
constexpr Extension describe(const char (&name)[N], decltype(Extension::help) help,
                             decltype(Extension::init) init, decltype(Extension::parse) parse,
                             decltype(Extension::final_check) final_check,
                             decltype(Extension::print) print, decltype(Extension::save) save,
                             const struct option *options) {
    static_assert(N - 1 <= max_plugin_name_length, "the name does not fit a record header");
    static_assert(sizeof(Info) % 4 == 0, "data_size must be a multiple of 4");
    static_assert(alignof(Info) <= alignof(entry_match), "the data area is aligned to 8 only");
    Extension extension{};
    for (size_t i = 0; i < N; ++i) extension.name[i] = name[i];
    extension.version = PFX_VERSION;
    extension.data_size = sizeof(Info);
    // Every plug-in's user_size equals its data_size; taking one from the other keeps it so.
    extension.user_size = extension.data_size;
    extension.help = help;
    extension.init = init;
    extension.parse = parse;
    extension.final_check = final_check;
    extension.print = print;
    extension.save = save;
    extension.options = options;
    return extension;
}

// Declares the plug-in's initialisation entry, run by the loader when the object is loaded;
// its body registers the descriptor. The only symbol a plug-in exports.
#define PFX_INIT extern "C" __attribute__((used, visibility("default"))) void _init(void)
