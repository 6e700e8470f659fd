/*
 * Tests parse_args against a table of cases, each holding an argv, a fake environment map and an
 * expected exit code. run() passes the environment through a lookup lambda, so no real process
 * variable is read. Parses either hands the parsed Args to the case's own check, or compares the
 * exit code and checks which output stream got text. Two further tests search the help, error and
 * version texts for fixed phrases, including the case where an empty argv meets a set global
 * variable.
 */
#include <gtest/gtest.h>

#include <map>

#include "cli.hpp"

namespace lurk {
namespace {

// One row of the table; the test name shown by gtest comes from name, through PrintTo and the
// instantiation's name generator.
struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    int exit_code;  // -1: parses
    // Defaults to empty, so failing rows and rows that only need to parse can leave it out; Parses
    // calls it only when it is set.
    std::function<void(const Args&)> check = {};
};

// Lets gtest print a parameter by its name instead of dumping the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The lookup returns nullopt only for keys missing from the map, so an empty value is a set
// variable. For example, LOG_GROUP="" yields log_group "" rather than the default
// "/lurkmere/detections".
ParseOutcome run(const Case& c) {
    // The lambda captures c by reference, which holds because parse_args returns before run does.
    return parse_args(c.argv, [&](const std::string& k) -> std::optional<std::string> {
        auto it = c.env.find(k);
        if (it == c.env.end()) return std::nullopt;
        return it->second;
    });
}

class CliTest : public ::testing::TestWithParam<Case> {};

TEST_P(CliTest, Parses) {
    const Case& c = GetParam();
    ParseOutcome r = run(c);
    if (c.exit_code < 0) {
        // Streams the parser's error text, so a row that should parse but does not shows why.
        ASSERT_TRUE(r.args) << r.err;
        if (c.check) c.check(*r.args);
    } else {
        EXPECT_FALSE(r.args);
        EXPECT_EQ(r.exit_code, c.exit_code);
        // Exit code 2 is the usage-error path, which writes to err alone. The other expected code
        // in the table, 0 for help and version, writes to out alone.
        if (c.exit_code == 2) {
            EXPECT_FALSE(r.err.empty());
            EXPECT_TRUE(r.out.empty());
        } else {
            EXPECT_FALSE(r.out.empty());
            EXPECT_TRUE(r.err.empty());
        }
    }
}

// Builds expected addresses with asio, so bind is compared as an address value rather than as
// text. This is why "::1" and the parsed result match whatever spelling is used.
const auto ip = [](const char* s) { return boost::asio::ip::make_address(s); };

INSTANTIATE_TEST_SUITE_P(
    Table, CliTest,
    ::testing::Values(
        Case{"tcp_defaults", {"tcp"}, {}, -1,
             [](const Args& a) {
                 EXPECT_EQ(a.mode.kind, ModeKind::Tcp);
                 EXPECT_EQ(a.mode.bind, ip("0.0.0.0"));
                 EXPECT_EQ(a.log_group, "/lurkmere/detections");
                 EXPECT_EQ(a.log_stream, "sink");
                 EXPECT_FALSE(a.json_logs);
                 // With no flag and no variable, every optional global stays unset, and metrics
                 // stays unset too.
                 EXPECT_FALSE(a.node_id || a.ingest_url || a.ingest_token || a.metrics);
             }},
        Case{"dns_defaults", {"dns"}, {}, -1,
             [](const Args& a) {
                 EXPECT_EQ(a.mode.kind, ModeKind::Dns);
                 // In dns mode TCP is on by default. Only DNS_TCP=false turns it off, because
                 // "FALSE", "0" and "" are refused with code 2.
                 EXPECT_TRUE(a.mode.tcp);
                 EXPECT_EQ(a.mode.rate_global, 10000u);
                 EXPECT_EQ(a.mode.rate_per_ip, 100u);
                 EXPECT_EQ(a.mode.dedup_window, 60u);
             }},
        Case{"dns_tcp_env_false", {"dns"}, {{"DNS_TCP", "false"}}, -1, [](const Args& a) { EXPECT_FALSE(a.mode.tcp); }},
        Case{"dns_tcp_env_upper", {"dns"}, {{"DNS_TCP", "FALSE"}}, 2},
        Case{"dns_tcp_env_zero", {"dns"}, {{"DNS_TCP", "0"}}, 2},
        Case{"dns_tcp_env_empty", {"dns"}, {{"DNS_TCP", ""}}, 2},
        Case{"dns_tcp_flag_stays_on", {"dns", "--tcp"}, {}, -1, [](const Args& a) { EXPECT_TRUE(a.mode.tcp); }},
        Case{"switch_with_value", {"dns", "--tcp=false"}, {}, 2},
        Case{"all_beacon_off", {"all"}, {{"HTTP_BEACON", "false"}}, -1,
             [](const Args& a) {
                 EXPECT_FALSE(a.mode.http_beacon);
                 // In all mode the DNS TCP switch is the separate field dns_tcp, and turning
                 // HTTP_BEACON off leaves it on.
                 EXPECT_TRUE(a.mode.dns_tcp);
             }},
        Case{"all_dns_tcp_env", {"all"}, {{"DNS_TCP", "false"}}, -1, [](const Args& a) { EXPECT_FALSE(a.mode.dns_tcp); }},
        Case{"global_before", {"--node-id", "n1", "dns"}, {}, -1, [](const Args& a) { EXPECT_EQ(a.node_id, "n1"); }},
        Case{"global_after", {"dns", "--node-id", "n1"}, {}, -1, [](const Args& a) { EXPECT_EQ(a.node_id, "n1"); }},
        Case{"global_equals", {"dns", "--node-id=n=1"}, {}, -1, [](const Args& a) { EXPECT_EQ(a.node_id, "n=1"); }},
        Case{"cli_wins_over_env", {"tcp", "--node-id", "cli"}, {{"NODE_ID", "env"}}, -1,
             [](const Args& a) { EXPECT_EQ(a.node_id, "cli"); }},
        Case{"empty_env_log_group", {"tcp"}, {{"LOG_GROUP", ""}}, -1, [](const Args& a) { EXPECT_EQ(a.log_group, ""); }},
        Case{"empty_env_ingest_url", {"tcp"}, {{"INGEST_URL", ""}}, -1,
             [](const Args& a) { EXPECT_EQ(a.ingest_url, std::optional<std::string>("")); }},
        Case{"metrics_any_text", {"tcp", "--metrics", "CloudWatch "}, {}, -1,
             [](const Args& a) { EXPECT_EQ(a.metrics, "CloudWatch "); }},
        Case{"metrics_env", {"tcp"}, {{"METRICS_BACKEND", ""}}, -1, [](const Args& a) { EXPECT_EQ(a.metrics, ""); }},
        Case{"json_logs_env", {"tcp"}, {{"JSON_LOGS", "true"}}, -1, [](const Args& a) { EXPECT_TRUE(a.json_logs); }},
        Case{"json_logs_env_bad", {"tcp"}, {{"JSON_LOGS", "yes"}}, 2},
        Case{"rate_zero", {"dns", "--rate-global", "0"}, {}, -1, [](const Args& a) { EXPECT_EQ(a.mode.rate_global, 0u); }},
        Case{"rate_plus", {"dns", "--rate-global", "+5"}, {}, -1, [](const Args& a) { EXPECT_EQ(a.mode.rate_global, 5u); }},
        Case{"rate_max", {"dns", "--rate-per-ip", "18446744073709551615"}, {}, -1,
             [](const Args& a) { EXPECT_EQ(a.mode.rate_per_ip, UINT64_MAX); }},
        Case{"rate_overflow", {"dns", "--rate-global", "18446744073709551616"}, {}, 2},
        Case{"rate_negative", {"dns", "--rate-global=-5"}, {}, 2},
        Case{"rate_exponent", {"dns", "--rate-global", "1e3"}, {}, 2},
        Case{"rate_empty", {"dns", "--rate-global="}, {}, 2},
        Case{"rate_plus_only", {"dns", "--dedup-window", "+"}, {}, 2},
        Case{"rate_env_letters_ignored_by_tcp", {"tcp"}, {{"RATE_GLOBAL", "lots"}}, -1},
        Case{"rate_env_letters_refused_by_dns", {"dns"}, {{"RATE_GLOBAL", "lots"}}, 2},
        Case{"rate_option_on_tcp", {"tcp", "--rate-global", "5"}, {}, 2},
        Case{"bind_v6", {"tcp", "--bind", "::1"}, {}, -1, [](const Args& a) { EXPECT_EQ(a.mode.bind, ip("::1")); }},
        Case{"bind_short", {"dns", "-b", "127.0.0.1"}, {}, -1,
             [](const Args& a) { EXPECT_EQ(a.mode.bind, ip("127.0.0.1")); }},
        Case{"bind_short_attached", {"dns", "-b127.0.0.1"}, {}, -1,
             [](const Args& a) { EXPECT_EQ(a.mode.bind, ip("127.0.0.1")); }},
        Case{"bind_env", {"all"}, {{"BIND_ADDR", "::"}}, -1, [](const Args& a) { EXPECT_EQ(a.mode.bind, ip("::")); }},
        Case{"bind_hostname", {"tcp", "--bind", "localhost"}, {}, 2},
        Case{"bind_with_port", {"tcp", "--bind", "0.0.0.0:53"}, {}, 2},
        Case{"bind_empty", {"tcp", "--bind="}, {}, 2},
        Case{"bind_scope", {"tcp", "--bind", "fe80::1%lo"}, {}, 2},
        Case{"bind_before_subcommand", {"--bind", "::1", "tcp"}, {}, 2},
        Case{"missing_value", {"tcp", "--node-id"}, {}, 2},
        Case{"given_twice", {"--node-id", "a", "tcp", "--node-id", "b"}, {}, 2},
        Case{"switch_twice", {"--json-logs", "tcp", "--json-logs"}, {}, 2},
        Case{"unknown_option", {"tcp", "--frobnicate"}, {}, 2},
        Case{"unknown_subcommand", {"udp"}, {}, 2},
        Case{"stray_argument", {"tcp", "extra"}, {}, 2},
        Case{"no_subcommand", {"--json-logs"}, {}, 2},
        Case{"no_arguments", {}, {}, 2},
        Case{"dns_tcp_in_dns", {"dns", "--dns-tcp"}, {}, 2},
        Case{"help", {"--help"}, {}, 0},
        Case{"sub_help", {"dns", "-h"}, {}, 0},
        Case{"help_subcommand", {"help", "all"}, {}, 0},
        Case{"version", {"-V"}, {}, 0},
        Case{"invalid_utf8", {"tcp", "--node-id", "\xff"}, {}, 2},
        Case{"invalid_utf8_env", {"tcp"}, {{"NODE_ID", "\xc3"}}, 2}),
    [](const auto& info) { return info.param.name; });

// An empty argv alone prints the help, with its "Commands:" list, on err. Once any global variable
// such as NODE_ID is set, the same empty argv instead reports a missing subcommand, still with
// code 2.
TEST(Cli, NoArgumentsPrintsHelpUnlessAGlobalVariableIsSet) {
    auto bare = parse_args({}, [](const std::string&) { return std::nullopt; });
    EXPECT_NE(bare.err.find("Commands:"), std::string::npos);
    auto with_env = parse_args({}, [](const std::string& k) -> std::optional<std::string> {
        if (k == "NODE_ID") return "x";
        return std::nullopt;
    });
    EXPECT_NE(with_env.err.find("requires a subcommand"), std::string::npos);
    EXPECT_EQ(with_env.exit_code, 2);
}

TEST(Cli, VersionAndHelpTexts) {
    auto none = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    // The version line must match exactly, trailing newline included.
    EXPECT_EQ(parse_args({"--version"}, none).out, "lurkmere-sink 0.1.0\n");
    auto help = parse_args({"--help"}, none).out;
    for (const char* needle : {"High-performance lurkmere detection server", "[env: METRICS_BACKEND=]",
                               "--metrics <METRICS>", "self-host \u2014 no AWS dependency at all",
                               "/ingest/detection", "Run both TCP and DNS modes together"})
        EXPECT_NE(help.find(needle), std::string::npos) << needle;
    // The help subcommand with a mode name prints that mode's own help, which lists -b/--bind and
    // its BIND_ADDR variable.
    auto dns = parse_args({"help", "dns"}, none).out;
    EXPECT_NE(dns.find("-b, --bind <BIND>"), std::string::npos);
    EXPECT_NE(dns.find("[env: BIND_ADDR=]"), std::string::npos);
}

}  // namespace
}  // namespace lurk
