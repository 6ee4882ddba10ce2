// Fuzz target: the checksum-line reader. Arbitrary bytes, as one list line, go through
// parse_checksum_line and is_hex_string. An accepted line, in the usual or the tagged form, must
// hold no zero byte, must have been read inside its own bytes and must give back what it held;
// and every digest line that hashvet writes for the name read (usual or tagged, ended by a
// newline or a zero byte) must read back to the same name, mark and digest.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "harness/digest_hex.h"
#include "hashvet/check.h"
#include "hashvet/digest_line.h"
#include "hashvet/md5.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// The line as check_list_file hands it over: `bytes` and a zero byte, in a block of exactly
// that size, so that any access outside it is caught.
struct line_block {
    explicit line_block(std::string_view bytes)
        : size(bytes.size()), data(static_cast<char *>(malloc(bytes.size() + 1))) {
        memcpy(data, bytes.data(), bytes.size());
        data[size] = '\0';
    }
    ~line_block() { free(data); }
    line_block(const line_block &) = delete;
    line_block &operator=(const line_block &) = delete;
    size_t size;
    char *data;
};

bool inside(const char *p, const line_block &line) {
    return p >= line.data && p <= line.data + line.size;
}

bool hex_digits_only(const char *text) {
    for (; *text; ++text)
        if (!memchr("0123456789abcdefABCDEF", *text, 22)) return false;
    return true;
}

// An accepted name in escaped form, unescaped: backslash and n stand for a newline, two
// backslashes for one; every other byte, a bare newline too, stands for itself.
std::string unescaped(std::string_view held) {
    std::string out;
    for (size_t k = 0; k < held.size(); ++k) {
        if (held[k] != '\\') {
            out += held[k];
            continue;
        }
        out += held[++k] == 'n' ? '\n' : '\\';
    }
    return out;
}

// The line hashvet writes for the name in `style` must read back whole.
void check_round_trip(const char *name, bool binary, line_style style) {
    unsigned char digest[md5_digest_size];
    md5_digest_memory(name, strlen(name), digest);
    char *bytes = nullptr;
    size_t size = 0;
    FILE *memory = open_memstream(&bytes, &size);
    require(memory != nullptr, "open_memstream failed");
    print_digest_line(memory, digest, binary, name, style);
    fclose(memory);
    std::string line(bytes, size);
    free(bytes);
    require(!line.empty() && line.back() == (style.zero ? '\0' : '\n'),
            "a digest line lacks its end");
    line.pop_back();
    // A tagged line has no mark.
    if (style.tag) binary = false;
    line_block again(line);
    char *text, *read_name;
    bool read_binary;
    require(parse_checksum_line(again.data, again.size, &text, &read_binary, &read_name) == 0,
            "a written digest line is rejected");
    require(digest_hex(digest) == text, "a written digest reads back different");
    require(read_binary == binary, "a written mark reads back different");
    require(strcmp(read_name, name) == 0, "a written name reads back different");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char *>(data), size);
    line_block line(bytes);
    char *text = nullptr, *name = nullptr;
    bool binary = false;
    if (parse_checksum_line(line.data, line.size, &text, &binary, &name) != 0) return 0;

    require(inside(text, line) && inside(name, line), "an output points outside the line");
    size_t start = bytes.find_first_not_of(" \t");
    bool escaped_form = bytes[start] == '\\';
    bool tagged = bytes.substr(start + (escaped_form ? 1 : 0)).starts_with("MD5 (");
    require(text[32] == '\0', "the digest text is not 32 terminated bytes");
    // A tagged line's digest ends it, or stands before the carriage return that ends it.
    size_t tagged_end = tagged && bytes.back() == '\r' ? size - 1 : size;
    if (tagged)
        require(text == line.data + tagged_end - 32 && name < text && !binary,
                "a tagged line's digest does not end it");
    else
        require(name == text + 34, "the name does not follow the digest and the mark");
    require(memchr(name, '\0', size_t(line.data + line.size + 1 - name)) != nullptr,
            "the name is not terminated inside the line");
    require(is_hex_string(text) == (hex_digits_only(text) ? 1 : 0),
            "is_hex_string disagrees with the hexadecimal digits");

    require(bytes.find('\0') == bytes.npos, "a line holding a zero byte was accepted");

    // What the line held: the mark just before the name (the tagged form's "(" and its ") = "
    // behind it), and the name itself, byte for byte in the plain form or in escaped form
    // behind a backslash.
    size_t name_at = size_t(name - line.data);
    std::string_view held = bytes.substr(name_at);
    if (tagged) {
        held = bytes.substr(name_at, size_t(text - name) - 4);
        require(bytes[name_at - 1] == '(' && bytes.substr(tagged_end - 36, 4) == ") = ",
                "the tagged name is not the line's");
    } else {
        require(bytes[name_at - 1] == (binary ? '*' : ' '), "the mark read is not the line's");
    }
    if (escaped_form)
        require(unescaped(held) == name, "the unescaped name differs from the line's");
    else
        require(held == name, "the plain name differs from the line's");

    if (*name)
        for (line_style style : {line_style{}, line_style{true, false}, line_style{false, true},
                                 line_style{true, true}})
            check_round_trip(name, binary, style);
    return 0;
}
