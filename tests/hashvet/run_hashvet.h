// Running the built hashvet through the shared harness, named "hashvet" in its messages.
#pragma once

#include <string>
#include <vector>

#include "harness/run.h"

inline harness::Result run_hashvet(const std::vector<std::string> &args, const std::string &in = {},
                                   harness::Stdout out = harness::Stdout::capture,
                                   const std::string &cwd = {}) {
    harness::Run spec;
    spec.program = harness::bin("hashvet");
    spec.argv0 = "hashvet";
    spec.args = args;
    spec.stdin_bytes = in;
    spec.out = out;
    spec.cwd = cwd;
    return harness::run(spec);
}

// The arguments as a failure message shows them.
inline std::string shown_args(const std::vector<std::string> &args) {
    std::string s;
    for (const auto &a : args) s += harness::show(a) + " ";
    return s;
}
