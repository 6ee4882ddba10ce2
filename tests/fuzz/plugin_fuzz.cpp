// Fuzz target: the five plug-ins, the real shared objects of this build, loaded by the plug-in
// host module that pfrule uses. Its exit_error formats the message and then returns control to
// the target instead of ending the process, so one run tries many rules; what a plug-in had
// allocated on such a path is lost, as in a process that ends, so this target runs without
// leak detection.
//
// The first input byte picks the plug-in, the second the way: bit 0 lays the rest of the
// input over the record's data area and lists and saves it as it stands; otherwise the rest
// is a command line of words split at zero bytes, handed out as pfrule does (a "!" word
// before an option inverts it), then final_check, print (by name and numerically) and save.
// Bit 2 also prints the help. A rule that passed final_check must save to words that load
// back into the same record, and no plug-in may write outside its data area or set a
// cache_flags bit that pfx.h does not name.
#include <getopt.h>
#include <setjmp.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "extensions/plugin_host.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr unsigned int known_cache_bits = cache_ds_field | cache_tcp_flags | cache_source_port |
                                          cache_destination_port | cache_tcp_option | cache_reject;

struct plugin_name {
    const char *name;
    const plugin_kind &kind;
};
constexpr plugin_name plugin_names[] = {
    {"tcp", match_kind},   {"udp", match_kind},     {"dscp", match_kind},
    {"DSCP", target_kind}, {"REJECT", target_kind},
};
constexpr size_t plugin_count = std::size(plugin_names);
constexpr size_t max_words = 24;

plugin plugins[plugin_count];
jmp_buf *exit_point; // where exit_error returns to; null outside a plug-in call
FILE *sink;          // what the plug-ins print goes here

// Runs `call(context)` as a plug-in call; false when it ended through exit_error. Kept out
// of line so that no caller's variable lives in the frame that setjmp saves.
__attribute__((noinline)) bool guarded_call(void (*call)(void *), void *context) {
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

// Runs `call()` as a plug-in call; false when it ended through exit_error.
template <typename Call>
bool guarded(Call &&call) {
    using Type = std::remove_reference_t<Call>;
    return guarded_call([](void *context) { (*static_cast<Type *>(context))(); }, &call);
}

// One rule of one plug-in, and the header bytes that the host filled, which no plug-in may
// change.
struct fuzz_rule {
    explicit fuzz_rule(const plugin &p) : entry(rule.add(p)) {
        header.assign(reinterpret_cast<const char *>(entry.record), entry_header_size);
    }
    bool header_intact() const {
        return header ==
               std::string_view(reinterpret_cast<const char *>(entry.record), entry_header_size);
    }
    std::string_view data() const {
        return {reinterpret_cast<const char *>(entry.data().data()), entry.data().size()};
    }

    plugin_rule rule;
    const rule_entry &entry;
    std::string header;
};

// The plug-ins may only OR bits that pfx.h names into cache_flags, and only into the data.
void check_boundaries(const fuzz_rule &r, unsigned int cache_before) {
    unsigned int cache = r.rule.cache_flags;
    require((cache & cache_before) == cache_before, "a plug-in cleared a cache flag");
    require((cache & ~known_cache_bits) == 0, "a plug-in set an unknown cache flag");
    require(r.header_intact(), "a plug-in wrote into the record's header");
}

// Hands the words to the plug-in as pfrule does and checks the rule. False when the rule
// was refused: by the host (an unknown word, a second or misplaced "!", an option the plug-in
// did not take), by the plug-in's parse or by its final_check.
bool build_rule(fuzz_rule &r, std::vector<std::string> &words) {
    std::vector<char *> argv = {const_cast<char *>("pfrule")};
    for (std::string &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(argv.size() - 1);
    host_argc = argc;
    optind = 0; // a fresh scan: getopt_long forgets the previous command line
    opterr = 0;
    int invert = 0;
    for (;;) {
        int c = getopt_long(argc, argv.data(), "-:", r.rule.options(), nullptr);
        if (c == -1) break;
        if (c == 1) {
            if (strcmp(optarg, "!") != 0 || invert) return false;
            invert = 1;
            continue;
        }
        if (c < first_plugin_option) return false;
        unsigned int cache_before = r.rule.cache_flags;
        bool returned = guarded([&] { r.rule.dispatch(c, argv.data(), invert); });
        check_boundaries(r, cache_before);
        require(optind <= argc, "a plug-in stepped optind past the command line");
        if (!returned) return false;
        invert = 0;
    }
    if (invert) return false;
    return guarded([&] { r.rule.final_check(); });
}

// What the plug-in's save writes to standard output for the rule; it must not end through
// exit_error.
std::string saved_form(const fuzz_rule &r) {
    bool returned = false;
    std::string text = stdout_of([&] { returned = guarded([&] { plugin_rule::save(r.entry); }); });
    require(returned, "save of a checked rule ended through exit_error");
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

void list_and_save(fuzz_rule &r) {
    for (int numeric : {0, 1}) {
        guarded([&] { plugin_rule::list(r.entry, numeric); });
        require(r.header_intact(), "print wrote into the record");
    }
    guarded([&] { plugin_rule::save(r.entry); });
    require(r.header_intact(), "save wrote into the record");
}

} // namespace

extern "C" {

// No leak check at exit either: the plug-ins' lost copies are expected here (libFuzzer's
// check after each input is off through -detect_leaks=0).
int __lsan_is_turned_off() {
    return 1;
}

// Formats the message as pfrule would, so that its arguments are read, and goes back to the
// plug-in call that led here. Outside a plug-in call (loading the plug-ins) it is a fault.
void exit_error(int status, const char *format, ...) {
    char message[512];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (!exit_point) fprintf(stderr, "plugin_fuzz: %s\n", message);
    require(status == bad_parameter || status == 1, "exit_error with an unknown status");
    require(exit_point != nullptr, "exit_error outside a plug-in call");
    longjmp(*exit_point, 1);
}

int LLVMFuzzerInitialize(int *, char ***) {
    for (size_t i = 0; i < plugin_count; ++i)
        plugins[i] = load_plugin(plugin_names[i].kind, FUZZ_PLUGIN_DIR, plugin_names[i].name);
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
    if (way & 4) guarded([&] { p.help(); });

    fuzz_rule r(p);
    if (way & 1) {
        std::span<unsigned char> bytes = r.entry.data();
        memcpy(bytes.data(), rest.data(), rest.size() < bytes.size() ? rest.size() : bytes.size());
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
    guarded([&] { r.rule.init(r.entry); });
    check_boundaries(r, 0);
    if (!build_rule(r, words)) return 0;
    list_and_save(r);

    // The saved form loads back into the same record.
    std::string saved = saved_form(r);
    std::vector<std::string> again = words_of(saved);
    fuzz_rule copy(p);
    guarded([&] { copy.rule.init(copy.entry); });
    require(build_rule(copy, again), "a saved rule does not load again");
    require(copy.data() == r.data(), "a saved rule loads into another record");
    return 0;
}

} // extern "C"
