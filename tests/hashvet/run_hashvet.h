// Running the built hashvet through the shared harness, named "hashvet" in its messages.
#pragma once

#include <string>
#include <vector>

#include "harness/run.h"

inline harness::Result run_hashvet(const std::vector<std::string> &args, const std::string &in = {},
                                   harness::Stdout out = harness::Stdout::capture,
                                   const std::string &cwd = {}) {
    harness::Run request;
    request.program = harness::bin("hashvet");
    request.argv0 = "hashvet";
    request.args = args;
    request.stdin_bytes = in;
    request.out = out;
    request.cwd = cwd;
    return harness::run(request);
}

// The arguments as a failure message shows them.
inline std::string shown_args(const std::vector<std::string> &args) {
    std::string s;
    for (const auto &a : args) s += harness::show(a) + " ";
    return s;
}
