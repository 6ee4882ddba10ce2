// Allocation wrappers that end the program when memory runs out.
#include "libsupport/alloc.h"

#include <cstdlib>
#include <error.h>

#include "libsupport/i18n.h"

void (*out_of_memory_hook)();
int out_of_memory_status = 1;
const char *out_of_memory_text = N_("memory exhausted");

namespace {

// malloc and realloc may answer a zero size with null; asking for one byte keeps a null
// result meaning exhaustion and nothing else.
void *alloc_nonzero(size_t size) {
    return malloc(size ? size : 1);
}

void *realloc_nonzero(void *block, size_t size) {
    if (!block) return alloc_nonzero(size);
    return realloc(block, size ? size : 1);
}

} // namespace

void *alloc_or_die(size_t size) {
    void *block = alloc_nonzero(size);
    if (!block) out_of_memory();
    return block;
}

void *realloc_or_die(void *block, size_t size) {
    void *resized = realloc_nonzero(block, size);
    if (!resized) out_of_memory();
    return resized;
}

void *calloc_or_die(size_t count, size_t size) {
    void *block = calloc(count, size);
    if (!block) out_of_memory();
    return block;
}

void out_of_memory() {
    if (out_of_memory_hook) out_of_memory_hook();
    error(out_of_memory_status, 0, "%s", _(out_of_memory_text));
    exit(1);
}
