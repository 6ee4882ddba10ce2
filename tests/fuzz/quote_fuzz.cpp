// Fuzz target: the quoting engine, on arbitrary bytes, modes (named ones and others), extra
// escapes, locales and buffer sizes. It holds the engine to its measure-then-fill contract:
// the same count at every buffer size, the stored prefix equal to the full result, the
// terminator only when it fits and nothing written behind it; and a result slot holds the
// same result as a caller's buffer.
#include <fuzzer/FuzzedDataProvider.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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

const char *current_locale = "";

void use_locale(const char *name) {
    if (strcmp(name, current_locale) == 0) return;
    require(setlocale(LC_ALL, name) != nullptr, "a locale is missing");
    current_locale = name;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider input(data, size);
    quote_rules rules{};
    rules.mode = static_cast<quote_mode>(input.ConsumeIntegralInRange<int>(-1, 7));
    if (input.ConsumeBool())
        for (int &word : rules.extra_escapes) word = input.ConsumeIntegral<int>();
    use_locale(input.ConsumeBool() ? "C.UTF-8" : "C");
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

    if (until_nul) {
        int slot = static_cast<int>(size_seeds[0] % 4);
        const char *quoted = quote_in_slot(slot, text.data, &rules);
        require(memcmp(quoted, full.data, count + 1) == 0,
                "a slot's result differs from the caller's buffer");
        require(quote_slot_capacity(slot) > count, "a slot is smaller than its result");
    }
    return 0;
}
