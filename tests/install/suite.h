// What the suite delivers, as the installation and manual-page tests see it: the manual pages,
// and which programs and plug-ins this build tree makes. A deliverable that is not built yet
// is skipped by the tests that run it, visibly.
#pragma once

#include <array>
#include <string>
#include <string_view>

#ifndef MARL_BUILT
#error "MARL_BUILT must list the deliverables built by this tree, separated by commas"
#endif

namespace suite {

// One page per program in section 1, the rule host and its plug-ins in section 8.
constexpr std::array<std::string_view, 6> man_pages = {"hashvet.1",  "unlink.1", "ipcview.1",
                                                       "ipcpurge.1", "pfrule.8", "pfx.8"};

// True when the target `name` (a program, or a plug-in such as "pfx_tcp") is built here.
inline bool built(std::string_view name) {
    std::string_view list = MARL_BUILT;
    while (!list.empty()) {
        size_t comma = list.find(',');
        if (list.substr(0, comma) == name) return true;
        list = comma == list.npos ? std::string_view() : list.substr(comma + 1);
    }
    return false;
}

} // namespace suite
