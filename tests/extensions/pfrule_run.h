// Shared helpers of the plug-in tests: running the built pfrule, the exact text it prints for
// a rule, record bytes in its hexadecimal form, a table runner for command-line cases, and the
// dynamic section facts of a built plug-in.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "harness/run.h"

namespace pfrule_test {

// Runs build/bin/pfrule with `args` (LC_ALL=C, stdout captured).
harness::Result pfrule(std::vector<std::string> args);

// What pfrule prints for a successful rule: the listing and saved forms as the plug-ins wrote
// them (after "list: " and "save: "), the cache flags, and one line per record, e.g.
// "match tcp 0000ffff0000ffff00000000".
std::string rule_output(std::string_view list, std::string_view save, unsigned cache,
                        std::initializer_list<std::string_view> records);

// The bytes of a record field in lower-case hex as pfrule prints them, in this machine's
// byte order: u8(0x16) is "16", u16(80) is "5000" here.
std::string u8(unsigned value);
std::string u16(unsigned value);
std::string u32(std::uint32_t value);

// One command-line case: the words after "pfrule", and what must come out.
struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

// Runs every case and reports each mismatch with the words, what came and what was wanted.
void expect_cases(std::initializer_list<Case> cases);

// A failed rule: nothing on standard output, "pfrule: MESSAGE\n" on standard error, status 2.
Case refused(std::vector<std::string> args, std::string_view message);

// The dynamic linking facts of a shared object: its NEEDED entries and the names of the
// symbols it defines and exports (global or weak, in the dynamic symbol table). `error` says
// why the file could not be read as an ELF object, and is empty otherwise.
struct ElfFacts {
    std::vector<std::string> needed;
    std::vector<std::string> exported;
    std::string error;
};
ElfFacts read_elf_facts(const std::string &path);

} // namespace pfrule_test
