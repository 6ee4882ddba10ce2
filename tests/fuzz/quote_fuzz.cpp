// Fuzz target: the quoting engine, on arbitrary bytes, modes (named ones and others), extra
// escapes, locales (multibyte ones whose characters can end in an ASCII byte among them) and
// buffer sizes. It holds the engine to its measure-then-fill contract: the same count at every
// buffer size, the stored prefix equal to the full result, the terminator only when it fits and
// nothing written behind it; a result slot holds the same result as a caller's buffer; and what
// the shell modes make of a text, read as /bin/sh reads a word, gives back the text's bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libsupport/quote.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr unsigned char untouched = 0xA5;

// A heap block of exactly `n` bytes, so that an access past it is caught; for 0 bytes a
// null buffer, or an empty block when `none_for_zero` is false.
struct block {
    explicit block(size_t n, bool none_for_zero = true)
        : size(n), data(n || !none_for_zero ? static_cast<char *>(malloc(n)) : nullptr) {
        if (n) memset(data, untouched, n);
    }
    ~block() { free(data); }
    block(const block &) = delete;
    block &operator=(const block &) = delete;
    size_t size;
    char *data;
};

// The locales of the runs: those of every system, and those that the build makes into
// FUZZ_LOCPATH, in which a character can end in a byte that the shell takes for a special one.
constexpr const char *locales[] = {
    "C",         "C.UTF-8",       "zh_TW.BIG5", "zh_HK.BIG5-HKSCS",
    "zh_CN.GBK", "zh_CN.GB18030", "ja_JP.SJIS", "ko_KR.JOHAB",
};

const char *current_locale = "";

void use_locale(const char *name) {
    if (strcmp(name, current_locale) == 0) return;
    require(setlocale(LC_ALL, name) != nullptr, "a locale is missing");
    current_locale = name;
}

// The word that /bin/sh reads from `pasted`, byte by byte, as it reads an argument: outside
// quotes a backslash takes the next byte as it is and a single quote opens a part that runs to
// the next one. A byte that would end the word or start an expansion, a pattern or a comment
// (# and ~ at its start) there, or quotes left open, mean that no one word comes back: none.
std::optional<std::string> sh_word(std::string_view pasted) {
    constexpr std::string_view special = "|&;<>()$`\\\"' \t\n*?[";
    std::string word;
    for (size_t i = 0; i < pasted.size(); ++i) {
        char c = pasted[i];
        if (c == '\'') {
            size_t end = pasted.find('\'', i + 1);
            if (end == std::string_view::npos) return std::nullopt;
            word.append(pasted.substr(i + 1, end - i - 1));
            i = end;
        } else if (c == '\\') {
            // A backslash before a newline joins two lines, and one at the end escapes nothing.
            if (i + 1 == pasted.size() || pasted[i + 1] == '\n') return std::nullopt;
            word += pasted[++i];
        } else if (special.find(c) != std::string_view::npos ||
                   (i == 0 && (c == '#' || c == '~'))) {
            return std::nullopt;
        } else {
            word += c;
        }
    }
    return word;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setenv("LOCPATH", FUZZ_LOCPATH, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider input(data, size);
    quote_rules rules{};
    rules.mode = static_cast<quote_mode>(input.ConsumeIntegralInRange<int>(-1, 7));
    if (input.ConsumeBool())
        for (int &word : rules.extra_escapes) word = input.ConsumeIntegral<int>();
    use_locale(locales[input.ConsumeIntegralInRange<size_t>(0, std::size(locales) - 1)]);
    bool until_nul = input.ConsumeBool();
    std::vector<unsigned> size_seeds(4);
    for (unsigned &seed : size_seeds) seed = input.ConsumeIntegral<uint16_t>();
    std::string bytes = input.ConsumeRemainingBytesAsString();

    // The text in a block of its own: without a terminator when its length is given, so that
    // a read past the length is caught; up to its first zero byte otherwise.
    if (until_nul) bytes.resize(strlen(bytes.c_str()));
    block text(bytes.size() + (until_nul ? 1 : 0), false);
    memcpy(text.data, bytes.c_str(), text.size);
    size_t length = until_nul ? quote_until_nul : bytes.size();

    size_t count = quote_to_buffer(nullptr, 0, text.data, length, &rules);
    block full(count + 1);
    require(quote_to_buffer(full.data, full.size, text.data, length, &rules) == count,
            "the count changes when the result fits");
    require(full.data[count] == '\0', "a result that fits lacks its terminator");

    std::vector<size_t> sizes = {1, count, count + 2};
    for (unsigned seed : size_seeds) sizes.push_back(seed % (count + 3));
    for (size_t buffer_size : sizes) {
        block buffer(buffer_size);
        require(quote_to_buffer(buffer.data, buffer.size, text.data, length, &rules) == count,
                "the count depends on the buffer size");
        size_t stored = buffer_size < count ? buffer_size : count;
        require(stored == 0 || memcmp(buffer.data, full.data, stored) == 0,
                "the stored prefix differs from the full result");
        if (buffer_size > count) {
            require(buffer.data[count] == '\0', "the terminator is missing where it fits");
            for (size_t k = count + 1; k < buffer_size; ++k)
                require(static_cast<unsigned char>(buffer.data[k]) == untouched,
                        "a byte behind the terminator was written");
        }
    }

    // A shell word cannot hold a zero byte, so only texts without one can come back.
    bool for_shell = rules.mode == quote_shell || rules.mode == quote_shell_always;
    if (for_shell && bytes.find('\0') == std::string::npos)
        require(sh_word(std::string_view(full.data, count)) == bytes,
                "the shell does not read back the text from what a shell mode made of it");

    if (until_nul) {
        int slot = static_cast<int>(size_seeds[0] % 4);
        const char *quoted = quote_in_slot(slot, text.data, &rules);
        require(memcmp(quoted, full.data, count + 1) == 0,
                "a slot's result differs from the caller's buffer");
        require(quote_slot_capacity(slot) > count, "a slot is smaller than its result");
    }
    return 0;
}
