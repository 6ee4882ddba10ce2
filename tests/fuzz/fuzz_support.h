// Helpers that the fuzz targets share: a property that fails ends the run with its reason,
// and what a call writes to standard output can be caught in memory.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

// Ends the run with "fuzz property failed: " and `what` on descriptor 2 (a target may have
// pointed stderr elsewhere) when `condition` is false, so that libFuzzer keeps the input.
inline void require(bool condition, const char *what) {
    if (condition) return;
    std::string line = std::string("fuzz property failed: ") + what + "\n";
    (void)!write(2, line.data(), line.size());
    abort();
}

// Runs `call` with stdout pointing at a memory stream and returns what it wrote.
template <typename Call>
std::string stdout_of(Call &&call) {
    char *bytes = nullptr;
    size_t size = 0;
    FILE *memory = open_memstream(&bytes, &size);
    require(memory != nullptr, "open_memstream failed");
    FILE *saved = stdout;
    stdout = memory;
    call();
    stdout = saved;
    fclose(memory);
    std::string text(bytes, size);
    free(bytes);
    return text;
}
