// Running the built hashvet through the shared harness, named "hashvet" in its messages.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "harness/run.h"

// hashvet with `args` and standard input `in`, in `cwd` (unchanged when empty).
inline harness::Run hashvet_request(const std::vector<std::string> &args, const std::string &in,
                                    const std::string &cwd) {
    harness::Run request;
    request.program = harness::bin("hashvet");
    request.argv0 = "hashvet";
    request.args = args;
    request.stdin_bytes = in;
    request.cwd = cwd;
    return request;
}

inline harness::Result run_hashvet(const std::vector<std::string> &args, const std::string &in = {},
                                   harness::Stdout out = harness::Stdout::capture,
                                   const std::string &cwd = {}) {
    harness::Run request = hashvet_request(args, in, cwd);
    request.out = out;
    return harness::run(request);
}

// The settings of HASHVET_JOBS under which a run must print the same bytes: unset, one input at
// a time, and two threads.
inline const std::optional<std::string> promised_jobs[] = {std::nullopt, "1", "2"};

inline std::string jobs_label(const std::optional<std::string> &jobs) {
    return jobs ? "HASHVET_JOBS=" + *jobs + " " : "HASHVET_JOBS unset ";
}

// hashvet with `args` in `cwd`, HASHVET_JOBS set to `jobs` when given; `setup` runs in the
// child before the program.
inline harness::Result run_hashvet_with(const std::optional<std::string> &jobs,
                                        const std::vector<std::string> &args,
                                        const std::string &cwd, const std::string &in = {},
                                        std::function<void()> setup = {}) {
    harness::Run request = hashvet_request(args, in, cwd);
    if (jobs) request.env.push_back("HASHVET_JOBS=" + *jobs);
    request.child_setup = std::move(setup);
    return harness::run(request);
}

// The arguments as a failure message shows them.
inline std::string shown_args(const std::vector<std::string> &args) {
    std::string s;
    for (const auto &a : args) s += harness::show(a) + " ";
    return s;
}
