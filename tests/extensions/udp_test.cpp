// The udp match through pfrule: both port options under both names, inversion in both places,
// every range form, service names of the "udp" protocol, repeated options, records with
// inversion bits that mean nothing to udp, and the help.
#include <netdb.h>

#include <gtest/gtest.h>

#include "extensions/pfrule_run.h"

namespace {

using namespace pfrule_test;

struct Ports {
    unsigned min = 0, max = 65535;
};

std::string udp_record(Ports source, Ports destination, unsigned invflags = 0) {
    return "match udp " + u16(source.min) + u16(source.max) + u16(destination.min) +
           u16(destination.max) + u8(invflags) + "000000";
}

// A successful udp rule: its listing after "udp ", its saved form after "-m udp ", the cache
// bits and the record.
std::string udp_rule(std::string_view list, std::string_view save, unsigned cache, Ports source,
                     Ports destination, unsigned invflags = 0) {
    return rule_output("udp " + std::string(list), "-m udp " + std::string(save), cache,
                       {udp_record(source, destination, invflags)});
}

constexpr unsigned src = 0x0200, dst = 0x0400; // cache_source_port, cache_destination_port

std::vector<std::string> words(std::initializer_list<std::string> options, bool numeric = true) {
    std::vector<std::string> out;
    if (numeric) out.push_back("-n");
    out.insert(out.end(), {"-m", "udp"});
    out.insert(out.end(), options);
    return out;
}

std::string bad_port(std::string_view text) {
    return "invalid UDP port/service `" + std::string(text) + "' specified";
}

TEST(UdpMatch, NoOptions) {
    expect_cases({{words({}), udp_rule("", "", 0, {}, {}), "", 0},
                  {words({}, false), udp_rule("", "", 0, {}, {}), "", 0}});
}

TEST(UdpMatch, PortsAndRanges) {
    expect_cases({
        {words({"--dport", "53"}), udp_rule("dpt:53 ", "--dport 53 ", dst, {}, {53, 53}), "", 0},
        {words({"--destination-port", "53"}), udp_rule("dpt:53 ", "--dport 53 ", dst, {}, {53, 53}),
         "", 0},
        {words({"--sport", "80"}), udp_rule("spt:80 ", "--sport 80 ", src, {80, 80}, {}), "", 0},
        {words({"--source-port", "80"}), udp_rule("spt:80 ", "--sport 80 ", src, {80, 80}, {}), "",
         0},
        {words({"--sport", "0"}), udp_rule("spt:0 ", "--sport 0 ", src, {0, 0}, {}), "", 0},
        {words({"--sport", "65535"}),
         udp_rule("spt:65535 ", "--sport 65535 ", src, {65535, 65535}, {}), "", 0},
        {words({"--sport", "0x50"}), udp_rule("spt:80 ", "--sport 80 ", src, {80, 80}, {}), "", 0},
        {words({"--sport", ":99"}), udp_rule("spts:0:99 ", "--sport 0:99 ", src, {0, 99}, {}), "",
         0},
        {words({"--sport", "1024:"}),
         udp_rule("spts:1024:65535 ", "--sport 1024:65535 ", src, {1024, 65535}, {}), "", 0},
        {words({"--sport", "5:5"}), udp_rule("spt:5 ", "--sport 5 ", src, {5, 5}, {}), "", 0},
        {words({"--dport", "10:20"}), udp_rule("dpts:10:20 ", "--dport 10:20 ", dst, {}, {10, 20}),
         "", 0},
        // The full range is neither listed nor saved, yet the option was given.
        {words({"--sport", ":"}), udp_rule("", "", src, {}, {}), "", 0},
        {words({"--sport", "0:65535"}), udp_rule("", "", src, {}, {}), "", 0},
        {words({"--sport", "1024:", "--dport", "!", "53"}),
         udp_rule("spts:1024:65535 dpt:!53 ", "--sport 1024:65535 ! --dport 53 ", src | dst,
                  {1024, 65535}, {53, 53}, 0x02),
         "", 0},
        // Options may come in any order; the listing keeps source before destination.
        {words({"--dport", "2", "--sport", "1"}),
         udp_rule("spt:1 dpt:2 ", "--sport 1 --dport 2 ", src | dst, {1, 1}, {2, 2}), "", 0},
        refused(words({"--sport", "65535:0"}), "invalid portrange (min > max)"),
        refused(words({"--dport", "2:1"}), "invalid portrange (min > max)"),
    });
}

TEST(UdpMatch, BadPorts) {
    std::string long_word(10000, '8');
    expect_cases({
        refused(words({"--sport", "65536"}), bad_port("65536")),
        refused(words({"--sport", "-1"}), bad_port("-1")),
        refused(words({"--sport", ""}), bad_port("")),
        refused(words({"--sport", "1:2:3"}), bad_port("2:3")),
        refused(words({"--sport", "x:80"}), bad_port("x")),
        refused(words({"--sport", "80:y"}), bad_port("y")),
        refused(words({"--dport", "99999999999999999999"}), bad_port("99999999999999999999")),
        refused(words({"--dport", long_word}), bad_port(long_word)),
        refused(words({"--dport", long_word + ":1"}), bad_port(long_word)),
        // The value is read from its own word, so the whole word goes to the port parser.
        refused(words({"--sport=80"}), bad_port("--sport=80")),
    });
}

TEST(UdpMatch, Inversion) {
    expect_cases({
        {words({"!", "--sport", "80"}), udp_rule("spt:!80 ", "! --sport 80 ", src, {80, 80}, {}, 1),
         "", 0},
        {words({"--sport", "!", "80"}), udp_rule("spt:!80 ", "! --sport 80 ", src, {80, 80}, {}, 1),
         "", 0},
        {words({"!", "--dport", "1:2"}),
         udp_rule("dpts:!1:2 ", "! --dport 1:2 ", dst, {}, {1, 2}, 2), "", 0},
        {words({"--sport", "!", "1", "!", "--dport", "2"}),
         udp_rule("spt:!1 dpt:!2 ", "! --sport 1 ! --dport 2 ", src | dst, {1, 1}, {2, 2}, 3), "",
         0},
        // An inverted full range matches no port: it is listed and saved.
        {words({"--sport", "!", ":"}),
         udp_rule("spts:!0:65535 ", "! --sport 0:65535 ", src, {}, {}, 1), "", 0},
        refused(words({"--sport", "!"}), "`!' must be followed by a value"),
        refused(words({"!", "--dport", "!", "53"}), "multiple `!' flags not allowed"),
    });
}

TEST(UdpMatch, ServiceNamesOfUdp) {
    // The facts of the services database that the cases rely on.
    const servent *tftp = getservbyname("tftp", "udp");
    ASSERT_TRUE(tftp && ntohs(tftp->s_port) == 69) << "tftp is udp port 69";
    const servent *ntp = getservbyname("ntp", "udp");
    ASSERT_TRUE(ntp && ntohs(ntp->s_port) == 123) << "ntp is udp port 123";
    const servent *domain = getservbyport(htons(53), "udp");
    ASSERT_TRUE(domain && std::string(domain->s_name) == "domain") << "udp port 53 is domain";
    ASSERT_EQ(getservbyname("ssh", "udp"), nullptr) << "ssh is tcp only";
    ASSERT_EQ(getservbyport(htons(22), "udp"), nullptr) << "udp port 22 has no name";
    ASSERT_NE(getservbyport(htons(22), "tcp"), nullptr) << "tcp port 22 has a name";

    expect_cases({
        // Names become numbers in the record and in the saved form.
        {words({"--sport", "tftp"}), udp_rule("spt:69 ", "--sport 69 ", src, {69, 69}, {}), "", 0},
        {words({"--dport", "tftp:ntp"}, false),
         udp_rule("dpts:tftp:ntp ", "--dport 69:123 ", dst, {}, {69, 123}), "", 0},
        // Without -n the listing names the ports that udp has names for, at either end.
        {words({"--dport", "53"}, false), udp_rule("dpt:domain ", "--dport 53 ", dst, {}, {53, 53}),
         "", 0},
        {words({"--sport", "22:53"}, false),
         udp_rule("spts:22:domain ", "--sport 22:53 ", src, {22, 53}, {}), "", 0},
        {words({"--sport", "!", "ntp"}, false),
         udp_rule("spt:!ntp ", "! --sport 123 ", src, {123, 123}, {}, 1), "", 0},
        // A service that only tcp has is no udp port.
        refused(words({"--dport", "ssh"}), bad_port("ssh")),
        refused(words({"--dport", "ntp:ssh"}), bad_port("ssh")),
    });
}

TEST(UdpMatch, EachOptionOnce) {
    expect_cases({
        refused(words({"--sport", "1", "--sport", "2"}), "Only one `--source-port' allowed"),
        refused(words({"--sport", "1", "--source-port", "2"}), "Only one `--source-port' allowed"),
        refused(words({"--source-port", "1", "--sport", "junk"}),
                "Only one `--source-port' allowed"),
        refused(words({"--dport", "1", "--dport", "2"}), "Only one `--destination-port' allowed"),
        refused(words({"--destination-port", "1", "--dport", "2"}),
                "Only one `--destination-port' allowed"),
        refused(words({"--dport", "1", "--sport", "2", "--dport", "3"}),
                "Only one `--destination-port' allowed"),
    });
}

TEST(UdpMatch, RecordsAsTheyStand) {
    auto record = [](std::string hex, bool numeric = true) {
        std::vector<std::string> args;
        if (numeric) args.push_back("-n");
        args.insert(args.end(), {"--record", "match", "udp", std::move(hex)});
        return args;
    };
    expect_cases({
        // Only the bits 0x01 and 0x02 mean something to udp.
        {record("0000ffff0000ffff04000000"),
         rule_output("udp Unknown invflags: 0x4 ", "-m udp ", 0,
                     {"match udp 0000ffff0000ffff04000000"}),
         "", 0},
        {record("0000ffff0000ffff08000000"),
         rule_output("udp Unknown invflags: 0x8 ", "-m udp ", 0,
                     {"match udp 0000ffff0000ffff08000000"}),
         "", 0},
        {record("5000500035003500ff000000"),
         rule_output("udp spt:!80 dpt:!53 Unknown invflags: 0xFC ",
                     "-m udp ! --sport 80 ! --dport 53 ", 0,
                     {"match udp 5000500035003500ff000000"}),
         "", 0},
        // A record need not come from the options: a reversed range is listed as it stands.
        {record("0a000500ffff0000f1000000"),
         rule_output("udp spts:!10:5 dpts:65535:0 Unknown invflags: 0xF0 ",
                     "-m udp ! --sport 10:5 --dport 65535:0 ", 0,
                     {"match udp 0a000500ffff0000f1000000"}),
         "", 0},
    });
}

TEST(UdpMatch, Help) {
    harness::Result host = pfrule({"-h"});
    ASSERT_EQ(host.status, 0) << host.err;
    expect_cases({{{"-m", "udp", "-h"},
                   host.out + "UDP v1.2.8 options:\n"
                              " --source-port [!] port[:port]\n"
                              " --sport ...\n"
                              "\t\t\t\tmatch source port(s)\n"
                              " --destination-port [!] port[:port]\n"
                              " --dport ...\n"
                              "\t\t\t\tmatch destination port(s)\n",
                   "",
                   0}});
}

} // namespace
