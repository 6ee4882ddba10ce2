// Shared helpers of the plug-in tests; see pfrule_run.h.
#include "extensions/pfrule_run.h"

#include <elf.h>

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>

namespace pfrule_test {

harness::Result pfrule(std::vector<std::string> args) {
    return harness::run(harness::bin("pfrule"), std::move(args));
}

// The list and save texts go in verbatim, so any trailing space a plug-in prints must be in the
// arguments too. The cache flags are padded to four hex digits: 0x10 gives "cache: 0x0010".
std::string rule_output(std::string_view list, std::string_view save, unsigned cache,
                        std::initializer_list<std::string_view> records) {
    char cache_line[32];
    std::snprintf(cache_line, sizeof cache_line, "cache: 0x%04x\n", cache);
    std::string out = "list: ";
    out.append(list).append("\nsave: ").append(save).append("\n").append(cache_line);
    for (std::string_view record : records) out.append(record).append("\n");
    return out;
}

namespace {

// Copies the value's bytes as they lie in memory, so the type's size sets the number of digits and
// the machine's byte order sets their order: a 16-bit 80 gives "5000" on a little-endian machine.
template <typename T>
std::string hex_bytes(T value) {
    unsigned char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    std::string out;
    for (unsigned char b : bytes) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", b);
        out += pair;
    }
    return out;
}

// Brackets around each word keep empty words and spaces visible in a failure message, as in
// "pfrule [-m] [dscp] []".
std::string words(const std::vector<std::string> &args) {
    std::string out = "pfrule";
    for (const auto &a : args) out += " [" + a + "]";
    return out;
}

} // namespace

// The cast fixes the width at one byte and keeps only the low eight bits, so 256 would come out as
// "00".
std::string u8(unsigned value) {
    return hex_bytes(static_cast<std::uint8_t>(value));
}
std::string u16(unsigned value) {
    return hex_bytes(static_cast<std::uint16_t>(value));
}
std::string u32(std::uint32_t value) {
    return hex_bytes(value);
}

// The checks are EXPECT, not ASSERT, so a mismatch does not stop the remaining checks or cases.
void expect_cases(std::initializer_list<Case> cases) {
    for (const Case &c : cases) {
        harness::Result r = pfrule(c.args);
        EXPECT_EQ(r.out, c.out) << words(c.args) << "\n  stdout came: " << harness::show(r.out)
                                << "\n  wanted:      " << harness::show(c.out);
        EXPECT_EQ(r.err, c.err) << words(c.args) << "\n  stderr came: " << harness::show(r.err)
                                << "\n  wanted:      " << harness::show(c.err);
        EXPECT_EQ(r.status, c.status) << words(c.args);
    }
}

Case refused(std::vector<std::string> args, std::string_view message) {
    return {std::move(args), "", "pfrule: " + std::string(message) + "\n", 2};
}

namespace {

// Reads the dynamic section and dynamic symbol table of an object of one ELF class.
template <typename Ehdr, typename Shdr, typename Dyn, typename Sym,
          unsigned char (*bind)(unsigned char)>
ElfFacts read_class(const std::string &bytes) {
    ElfFacts facts;
    // Subtracting after the first comparison avoids an offset plus size that could wrap around.
    // With 100 bytes, offset 90 and size 20 fail because 20 exceeds the 10 left.
    auto fits = [&](std::uint64_t offset, std::uint64_t size) {
        return offset <= bytes.size() && size <= bytes.size() - offset;
    };
    if (!fits(0, sizeof(Ehdr))) return {{}, {}, "too short for an ELF header"};
    Ehdr eh;
    std::memcpy(&eh, bytes.data(), sizeof eh);
    // The entry size must match because the whole table is copied below as an array of Shdr.
    if (eh.e_shentsize != sizeof(Shdr) ||
        !fits(eh.e_shoff, std::uint64_t(eh.e_shnum) * sizeof(Shdr)))
        return {{}, {}, "bad section header table"};
    std::vector<Shdr> sections(eh.e_shnum);
    std::memcpy(sections.data(), bytes.data() + eh.e_shoff, eh.e_shnum * sizeof(Shdr));
    // An index outside the table gives "?" instead of an error, and strnlen stops at the table's
    // end if the name has no terminator.
    auto string_at = [&](const Shdr &table, std::uint64_t index) -> std::string {
        if (!fits(table.sh_offset, table.sh_size) || index >= table.sh_size) return "?";
        const char *start = bytes.data() + table.sh_offset + index;
        return std::string(start, strnlen(start, table.sh_size - index));
    };
    for (const Shdr &s : sections) {
        if (s.sh_type != SHT_DYNAMIC && s.sh_type != SHT_DYNSYM) continue;
        // sh_link is the index of the section holding this one's names, so it is checked before it
        // is used as a subscript.
        if (!fits(s.sh_offset, s.sh_size) || s.sh_link >= sections.size())
            return {{}, {}, "bad dynamic section"};
        const Shdr &strings = sections[s.sh_link];
        if (s.sh_type == SHT_DYNAMIC) {
            // The bound leaves out a partial entry at the end of the section.
            for (std::uint64_t at = 0; at + sizeof(Dyn) <= s.sh_size; at += sizeof(Dyn)) {
                Dyn d;
                std::memcpy(&d, bytes.data() + s.sh_offset + at, sizeof d);
                // DT_NULL marks the end of the dynamic array; whatever follows it in the section
                // is not an entry.
                if (d.d_tag == DT_NULL) break;
                if (d.d_tag == DT_NEEDED) facts.needed.push_back(string_at(strings, d.d_un.d_val));
            }
        } else {
            for (std::uint64_t at = 0; at + sizeof(Sym) <= s.sh_size; at += sizeof(Sym)) {
                Sym sym;
                std::memcpy(&sym, bytes.data() + s.sh_offset + at, sizeof sym);
                unsigned char b = bind(sym.st_info);
                // Every binding but the local one is visible to the loader.
                if (sym.st_shndx == SHN_UNDEF || b == STB_LOCAL) continue;
                facts.exported.push_back(string_at(strings, sym.st_name));
            }
        }
    }
    return facts;
}

// The ELF macros cannot be template arguments, so these functions wrap them for read_class.
unsigned char bind32(unsigned char info) {
    return ELF32_ST_BIND(info);
}
unsigned char bind64(unsigned char info) {
    return ELF64_ST_BIND(info);
}

} // namespace

ElfFacts read_elf_facts(const std::string &path) {
    std::string bytes = harness::read_file(path);
    // The size check comes first so that the magic bytes and the class byte read below are within
    // the string.
    if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0)
        return {{}, {}, "not an ELF file"};
    if (bytes[EI_CLASS] == ELFCLASS64)
        return read_class<Elf64_Ehdr, Elf64_Shdr, Elf64_Dyn, Elf64_Sym, bind64>(bytes);
    if (bytes[EI_CLASS] == ELFCLASS32)
        return read_class<Elf32_Ehdr, Elf32_Shdr, Elf32_Dyn, Elf32_Sym, bind32>(bytes);
    return {{}, {}, "unknown ELF class"};
}

} // namespace pfrule_test
