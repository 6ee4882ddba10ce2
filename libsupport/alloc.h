// Memory allocation that never returns null: when memory runs out the program reports it
// and ends. Blocks belong to the caller, who releases them with free.
#pragma once

#include <cstddef>

// Called first, when set, when memory runs out.
extern void (*out_of_memory_hook)();

// The status that the out-of-memory report hands to `error` (1).
extern int out_of_memory_status;

// The message of the out-of-memory report, translated when printed ("memory exhausted").
// A tool that words it differently sets it at start.
extern const char *out_of_memory_text;

// A new block of `size` bytes (one byte when `size` is 0). Never null.
void *alloc_or_die(size_t size);

// `block` resized to `size` bytes (at least one, so the block is never freed here), or a new
// block when `block` is null. Never null.
void *realloc_or_die(void *block, size_t size);

// A new zero-filled block of `count` elements of `size` bytes, the values passed unchanged
// to calloc. Never null.
void *calloc_or_die(size_t count, size_t size);

// Runs the hook, reports `out_of_memory_text` through `error` with `out_of_memory_status`,
// and ends the program. Never returns.
[[noreturn]] void out_of_memory();
