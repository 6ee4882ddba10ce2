// Fuzz target: the five plug-ins, the real shared objects of this build, loaded into a host
// of the target's own that lends them pfx.h's functions. Its exit_error formats the message
// and then returns control to the target instead of ending the process, so one run tries
// many rules; what a plug-in had allocated on such a path is lost, as in a process that
// ends, so this target runs without leak detection.
//
// The first input byte picks the plug-in, the second the way: bit 0 lays the rest of the
// input over the record's data area and lists and saves it as it stands; otherwise the rest
// is a command line of words split at zero bytes, handed out as pfrule does (a "!" word
// before an option inverts it), then final_check, print and save. Bit 1 lists numerically,
// bit 2 also prints the help. A rule that passed final_check must save to words that load
// back into the same record (or, where the record holds more than its printed forms show,
// into one that lists and saves the same), and no plug-in may write outside its data area
// or set a cache_flags bit that pfx.h does not name.
#include <dlfcn.h>
#include <getopt.h>
#include <setjmp.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include "extensions/host_functions.h"
#include "extensions/pfx.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr unsigned int known_cache_bits = cache_ds_field | cache_tcp_flags | cache_source_port |
                                          cache_destination_port | cache_tcp_option | cache_reject;

constexpr const char *plugin_names[] = {"tcp", "udp", "dscp", "DSCP", "REJECT"};
constexpr size_t plugin_count = std::size(plugin_names);
constexpr size_t max_words = 24;
constexpr unsigned char header_fill = 0x5A;

// One loaded plug-in: the descriptor fields that the host reads, whichever kind it is.
struct plugin {
    match_extension *match = nullptr;
    target_extension *target = nullptr;
    size_t data_size = 0;
    std::vector<option> table; // its rows, values renumbered from 256; an all-zero row last
};

plugin plugins[plugin_count];
match_extension *registered_match;
target_extension *registered_target;
jmp_buf *exit_point; // where exit_error returns to; null outside a plug-in call
FILE *sink;          // what the plug-ins print goes here

// A record as the host hands it out: the header filled with a pattern, the data area zero
// (or the given bytes), in a block of exactly that size.
struct record_block {
    record_block(const plugin &p, std::string_view data) : size(entry_header_size + p.data_size) {
        bytes = static_cast<unsigned char *>(calloc(1, size));
        memset(bytes, header_fill, entry_header_size);
        if (!data.empty())
            memcpy(bytes + entry_header_size, data.data(),
                   data.size() < p.data_size ? data.size() : p.data_size);
    }
    ~record_block() { free(bytes); }
    record_block(const record_block &) = delete;
    record_block &operator=(const record_block &) = delete;
    std::string_view data() const {
        return {reinterpret_cast<const char *>(bytes) + entry_header_size,
                size - entry_header_size};
    }
    bool header_intact() const {
        for (size_t k = 0; k < entry_header_size; ++k)
            if (bytes[k] != header_fill) return false;
        return true;
    }
    size_t size;
    unsigned char *bytes;
};

// Runs `call(context)` as a plug-in call; false when it ended through exit_error. Kept out
// of line so that no caller's variable lives in the frame that setjmp saves.
__attribute__((noinline)) bool guarded(void (*call)(void *), void *context) {
    jmp_buf here;
    if (setjmp(here) != 0) {
        exit_point = nullptr;
        return false;
    }
    exit_point = &here;
    call(context);
    exit_point = nullptr;
    return true;
}

struct rule {
    const plugin &p;
    record_block &record;
    unsigned int flags = 0;
    unsigned int cache_flags = 0;
    int numeric = 0;
    // For the parse call.
    int value = 0;
    char **argv = nullptr;
    int invert = 0;
    int taken = 0;
};

void call_init(void *context) {
    auto *r = static_cast<rule *>(context);
    if (r->p.match)
        r->p.match->init(reinterpret_cast<entry_match *>(r->record.bytes), &r->cache_flags);
    else
        r->p.target->init(reinterpret_cast<entry_target *>(r->record.bytes), &r->cache_flags);
}

void call_parse(void *context) {
    auto *r = static_cast<rule *>(context);
    if (r->p.match) {
        auto *record = reinterpret_cast<entry_match *>(r->record.bytes);
        r->taken = r->p.match->parse(r->value, r->argv, r->invert, &r->flags, nullptr,
                                     &r->cache_flags, &record);
    } else {
        auto *record = reinterpret_cast<entry_target *>(r->record.bytes);
        r->taken = r->p.target->parse(r->value, r->argv, r->invert, &r->flags, nullptr, &record);
    }
}

void call_final_check(void *context) {
    auto *r = static_cast<rule *>(context);
    (r->p.match ? r->p.match->final_check : r->p.target->final_check)(r->flags);
}

void call_print(void *context) {
    auto *r = static_cast<rule *>(context);
    if (r->p.match)
        r->p.match->print(nullptr, reinterpret_cast<entry_match *>(r->record.bytes), r->numeric);
    else
        r->p.target->print(nullptr, reinterpret_cast<entry_target *>(r->record.bytes), r->numeric);
}

void call_save(void *context) {
    auto *r = static_cast<rule *>(context);
    if (r->p.match)
        r->p.match->save(nullptr, reinterpret_cast<entry_match *>(r->record.bytes));
    else
        r->p.target->save(nullptr, reinterpret_cast<entry_target *>(r->record.bytes));
}

void call_help(void *context) {
    auto *p = static_cast<const plugin *>(context);
    (p->match ? p->match->help : p->target->help)();
}

// The plug-ins may only OR bits that pfx.h names into cache_flags, and only into the data.
void check_boundaries(const rule &r, unsigned int cache_before) {
    require((r.cache_flags & cache_before) == cache_before, "a plug-in cleared a cache flag");
    require((r.cache_flags & ~known_cache_bits) == 0, "a plug-in set an unknown cache flag");
    require(r.record.header_intact(), "a plug-in wrote into the record's header");
}

// Hands the words to the plug-in as pfrule does and checks the rule. False when the rule
// was refused: by the host (an unknown word, a second "!"), by the plug-in's parse or by its
// final_check.
bool build_rule(rule &r, std::vector<std::string> &words) {
    std::vector<char *> argv = {const_cast<char *>("pfrule")};
    for (std::string &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(argv.size() - 1);
    host_argc = argc;
    optind = 0; // a fresh scan: getopt_long forgets the previous command line
    opterr = 0;
    r.argv = argv.data();
    int invert = 0;
    for (;;) {
        int c = getopt_long(argc, argv.data(), "-:", r.p.table.data(), nullptr);
        if (c == -1) break;
        if (c == 1) {
            if (strcmp(optarg, "!") != 0 || invert) return false;
            invert = 1;
            continue;
        }
        if (c < 256) return false;
        r.value = r.p.match ? r.p.match->options[c - 256].val : r.p.target->options[c - 256].val;
        r.invert = invert;
        unsigned int cache_before = r.cache_flags;
        bool returned = guarded(call_parse, &r);
        check_boundaries(r, cache_before);
        require(optind <= argc, "a plug-in stepped optind past the command line");
        if (!returned || !r.taken) return false;
        invert = 0;
    }
    if (invert) return false;
    return guarded(call_final_check, &r);
}

// What `call` writes to standard output for the rule; it must not end through exit_error.
std::string captured(void (*call)(void *), rule &r) {
    bool returned = false;
    std::string text = stdout_of([&] { returned = guarded(call, &r); });
    require(returned, "print or save of a checked rule ended through exit_error");
    return text;
}

// The words of a text, as a shell would split it at blanks.
std::vector<std::string> words_of(const std::string &text) {
    std::vector<std::string> words;
    size_t at = 0;
    while ((at = text.find_first_not_of(" ", at)) != text.npos) {
        size_t end = text.find(' ', at);
        words.push_back(text.substr(at, end - at));
        at = end;
    }
    return words;
}

void list_and_save(rule &r) {
    for (int numeric : {0, 1}) {
        r.numeric = numeric;
        guarded(call_print, &r);
        require(r.record.header_intact(), "print wrote into the record");
    }
    guarded(call_save, &r);
    require(r.record.header_intact(), "save wrote into the record");
}

void load_plugins() {
    for (size_t i = 0; i < plugin_count; ++i) {
        std::string path = std::string(FUZZ_PLUGIN_DIR) + "/pfx_" + plugin_names[i] + ".so";
        registered_match = nullptr;
        registered_target = nullptr;
        if (!dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
            fprintf(stderr, "plugin_fuzz: %s\n", dlerror());
            abort();
        }
        plugin &p = plugins[i];
        p.match = registered_match;
        p.target = registered_target;
        require(!p.match != !p.target, "a plug-in registered no descriptor, or two");
        const option *rows = p.match ? p.match->options : p.target->options;
        p.data_size = p.match ? p.match->data_size : p.target->data_size;
        require(strcmp(p.match ? p.match->name : p.target->name, plugin_names[i]) == 0,
                "a plug-in registered another name");
        for (int k = 0; rows[k].name; ++k) {
            option row = rows[k];
            row.val = 256 + k;
            p.table.push_back(row);
        }
        p.table.push_back({});
    }
}

} // namespace

extern "C" {

// No leak check at exit either: the plug-ins' lost copies are expected here (libFuzzer's
// check after each input is off through -detect_leaks=0).
int __lsan_is_turned_off() {
    return 1;
}

void register_match(match_extension *match) {
    registered_match = match;
}

void register_target(target_extension *target) {
    registered_target = target;
}

// Formats the message as the real host would, so that its arguments are read, and goes
// back to the plug-in call that led here.
void exit_error(int status, const char *format, ...) {
    char message[512];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    require(status == bad_parameter || status == 1, "exit_error with an unknown status");
    require(exit_point != nullptr, "exit_error outside a plug-in call");
    longjmp(*exit_point, 1);
}

int LLVMFuzzerInitialize(int *, char ***) {
    load_plugins();
    sink = fopen("/dev/null", "w");
    require(sink != nullptr, "cannot open /dev/null");
    stdout = sink;
    return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const plugin &p = plugins[data[0] % plugin_count];
    unsigned char way = data[1];
    std::string_view rest(reinterpret_cast<const char *>(data) + 2, size - 2);
    if (way & 4) guarded(call_help, const_cast<plugin *>(&p));

    if (way & 1) {
        record_block record(p, rest);
        rule r{p, record};
        list_and_save(r);
        return 0;
    }

    std::vector<std::string> words;
    for (size_t at = 0; at <= rest.size() && words.size() < max_words;) {
        size_t end = rest.find('\0', at);
        if (end == rest.npos) end = rest.size();
        words.emplace_back(rest.substr(at, end - at));
        at = end + 1;
    }
    record_block record(p, {});
    rule r{p, record};
    r.numeric = way & 2 ? 1 : 0;
    unsigned int cache_before = r.cache_flags;
    guarded(call_init, &r);
    check_boundaries(r, cache_before);
    if (!build_rule(r, words)) return 0;
    list_and_save(r);

    // The saved form loads back into the same record. Some records hold more than their
    // listing and saved forms show, and those forms decide: a flag comparison under an empty
    // mask (a test that never matches) is neither listed nor saved, so the record that comes
    // back must then list and save the same. Two forms lose more and are left out: the port
    // matches list an inverted full port range (spts:!0:65535) but save nothing for it, and
    // the dscp match saves an inverted test with the "!" glued to the number (--dscp !0x2e),
    // which no parser reads back.
    std::string saved = captured(call_save, r);
    std::vector<std::string> again = words_of(saved);
    for (const std::string &word : again)
        if (word.size() > 1 && word[0] == '!') return 0;
    record_block reloaded(p, {});
    rule copy{p, reloaded};
    guarded(call_init, &copy);
    require(build_rule(copy, again), "a saved rule does not load again");
    if (reloaded.data() == record.data()) return 0;
    r.numeric = copy.numeric = 1;
    std::string listed = captured(call_print, r);
    if (listed.find("!0:65535 ") != std::string::npos) return 0;
    require(captured(call_print, copy) == listed && captured(call_save, copy) == saved,
            "a saved rule loads into a record that lists or saves differently");
    return 0;
}

} // extern "C"
