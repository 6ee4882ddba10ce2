// A worker thread of the window: it looks at names, opens regular files ahead of their turn and
// digests several at a time in the lanes of the multi-stream MD5 engine, or a large one alone
// in the single-stream engine. What it finishes goes back to the window through trade_work
// (window_protocol.h).
#pragma once

#include <cstddef>

#include "hashvet/window_protocol.h"

// Runs one worker over `window` with `buffers` (lanes_per_worker times `chunk` bytes, its own
// while it runs) until the window closes.
void run_lane_worker(input_window_state &window, unsigned char *buffers, size_t chunk);
