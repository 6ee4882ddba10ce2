// The tcp match through pfrule: every option with its inversions, port ranges and service
// names, flag lists, the option kind, the refusals with their exact messages, the listing and
// saved forms of records that options cannot make, and the help; each successful case with
// its record bytes and cache flags.
#include <gtest/gtest.h>

#include "extensions/pfrule_run.h"

namespace {

using pfrule_test::Case;
using pfrule_test::expect_cases;
using pfrule_test::u16;
using pfrule_test::u8;

// A tcp_match_info record; the defaults are those of a fresh rule.
struct Rec {
    unsigned smin = 0, smax = 65535, dmin = 0, dmax = 65535;
    unsigned option = 0, mask = 0, compare = 0, inv = 0;
};

std::string hex(const Rec &r) {
    return u16(r.smin) + u16(r.smax) + u16(r.dmin) + u16(r.dmax) + u8(r.option) + u8(r.mask) +
           u8(r.compare) + u8(r.inv);
}

std::vector<std::string> tcp_rule(std::vector<std::string> args) {
    args.insert(args.begin(), {"-m", "tcp"});
    return args;
}

// A rule that succeeds: the tcp match's listing and saved forms (after "tcp " and
// "-m tcp "), the cache flags and the record.
Case ok(std::vector<std::string> args, std::string list, std::string save, unsigned cache,
        const Rec &record) {
    std::string line = "match tcp " + hex(record);
    return {tcp_rule(std::move(args)),
            pfrule_test::rule_output("tcp " + list, "-m tcp " + save, cache, {line}), "", 0};
}

// As `ok`, for numbers instead of names.
Case ok_numeric(std::vector<std::string> args, std::string list, std::string save, unsigned cache,
                const Rec &record) {
    args.insert(args.begin(), "-n");
    return ok(std::move(args), std::move(list), std::move(save), cache, record);
}

Case refused(std::vector<std::string> args, std::string_view message) {
    return pfrule_test::refused(tcp_rule(std::move(args)), message);
}

// The bytes of a record handed over with --record, listed and saved as they stand.
Case record(bool numeric, const Rec &r, std::string list, std::string save) {
    std::vector<std::string> args = {"--record", "match", "tcp", hex(r)};
    if (numeric) args.insert(args.begin(), "-n");
    return {args,
            pfrule_test::rule_output("tcp " + list, "-m tcp " + save, 0, {"match tcp " + hex(r)}),
            "", 0};
}

constexpr unsigned sport = 0x0200, dport = 0x0400, flags = 0x0100, option = 0x2000;

std::string bad_port(std::string_view text) {
    return "invalid TCP port/service `" + std::string(text) + "' specified";
}

TEST(Tcp, Ports) {
    expect_cases({
        ok({}, "", "", 0, {}),
        ok_numeric({"--sport", "80"}, "spt:80 ", "--sport 80 ", sport, {.smin = 80, .smax = 80}),
        ok_numeric({"--source-port", "0"}, "spt:0 ", "--sport 0 ", sport, {.smin = 0, .smax = 0}),
        ok_numeric({"--sport", "0x50"}, "spt:80 ", "--sport 80 ", sport, {.smin = 80, .smax = 80}),
        ok_numeric({"--dport", ":99"}, "dpts:0:99 ", "--dport 0:99 ", dport, {.dmax = 99}),
        ok_numeric({"--destination-port", "1024:"}, "dpts:1024:65535 ", "--dport 1024:65535 ",
                   dport, {.dmin = 1024}),
        ok_numeric({"--dport", "65535"}, "dpt:65535 ", "--dport 65535 ", dport, {.dmin = 65535}),
        ok_numeric({"--sport", "1:65535"}, "spts:1:65535 ", "--sport 1:65535 ", sport, {.smin = 1}),
        ok_numeric({"--sport", "5:5"}, "spt:5 ", "--sport 5 ", sport, {.smin = 5, .smax = 5}),
        // The full range is neither listed nor saved; inverted, it is listed but not saved.
        ok_numeric({"--sport", ":"}, "", "", sport, {}),
        ok_numeric({"--dport", "0:65535"}, "", "", dport, {}),
        // Inverted, the full range matches no port, and the saved form must keep that.
        ok_numeric({"!", "--sport", ":"}, "spts:!0:65535 ", "! --sport 0:65535 ", sport,
                   {.inv = 0x01}),
        // "!" before the option word or in the value's place.
        ok_numeric({"--sport", "!", "80"}, "spt:!80 ", "! --sport 80 ", sport,
                   {.smin = 80, .smax = 80, .inv = 0x01}),
        ok_numeric({"!", "--sport", "80"}, "spt:!80 ", "! --sport 80 ", sport,
                   {.smin = 80, .smax = 80, .inv = 0x01}),
        ok_numeric({"--dport", "!", "10:20"}, "dpts:!10:20 ", "! --dport 10:20 ", dport,
                   {.dmin = 10, .dmax = 20, .inv = 0x02}),
        ok_numeric({"--sport", "1024:", "!", "--dport", "53"}, "spts:1024:65535 dpt:!53 ",
                   "--sport 1024:65535 ! --dport 53 ", sport | dport,
                   {.smin = 1024, .dmin = 53, .dmax = 53, .inv = 0x02}),
    });
}

TEST(Tcp, ServiceNames) {
    expect_cases({
        // Names are read from the services database for "tcp"; saved forms keep numbers.
        ok({"--sport", "ssh"}, "spt:ssh ", "--sport 22 ", sport, {.smin = 22, .smax = 22}),
        ok_numeric({"--sport", "ssh"}, "spt:22 ", "--sport 22 ", sport, {.smin = 22, .smax = 22}),
        ok({"--dport", "www:https"}, "dpts:http:https ", "--dport 80:443 ", dport,
           {.dmin = 80, .dmax = 443}),
        ok({"--dport", "22:23"}, "dpts:ssh:telnet ", "--dport 22:23 ", dport,
           {.dmin = 22, .dmax = 23}),
        ok({"!", "--sport", "1"}, "spt:!tcpmux ", "! --sport 1 ", sport,
           {.smin = 1, .smax = 1, .inv = 0x01}),
        // A port without a service is listed as its number.
        ok({"--dport", "2:3"}, "dpts:2:3 ", "--dport 2:3 ", dport, {.dmin = 2, .dmax = 3}),
        ok({"--sport", "ssh:"}, "spts:ssh:65535 ", "--sport 22:65535 ", sport, {.smin = 22}),
        // ntp is a udp service only.
        refused({"--sport", "ntp"}, bad_port("ntp")),
    });
}

TEST(Tcp, BadPorts) {
    std::string long_word(5000, '9');
    expect_cases({
        refused({"--sport", "65535:0"}, "invalid portrange (min > max)"),
        refused({"--dport", "10:5"}, "invalid portrange (min > max)"),
        // The value is read from its own word, so "--sport=80" itself is the port text.
        refused({"--sport=80"}, bad_port("--sport=80")),
        refused({"--sport", "65536"}, bad_port("65536")),
        refused({"--sport", "-1"}, bad_port("-1")),
        refused({"--sport", "+80"}, bad_port("+80")),
        refused({"--sport", " 80"}, bad_port(" 80")),
        refused({"--sport", ""}, bad_port("")),
        refused({"--sport", "0x"}, bad_port("0x")),
        refused({"--sport", "80:x"}, bad_port("x")),
        refused({"--sport", "y:80"}, bad_port("y")),
        refused({"--sport", "1:2:3"}, bad_port("2:3")),
        refused({"--dport", long_word}, bad_port(long_word)),
        refused({"--sport", "1", "--source-port", "2"}, "Only one `--source-port' allowed"),
        refused({"--source-port", "1", "--sport", "2"}, "Only one `--source-port' allowed"),
        refused({"--destination-port", "1", "--dport", "2"},
                "Only one `--destination-port' allowed"),
        refused({"--dport", "1", "--dport", "1"}, "Only one `--destination-port' allowed"),
        refused({"--sport", "!"}, "`!' must be followed by a value"),
        refused({"--sport", "!", "!", "80"}, bad_port("!")),
        refused({"!", "--sport", "!", "80"}, "multiple `!' flags not allowed"),
        refused({"--sport"}, "option `--sport' requires a value"),
    });
}

TEST(Tcp, Flags) {
    Rec syn = {.mask = 0x16, .compare = 0x02};
    Rec not_syn = {.mask = 0x16, .compare = 0x02, .inv = 0x04};
    expect_cases({
        ok({"--syn"}, "flags:SYN,RST,ACK/SYN ", "--tcp-flags SYN,RST,ACK SYN ", flags, syn),
        ok_numeric({"--syn"}, "flags:0x16/0x02 ", "--tcp-flags SYN,RST,ACK SYN ", flags, syn),
        ok({"!", "--syn"}, "flags:!SYN,RST,ACK/SYN ", "! --tcp-flags SYN,RST,ACK SYN ", flags,
           not_syn),
        ok({"--tcp-flags", "SYN,RST,ACK", "SYN"}, "flags:SYN,RST,ACK/SYN ",
           "--tcp-flags SYN,RST,ACK SYN ", flags, syn),
        ok({"--tcp-flags", "ALL", "NONE"}, "flags:FIN,SYN,RST,PSH,ACK,URG/NONE ",
           "--tcp-flags FIN,SYN,RST,PSH,ACK,URG NONE ", flags, {.mask = 0x3F}),
        ok({"--tcp-flags", "syn,ack", "SYN"}, "flags:SYN,ACK/SYN ", "--tcp-flags SYN,ACK SYN ",
           flags, {.mask = 0x12, .compare = 0x02}),
        ok({"--tcp-flags", ",,Fin,,aCk,", "none,PSH"}, "flags:FIN,ACK/PSH ",
           "--tcp-flags FIN,ACK PSH ", flags, {.mask = 0x11, .compare = 0x08}),
        ok({"--tcp-flags", "URG,ALL", "ALL,NONE"},
           "flags:FIN,SYN,RST,PSH,ACK,URG/FIN,SYN,RST,PSH,ACK,URG ",
           "--tcp-flags FIN,SYN,RST,PSH,ACK,URG FIN,SYN,RST,PSH,ACK,URG ", flags,
           {.mask = 0x3F, .compare = 0x3F}),
        ok_numeric({"--tcp-flags", "URG,FIN", "PSH"}, "flags:0x21/0x08 ",
                   "--tcp-flags FIN,URG PSH ", flags, {.mask = 0x21, .compare = 0x08}),
        // An empty mask with a comparison fails every packet: it is listed and saved.
        ok({"--tcp-flags", "NONE", "ALL"}, "flags:NONE/FIN,SYN,RST,PSH,ACK,URG ",
           "--tcp-flags NONE FIN,SYN,RST,PSH,ACK,URG ", flags, {.compare = 0x3F}),
        ok_numeric({"--tcp-flags", "", "SYN"}, "flags:0x00/0x02 ", "--tcp-flags NONE SYN ", flags,
                   {.compare = 0x02}),
        // No mask and no comparison pass every packet: nothing to list or save, though the
        // record and cache say so.
        ok({"--tcp-flags", ",", ""}, "", "", flags, {}),
        // Inverted with an empty mask, the test is still shown.
        ok({"!", "--tcp-flags", "NONE", "NONE"}, "flags:!NONE/NONE ", "! --tcp-flags NONE NONE ",
           flags, {.inv = 0x04}),
        ok({"--tcp-flags", "!", "SYN,ACK", "SYN"}, "flags:!SYN,ACK/SYN ",
           "! --tcp-flags SYN,ACK SYN ", flags, {.mask = 0x12, .compare = 0x02, .inv = 0x04}),
        // The comparison word is stepped over: what follows it is an option again.
        ok_numeric({"--tcp-flags", "FIN", "FIN", "--dport", "7"}, "dpt:7 flags:0x01/0x01 ",
                   "--dport 7 --tcp-flags FIN FIN ", flags | dport,
                   {.dmin = 7, .dmax = 7, .mask = 0x01, .compare = 0x01}),
    });
}

TEST(Tcp, BadFlags) {
    std::string long_piece(5000, 'X');
    const char two[] = "--tcp-flags requires two args.";
    const char once[] = "Only one of `--syn' or `--tcp-flags'  allowed";
    expect_cases({
        refused({"--tcp-flags", "SYN"}, two),
        refused({"--tcp-flags", "SYN,ACK", "!", "SYN"}, two),
        refused({"--tcp-flags", "SYN", "-n"}, two),
        refused({"--tcp-flags", "SYN", "--syn"}, two),
        refused({"--tcp-flags", "!", "SYN"}, two),
        refused({"--tcp-flags"}, "option `--tcp-flags' requires a value"),
        refused({"--tcp-flags", "SYN,FOO", "SYN"}, "Unknown TCP flag `FOO'"),
        refused({"--tcp-flags", "SYN", "SYNACK"}, "Unknown TCP flag `SYNACK'"),
        refused({"--tcp-flags", "SY", "SYN"}, "Unknown TCP flag `SY'"),
        refused({"--tcp-flags", "ECE", "SYN"}, "Unknown TCP flag `ECE'"),
        refused({"--tcp-flags", "FIN," + long_piece + ",ACK", "SYN"},
                "Unknown TCP flag `" + long_piece + "'"),
        refused({"--syn", "--tcp-flags", "ALL", "ALL"}, once),
        refused({"--tcp-flags", "ALL", "ALL", "--syn"}, once),
        refused({"--syn", "--syn"}, once),
        refused({"--tcp-flags", "ALL", "ALL", "--tcp-flags", "SYN", "SYN"}, once),
        refused({"--syn=1"}, "option `--syn' takes no value"),
    });
}

TEST(Tcp, Option) {
    expect_cases({
        ok({"--tcp-option", "1"}, "option=1 ", "--tcp-option 1 ", option, {.option = 1}),
        ok({"--tcp-option", "255"}, "option=255 ", "--tcp-option 255 ", option, {.option = 255}),
        ok({"--tcp-option", "0X1f"}, "option=31 ", "--tcp-option 31 ", option, {.option = 31}),
        ok({"--tcp-option", "0xff"}, "option=255 ", "--tcp-option 255 ", option, {.option = 255}),
        ok({"--tcp-option", "!", "8"}, "option=!8 ", "! --tcp-option 8 ", option,
           {.option = 8, .inv = 0x08}),
        ok({"!", "--tcp-option", "8"}, "option=!8 ", "! --tcp-option 8 ", option,
           {.option = 8, .inv = 0x08}),
    });
    for (const char *text : {"0", "256", "0x100", "", "x", "-1", "+1", " 1", "1 ", "0x", "1e",
                             "99999999999999999999999", "0x00000000000000000001g"})
        expect_cases(
            {refused({"--tcp-option", text}, "Bad TCP option `" + std::string(text) + "'")});
    expect_cases({
        refused({"--tcp-option", "1", "--tcp-option", "2"}, "Only one `--tcp-option' allowed"),
        refused({"--tcp-option", "!"}, "`!' must be followed by a value"),
    });
}

TEST(Tcp, EveryTestAtOnce) {
    expect_cases({
        ok_numeric({"--sport", "!", "1024:", "--dport", "80", "--tcp-option", "2", "!", "--syn"},
                   "spts:!1024:65535 dpt:80 option=2 flags:!0x16/0x02 ",
                   "! --sport 1024:65535 --dport 80 --tcp-option 2 ! --tcp-flags SYN,RST,ACK SYN ",
                   sport | dport | flags | option,
                   {.smin = 1024,
                    .dmin = 80,
                    .dmax = 80,
                    .option = 2,
                    .mask = 0x16,
                    .compare = 0x02,
                    .inv = 0x05}),
    });
}

// Records that the options cannot make. The flag bits 0x40 and 0x80, which no name of the
// flag vocabulary covers, are named ECE and CWR in the names form.
TEST(Tcp, RecordsAsTheyStand) {
    expect_cases({
        record(true, {.smin = 80, .smax = 80, .inv = 0x11}, "spt:!80 Unknown invflags: 0x10 ",
               "! --sport 80 "),
        record(true, {.inv = 0xF0}, "Unknown invflags: 0xF0 ", ""),
        record(false, {.mask = 0xFF, .compare = 0x02}, "flags:FIN,SYN,RST,PSH,ACK,URG,ECE,CWR/SYN ",
               "--tcp-flags  SYN "),
        record(true, {.mask = 0xFF, .compare = 0x02}, "flags:0xFF/0x02 ", "--tcp-flags  SYN "),
        record(false, {.mask = 0xC0, .compare = 0x48}, "flags:ECE,CWR/PSH,ECE ",
               "--tcp-flags ECE,CWR PSH,ECE "),
        record(false, {.mask = 0x80, .compare = 0xFF, .inv = 0x04},
               "flags:!CWR/FIN,SYN,RST,PSH,ACK,URG,ECE,CWR ",
               "! --tcp-flags CWR FIN,SYN,RST,PSH,ACK,URG,ECE,CWR "),
        // Inversion bits without their test still show the test.
        record(true, {.inv = 0x08}, "option=!0 ", "! --tcp-option 0 "),
        record(true, {.inv = 0x04}, "flags:!0x00/0x00 ", "! --tcp-flags NONE NONE "),
        // A reversed range stays as it is.
        record(true, {.smin = 9, .smax = 3}, "spts:9:3 ", "--sport 9:3 "),
    });
}

TEST(Tcp, Help) {
    const char tcp_help[] = "TCP v1.2.8 options:\n"
                            " --tcp-flags [!] mask comp\tmatch when TCP flags & mask == comp\n"
                            "\t\t\t\t(Flags: SYN ACK FIN RST URG PSH ALL NONE)\n"
                            "[!] --syn\t\t\tmatch when only SYN flag set\n"
                            "\t\t\t\t(equivalent to --tcp-flags SYN,RST,ACK SYN)\n"
                            " --source-port [!] port[:port]\n"
                            " --sport ...\n"
                            "\t\t\t\tmatch source port(s)\n"
                            " --destination-port [!] port[:port]\n"
                            " --dport ...\n"
                            "\t\t\t\tmatch destination port(s)\n"
                            " --tcp-option [!] number       match if TCP option set\n"
                            "\n";
    harness::Result host = pfrule_test::pfrule({"-h"});
    ASSERT_EQ(host.status, 0);
    expect_cases({{{"-m", "tcp", "--sport", "80", "-h"}, host.out + tcp_help, "", 0}});
}

} // namespace
