// The REJECT target through pfrule: reply kinds selected by name, alias or leading part in
// table order, the refused echo reply, the refused inversion, the default, the last option
// winning, records of kinds that no row has, and the help with the table of kinds.
#include <gtest/gtest.h>

#include "extensions/pfrule_run.h"

namespace {

using namespace pfrule_test;

// What pfrule prints for a REJECT target of `kind`, listed and saved under `name`.
std::string reject_rule(std::uint32_t kind, const std::string &name, unsigned cache = 0x4000) {
    return rule_output("reject-with " + name + " ", "-j REJECT --reject-with " + name + " ", cache,
                       {"target REJECT " + u32(kind)});
}

Case reject_with(std::string value, std::uint32_t kind, const std::string &name) {
    return {{"-j", "REJECT", "--reject-with", std::move(value)}, reject_rule(kind, name), "", 0};
}

TEST(Reject, Default) {
    expect_cases({
        {{"-j", "REJECT"}, reject_rule(3, "icmp-port-unreachable"), "", 0},
        {{"-n", "-j", "REJECT"}, reject_rule(3, "icmp-port-unreachable"), "", 0},
    });
}

TEST(Reject, NamesAliasesAndLeadingParts) {
    expect_cases({
        reject_with("icmp-net-unreachable", 0, "icmp-net-unreachable"),
        reject_with("net-unreach", 0, "icmp-net-unreachable"),
        reject_with("icmp-host-unreachable", 1, "icmp-host-unreachable"),
        reject_with("host-unreach", 1, "icmp-host-unreachable"),
        reject_with("icmp-proto-unreachable", 2, "icmp-proto-unreachable"),
        reject_with("proto-unreach", 2, "icmp-proto-unreachable"),
        reject_with("icmp-port-unreachable", 3, "icmp-port-unreachable"),
        reject_with("port-unreach", 3, "icmp-port-unreachable"),
        reject_with("icmp-net-prohibited", 5, "icmp-net-prohibited"),
        reject_with("net-prohib", 5, "icmp-net-prohibited"),
        reject_with("icmp-host-prohibited", 6, "icmp-host-prohibited"),
        reject_with("host-prohib", 6, "icmp-host-prohibited"),
        reject_with("tcp-reset", 7, "tcp-reset"),
        // Letter case does not count.
        reject_with("TCP-RESET", 7, "tcp-reset"),
        reject_with("Host-Prohib", 6, "icmp-host-prohibited"),
        // The first row in table order that the value begins wins, name before alias.
        reject_with("tcp", 7, "tcp-reset"),
        reject_with("t", 7, "tcp-reset"),
        reject_with("icmp-host", 1, "icmp-host-unreachable"),
        reject_with("icmp-host-p", 6, "icmp-host-prohibited"),
        reject_with("host", 1, "icmp-host-unreachable"),
        reject_with("host-p", 6, "icmp-host-prohibited"),
        reject_with("icmp", 0, "icmp-net-unreachable"),
        reject_with("net", 0, "icmp-net-unreachable"),
        reject_with("net-p", 5, "icmp-net-prohibited"),
        reject_with("pro", 2, "icmp-proto-unreachable"),
        reject_with("port", 3, "icmp-port-unreachable"),
        reject_with("icmp-net-unreach", 0, "icmp-net-unreachable"),
        {{"-j", "REJECT", "--reject-with=host-unreach"},
         reject_rule(1, "icmp-host-unreachable"),
         "",
         0},
    });
}

TEST(Reject, UnknownTypes) {
    const std::string notice = "--reject-with echo-reply no longer supported\n";
    std::string long_word = "icmp-port-unreachable" + std::string(10000, 'x');
    auto unknown = [](std::string value, std::string err = "") {
        return Case{{"-j", "REJECT", "--reject-with", value},
                    "",
                    err + "pfrule: unknown reject type `" + value + "'\n",
                    2};
    };
    expect_cases({
        // A value longer than a name or alias selects neither.
        unknown("icmp-port-unreachable-x"),
        unknown("tcp-resets"),
        unknown("net-unreachable"),
        unknown(long_word),
        unknown("x"),
        // An empty value (an unset shell variable) is no leading part of a name, and no echo.
        unknown(""),
        {{"-j", "REJECT", "--reject-with="}, "", "pfrule: unknown reject type `'\n", 2},
        unknown("!x"),
        unknown(" tcp"),
        unknown("4"),
        // The value is only ever a format's argument.
        unknown("%s%n%x"),
        // The echo reply is no longer offered, and the refusal says so first.
        unknown("echo-reply", notice),
        unknown("echoreply", notice),
        unknown("ECHO-REPLY", notice),
        unknown("echo", notice),
        unknown("e", notice),
        unknown("echo-r", notice),
        unknown("echor", notice),
        unknown("echo-replyx"),
        unknown("echo-repl y"),
    });
}

TEST(Reject, NoInversion) {
    const std::string host = "`!' cannot stand before --reject-with: the target REJECT cannot be "
                             "inverted";
    expect_cases({
        refused({"-j", "REJECT", "--reject-with", "!", "tcp-reset"},
                "Unexpected `!' after --reject-with"),
        refused({"-j", "REJECT", "--reject-with", "!"}, "Unexpected `!' after --reject-with"),
        refused({"-j", "REJECT", "--reject-with=!"}, "Unexpected `!' after --reject-with"),
        // Before the option word the host refuses it, whatever the value.
        refused({"-j", "REJECT", "!", "--reject-with", "tcp-reset"}, host),
        refused({"-j", "REJECT", "!", "--reject-with", "!"}, host),
        refused({"-j", "REJECT", "!", "--reject-w=port"}, host),
    });
}

TEST(Reject, LastOptionWins) {
    expect_cases({
        {{"-j", "REJECT", "--reject-with", "tcp-reset", "--reject-with", "net-unreach"},
         reject_rule(0, "icmp-net-unreachable"),
         "",
         0},
        {{"-j", "REJECT", "--reject-with", "net-unreach", "--reject-with", "tcp-reset"},
         reject_rule(7, "tcp-reset"),
         "",
         0},
        // An unknown later value still ends the rule.
        {{"-j", "REJECT", "--reject-with", "tcp-reset", "--reject-with", "bogus"},
         "",
         "pfrule: unknown reject type `bogus'\n",
         2},
    });
}

TEST(Reject, RecordsAsTheyStand) {
    // A record made elsewhere has no init, so no cache bit. A kind that no row has is written
    // as its number, in the listing and in the saved form.
    expect_cases({
        {{"--record", "target", "REJECT", u32(7)}, reject_rule(7, "tcp-reset", 0), "", 0},
        {{"--record", "target", "REJECT", u32(0)},
         reject_rule(0, "icmp-net-unreachable", 0),
         "",
         0},
        {{"--record", "target", "REJECT", u32(4)}, reject_rule(4, "4", 0), "", 0},
        {{"--record", "target", "REJECT", u32(8)}, reject_rule(8, "8", 0), "", 0},
        {{"--record", "target", "REJECT", u32(4294967295u)},
         reject_rule(4294967295u, "4294967295", 0),
         "",
         0},
        // Such a saved form is refused when it is read back, never taken for another reply.
        {{"-j", "REJECT", "--reject-with", "4"}, "", "pfrule: unknown reject type `4'\n", 2},
    });
}

TEST(Reject, Help) {
    harness::Result host = pfrule({"-h"});
    ASSERT_EQ(host.status, 0) << host.err;
    expect_cases({{{"-j", "REJECT", "-h"},
                   host.out + "REJECT options:\n"
                              "--reject-with type              drop input packet and send back\n"
                              "                                a reply packet according to type:\n"
                              "Valid reject types:\n"
                              "    icmp-net-unreachable     \tICMP network unreachable\n"
                              "    net-unreach              \talias\n"
                              "    icmp-host-unreachable    \tICMP host unreachable\n"
                              "    host-unreach             \talias\n"
                              "    icmp-proto-unreachable   \tICMP protocol unreachable\n"
                              "    proto-unreach            \talias\n"
                              "    icmp-port-unreachable    \tICMP port unreachable (default)\n"
                              "    port-unreach             \talias\n"
                              "    icmp-net-prohibited      \tICMP network prohibited\n"
                              "    net-prohib               \talias\n"
                              "    icmp-host-prohibited     \tICMP host prohibited\n"
                              "    host-prohib              \talias\n"
                              "    tcp-reset                \tTCP RST packet\n"
                              "    tcp-reset                \talias\n"
                              "\n",
                   "",
                   0}});
}

} // namespace
