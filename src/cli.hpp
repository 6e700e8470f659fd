#pragma once
// The command line: global options, the tcp/dns/all subcommands, environment fallbacks.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace lurk {

enum class ModeKind { Tcp, Dns, All };

struct Mode {
    ModeKind kind = ModeKind::Tcp;
    boost::asio::ip::address bind;
    bool tcp = true;          // dns: DNS over TCP
    bool dns_tcp = true;      // all: DNS over TCP
    bool http_beacon = true;  // all: the beacon on port 80
    std::uint64_t rate_global = 10000;
    std::uint64_t rate_per_ip = 100;
    std::uint64_t dedup_window = 60;
};

struct Args {
    Mode mode;
    std::string log_group;
    std::string log_stream;
    bool json_logs = false;
    std::optional<std::string> node_id;
    std::optional<std::string> ingest_url;
    std::optional<std::string> ingest_token;
    std::optional<std::string> metrics;
};

// The parse's result: Args, or what to print and the exit status (0 for help and version, 2 for
// usage errors).
struct ParseOutcome {
    std::optional<Args> args;
    int exit_code = 0;
    std::string out;  // for standard output
    std::string err;  // for standard error
};

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// argv excludes the program name.
ParseOutcome parse_args(const std::vector<std::string>& argv, const EnvLookup& env);
EnvLookup process_env();

inline constexpr const char* kVersion = "0.1.0";

}  // namespace lurk
