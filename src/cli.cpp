// The parser is written out here rather than delegated to a general library: every option takes
// its environment variable even when that holds the empty text, switches accept only "true" and
// "false" from the environment and no value on the command line, and every usage error ends with
// status 2. Those rules are the command's contract with deployments.
#include "cli.hpp"

#include <array>
#include <cstdlib>
#include <string_view>

#include "codec/decimal.hpp"
#include "codec/utf8.hpp"

extern char** environ;

namespace lurk {

namespace {

// Says how a value is checked and stored. Text is kept as is, and a Switch is a bare flag on the
// command line but "true" or "false" from the environment. Ip must parse as an address, and U64 as
// an unsigned decimal.
enum class Kind { Text, Switch, Ip, U64 };
// Global options are accepted with every subcommand as well as before one; Tcp, Dns and All name
// the subcommand an option belongs to.
enum class Scope { Global, Tcp, Dns, All };

// One row of the option table. id is the key the resolution loop in parse_args dispatches on and
// the key find_given uses to spot a repeat.
struct OptionDef {
    std::string_view id;
    std::string_view flag;  // long flag without "--"
    char short_flag;        // 0 when none
    Kind kind;
    std::string_view value_name;
    std::string_view env;
    // Used when neither the command line nor the environment gives a value; without one, the
    // matching Args field keeps its own initial value.
    std::optional<std::string_view> default_value;
    std::string_view help;
    // The row belongs to each scope listed; the same scope written twice means that scope alone.
    std::array<Scope, 2> scopes;  // where the option exists
};

constexpr std::string_view kIngestHelp =
    "Self-host control server ingest URL. When set, detections are POSTed here (e.g. "
    "https://control.example.com/ingest/detection) instead of shipped to CloudWatch Logs";
// Help text only: the parser applies no default for metrics, so Args::metrics stays unset when
// neither the flag nor METRICS_BACKEND gives it.
constexpr std::string_view kMetricsHelp =
    "Metrics backend: \"cloudwatch\" (the hosted SaaS) or \"none\" (self-host \u2014 no AWS dependency at all). "
    "Defaults to \"none\" when --ingest-url is set, otherwise \"cloudwatch\"";
constexpr std::string_view kTokenHelp =
    "Shared secret sent as X-Ingest-Token with each ingest POST (paired with the control server's INGEST_TOKEN)";

// Row order is the order options appear in help and the order parse_args resolves them. An
// environment error is therefore reported for the first failing row. A flag may appear in several
// rows when their scopes differ.
constexpr std::array<OptionDef, 17> kOptions{{
    {"log_group", "log-group", 0, Kind::Text, "LOG_GROUP", "LOG_GROUP", "/lurkmere/detections",
     "CloudWatch log group name", {Scope::Global, Scope::Global}},
    {"log_stream", "log-stream", 0, Kind::Text, "LOG_STREAM", "LOG_STREAM", "sink", "CloudWatch log stream name",
     {Scope::Global, Scope::Global}},
    {"json_logs", "json-logs", 0, Kind::Switch, "", "JSON_LOGS", "false", "Enable JSON logging",
     {Scope::Global, Scope::Global}},
    {"node_id", "node-id", 0, Kind::Text, "NODE_ID", "NODE_ID", std::nullopt, "Node ID for distributed deployments",
     {Scope::Global, Scope::Global}},
    {"ingest_url", "ingest-url", 0, Kind::Text, "INGEST_URL", "INGEST_URL", std::nullopt, kIngestHelp,
     {Scope::Global, Scope::Global}},
    {"ingest_token", "ingest-token", 0, Kind::Text, "INGEST_TOKEN", "INGEST_TOKEN", std::nullopt, kTokenHelp,
     {Scope::Global, Scope::Global}},
    {"metrics", "metrics", 0, Kind::Text, "METRICS", "METRICS_BACKEND", std::nullopt, kMetricsHelp,
     {Scope::Global, Scope::Global}},
    {"bind", "bind", 'b', Kind::Ip, "BIND", "BIND_ADDR", "0.0.0.0", "IP address to bind to", {Scope::Tcp, Scope::Tcp}},
    {"bind", "bind", 'b', Kind::Ip, "BIND", "BIND_ADDR", "0.0.0.0", "IP address to bind to", {Scope::Dns, Scope::All}},
    {"tcp", "tcp", 0, Kind::Switch, "", "DNS_TCP", "true", "Enable TCP listener (in addition to UDP)",
     {Scope::Dns, Scope::Dns}},
    {"dns_tcp", "dns-tcp", 0, Kind::Switch, "", "DNS_TCP", "true", "Enable TCP listener for DNS (in addition to UDP)",
     {Scope::All, Scope::All}},
    {"http_beacon", "http-beacon", 0, Kind::Switch, "", "HTTP_BEACON", "true", "Enable HTTP beacon server on port 80",
     {Scope::All, Scope::All}},
    {"rate_global", "rate-global", 0, Kind::U64, "RATE_GLOBAL", "RATE_GLOBAL", "10000", "Global events per second limit",
     {Scope::Dns, Scope::Dns}},
    {"rate_per_ip", "rate-per-ip", 0, Kind::U64, "RATE_PER_IP", "RATE_PER_IP", "100", "Per-IP events per second limit",
     {Scope::Dns, Scope::Dns}},
    {"dedup_window", "dedup-window", 0, Kind::U64, "DEDUP_WINDOW", "DEDUP_WINDOW", "60",
     "Deduplication window in seconds", {Scope::Dns, Scope::Dns}},
    {"rate_global", "rate-global", 0, Kind::U64, "RATE_GLOBAL", "RATE_GLOBAL", "10000",
     "Global events per second limit for DNS", {Scope::All, Scope::All}},
    {"rate_per_ip", "rate-per-ip", 0, Kind::U64, "RATE_PER_IP", "RATE_PER_IP", "100",
     "Per-IP events per second limit for DNS", {Scope::All, Scope::All}},
}};

// dedup_window of `all` has its own help text; kept apart so the table above stays aligned.
constexpr OptionDef kAllDedup{"dedup_window", "dedup-window", 0, Kind::U64, "DEDUP_WINDOW", "DEDUP_WINDOW", "60",
                              "Deduplication window in seconds for DNS", {Scope::All, Scope::All}};

// A subcommand's name as typed, the scope whose options it accepts, and its one-line description
// for help.
struct SubcommandDef {
    std::string_view name;
    Scope scope;
    std::string_view about;
};
// Order here sets the order of the Commands list in top-level help; names are matched exactly.
constexpr std::array<SubcommandDef, 3> kSubcommands{{
    {"tcp", Scope::Tcp, "TCP mode - detect auth attempts on database protocols (listens on all plugin ports)"},
    {"dns", Scope::Dns, "DNS mode - detect DNS queries to tripwire domains (UDP/TCP port 53)"},
    {"all", Scope::All, "Run both TCP and DNS modes together"},
}};

// Collects the rows of one scope in table order and adds kAllDedup last for All; Global rows are
// not merged in, so callers add them themselves.
std::vector<const OptionDef*> options_in(Scope scope) {
    std::vector<const OptionDef*> out;
    for (const auto& o : kOptions)
        if (o.scopes[0] == scope || o.scopes[1] == scope) out.push_back(&o);
    if (scope == Scope::All) out.push_back(&kAllDedup);
    return out;
}

// Example: bind gives "--bind <BIND>", while a switch such as json_logs gives just "--json-logs"
// because it takes no value.
std::string flag_display(const OptionDef& o) {
    std::string s = "--" + std::string(o.flag);
    if (o.kind != Kind::Switch) s += " <" + std::string(o.value_name) + ">";
    return s;
}

// The last return is reached only for a scope no subcommand has, such as Global.
std::string usage_line(std::optional<Scope> sub) {
    if (!sub) return "Usage: lurkmere-sink [OPTIONS] <COMMAND>";
    for (const auto& s : kSubcommands)
        if (s.scope == *sub) return "Usage: lurkmere-sink " + std::string(s.name) + " [OPTIONS]";
    return "Usage: lurkmere-sink help [COMMAND]";
}

// Flags fill a 30-column left part before the help text. "  -b, --bind <BIND>" is 19 characters
// and gets 11 spaces. "      --ingest-token <INGEST_TOKEN>" is 35, so its help moves to the next
// line, indented by 30.
void append_option_help(std::string& out, const OptionDef& o) {
    std::string left = "  ";
    // Options without a short flag get four spaces so their long flags line up with those that
    // have one.
    left += o.short_flag ? std::string("-") + o.short_flag + ", " : std::string("    ");
    left += flag_display(o);
    out += left;
    out += left.size() < 30 ? std::string(30 - left.size(), ' ') : std::string("\n") + std::string(30, ' ');
    out += o.help;
    out += " [env: " + std::string(o.env) + "=]";
    // Switch defaults are not shown, since a switch on the command line only ever turns on.
    if (o.default_value && o.kind != Kind::Switch) out += " [default: " + std::string(*o.default_value) + "]";
    out += "\n";
}

// Top-level help lists the subcommands, the global options and version. A subcommand's help lists
// its own options first, then the global ones, with no version line because --version is accepted
// only before a subcommand.
std::string help_text(std::optional<Scope> sub) {
    std::string out;
    if (!sub) {
        out += "High-performance lurkmere detection server\n\n";
        out += usage_line(sub) + "\n\nCommands:\n";
        for (const auto& s : kSubcommands) {
            std::string left = "  " + std::string(s.name);
            // Pads each name to eight columns, which assumes no subcommand name is longer than six
            // characters.
            out += left + std::string(8 - left.size(), ' ') + std::string(s.about) + "\n";
        }
        out += "  help  Print this message or the help of the given subcommand(s)\n\nOptions:\n";
        for (const auto* o : options_in(Scope::Global)) append_option_help(out, *o);
        out += "  -h, --help                  Print help\n";
        out += "  -V, --version               Print version\n";
        return out;
    }
    for (const auto& s : kSubcommands)
        if (s.scope == *sub) out += std::string(s.about) + "\n\n";
    out += usage_line(sub) + "\n\nOptions:\n";
    for (const auto* o : options_in(*sub)) append_option_help(out, *o);
    for (const auto* o : options_in(Scope::Global)) append_option_help(out, *o);
    out += "  -h, --help                  Print help\n";
    return out;
}

// Every usage error goes to standard error with status 2, followed by the current subcommand's
// usage line and a hint. extra, when given, adds a line such as the allowed values.
ParseOutcome usage_error(const std::string& message, std::optional<Scope> sub, std::string_view extra = {}) {
    ParseOutcome r;
    r.exit_code = 2;
    r.err = "error: " + message + "\n";
    if (!extra.empty()) r.err += std::string(extra) + "\n";
    r.err += "\n" + usage_line(sub) + "\n\nFor more information, try '--help'.\n";
    return r;
}

// Returns nothing on success and the message to show otherwise. "" gives the empty-string message,
// "12a" the invalid-digit one, and 18446744073709551616, one past the largest 64-bit value, the
// too-large one.
std::optional<std::string> check_u64(std::string_view v, std::uint64_t& out) {
    const auto n = codec::parse_decimal<std::uint64_t>(v);
    if (n) {
        out = *n;
        return std::nullopt;
    }
    switch (n.error()) {
        case codec::DecimalError::Empty: return std::string("cannot parse integer from empty string");
        case codec::DecimalError::InvalidDigit: return std::string("invalid digit found in string");
        case codec::DecimalError::TooLarge: break;
    }
    return std::string("number too large to fit in target type");
}

std::optional<std::string> check_ip(std::string_view v, boost::asio::ip::address& out) {
    // Zone indices and anything but a bare address are refused, as an IP address option should.
    if (v.empty() || v.find('%') != std::string_view::npos) return std::string("invalid IP address syntax");
    // Same convention as check_u64: nothing on success, a message on failure, and out is written
    // only after a successful parse.
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(std::string(v), ec);
    if (ec) return std::string("invalid IP address syntax");
    out = a;
    return std::nullopt;
}

// What the command line gave for one option: value holds the attached or following text, or "true"
// for a switch.
struct Parsed {
    std::optional<std::string> value;  // set when given on the command line
    bool present = false;
};

}  // namespace

// Works in two passes. First it walks argv, collecting options and the subcommand, and returns
// early for help, version or any usage error. Then it resolves every Global row and every row of
// the chosen scope, and checks each value by its Kind.
ParseOutcome parse_args(const std::vector<std::string>& argv, const EnvLookup& env) {
    // Every argument is checked for UTF-8 first, so even --help fails with status 2 when any
    // argument is invalid.
    for (const auto& a : argv)
        if (!codec::is_valid_utf8(a)) return usage_error("invalid UTF-8 was detected in one or more arguments", std::nullopt);

    // With no arguments, help is printed as an error unless some global option is set in the
    // environment. In that case parsing goes on and fails below for want of a subcommand.
    if (argv.empty()) {
        bool any_global_env = false;
        for (const auto* o : options_in(Scope::Global))
            if (env(std::string(o->env))) any_global_env = true;
        if (!any_global_env) {
            ParseOutcome r;
            r.exit_code = 2;
            r.err = help_text(std::nullopt);
            return r;
        }
    }

    std::optional<Scope> sub;
    std::vector<std::pair<const OptionDef*, Parsed>> given;
    // Repeats are detected by option id, not by the text typed, so "-b" after "--bind" is a
    // repeat.
    auto find_given = [&](const OptionDef* o) -> Parsed* {
        for (auto& [def, p] : given)
            if (def->id == o->id) return &p;
        return nullptr;
    };
    // Searches global rows first, then the current subcommand's. A short flag matches by letter
    // and a long one by name, and the first match wins.
    auto lookup = [&](std::string_view name, char short_flag) -> const OptionDef* {
        std::vector<const OptionDef*> pool = options_in(Scope::Global);
        if (sub) {
            auto more = options_in(*sub);
            pool.insert(pool.end(), more.begin(), more.end());
        }
        for (const auto* o : pool)
            if ((short_flag && o->short_flag == short_flag) || (!short_flag && o->flag == name)) return o;
        return nullptr;
    };

    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        // Help is answered as soon as it is seen, for the subcommand read so far, and anything
        // after it is ignored.
        if (arg == "-h" || arg == "--help") {
            ParseOutcome r;
            r.out = help_text(sub);
            return r;
        }
        // Version is recognised only before a subcommand; afterwards -V has no row and is an
        // unexpected argument.
        if (!sub && (arg == "-V" || arg == "--version")) {
            ParseOutcome r;
            r.out = std::string("lurkmere-sink ") + kVersion + "\n";
            return r;
        }
        // A lone "--" or "-" is neither, so it reaches the subcommand handling below as a plain
        // word.
        const bool is_long = arg.size() > 2 && arg.starts_with("--");
        const bool is_short = !is_long && arg.size() >= 2 && arg[0] == '-' && arg[1] != '-';
        if (is_long || is_short) {
            std::string name;
            std::optional<std::string> attached;
            const OptionDef* o;
            if (is_long) {
                // "--bind=::1" splits at the first '=' into the name "bind" and the value "::1";
                // "--bind=" attaches an empty value.
                auto eq = arg.find('=');
                name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
                if (eq != std::string::npos) attached = arg.substr(eq + 1);
                o = lookup(name, 0);
            } else {
                o = lookup("", arg[1]);
                if (arg.size() > 2) attached = arg.substr(arg[2] == '=' ? 3 : 2);
            }
            if (!o) {
                // Shows the flag as typed; a short flag is shown without anything glued to it.
                std::string shown = is_long ? "--" + name : arg.substr(0, 2);
                return usage_error("unexpected argument '" + shown + "' found", sub);
            }
            if (find_given(o))
                return usage_error("the argument '" + flag_display(*o) + "' cannot be used multiple times", sub);
            Parsed p;
            p.present = true;
            // A switch on the command line only sets true; a switch can be turned off only through
            // the environment.
            if (o->kind == Kind::Switch) {
                if (attached)
                    return usage_error("unexpected value '" + *attached + "' for '--" + std::string(o->flag) +
                                           "' found; no more were expected",
                                       sub);
                p.value = "true";
            } else if (attached) {
                p.value = *attached;
            } else {
                // The next argument is taken as the value unless it starts with '-' and is longer
                // than one character; a lone "-" still counts as a value.
                if (i + 1 >= argv.size() || (argv[i + 1].size() > 1 && argv[i + 1][0] == '-'))
                    return usage_error("a value is required for '" + flag_display(*o) + "' but none was supplied", sub);
                p.value = argv[++i];
            }
            given.emplace_back(o, std::move(p));
            continue;
        }
        // Once a subcommand is chosen, a bare word is neither a value nor a second subcommand.
        if (sub) return usage_error("unexpected argument '" + arg + "' found", sub);
        // "help" is recognised only before a subcommand. "help dns" prints that subcommand's help,
        // an unknown name is a usage error, and anything after the name is ignored.
        if (arg == "help") {
            ParseOutcome r;
            std::optional<Scope> target;
            if (i + 1 < argv.size()) {
                for (const auto& s : kSubcommands)
                    if (s.name == argv[i + 1]) target = s.scope;
                if (!target) return usage_error("unrecognized subcommand '" + argv[i + 1] + "'", std::nullopt);
            }
            r.out = help_text(target);
            return r;
        }
        for (const auto& s : kSubcommands)
            if (s.name == arg) sub = s.scope;
        if (!sub) return usage_error("unrecognized subcommand '" + arg + "'", std::nullopt);
        // Options of the parent given before the subcommand stay valid; options of the subcommand
        // that were given before its name were already refused above.
    }

    // Reached when argv held only options, or was empty while some global variable was set.
    if (!sub)
        return usage_error("'lurkmere-sink' requires a subcommand but one was not provided", std::nullopt,
                           "  [subcommands: tcp, dns, all, help]");

    Args args;
    args.mode.kind = *sub == Scope::Tcp ? ModeKind::Tcp : *sub == Scope::Dns ? ModeKind::Dns : ModeKind::All;
    // Global rows come first, so their environment errors are reported before the subcommand's.
    std::vector<const OptionDef*> all = options_in(Scope::Global);
    for (const auto* o : options_in(*sub)) all.push_back(o);

    for (const auto* o : all) {
        std::optional<std::string> value;
        bool from_env = false;
        // Command line first, then environment, then table default.
        if (Parsed* p = find_given(o)) {
            value = p->value;
        } else if (auto e = env(std::string(o->env))) {
            // Environment text gets the same UTF-8 check as arguments, but only for options
            // actually taken from the environment.
            if (!codec::is_valid_utf8(*e)) return usage_error("invalid UTF-8 was detected in one or more arguments", sub);
            value = *e;
            from_env = true;
        } else if (o->default_value) {
            value = std::string(*o->default_value);
        }
        if (!value) continue;
        const std::string shown = flag_display(*o);
        switch (o->kind) {
            case Kind::Switch: {
                // Only environment text needs this check: command-line switches are always "true",
                // and table defaults are "true" or "false".
                if (from_env && *value != "true" && *value != "false")
                    return usage_error("invalid value '" + *value + "' for '--" + std::string(o->flag) + "'", sub,
                                       "  [possible values: true, false]");
                const bool on = *value == "true";
                // tcp and dns_tcp share the DNS_TCP variable but fill different fields; only one
                // of them is in scope for any subcommand.
                if (o->id == "json_logs") args.json_logs = on;
                if (o->id == "tcp") args.mode.tcp = on;
                if (o->id == "dns_tcp") args.mode.dns_tcp = on;
                if (o->id == "http_beacon") args.mode.http_beacon = on;
                break;
            }
            case Kind::Ip:
                // Every Ip row writes mode.bind; a failed parse leaves it untouched and ends with
                // a usage error.
                if (auto why = check_ip(*value, args.mode.bind))
                    return usage_error("invalid value '" + *value + "' for '" + shown + "': " + *why, sub);
                break;
            case Kind::U64: {
                std::uint64_t n = 0;
                if (auto why = check_u64(*value, n))
                    return usage_error("invalid value '" + *value + "' for '" + shown + "': " + *why, sub);
                // rate_global, rate_per_ip and dedup_window each have one row for dns and one for
                // all; only one of each is in scope, so each field is set once.
                if (o->id == "rate_global") args.mode.rate_global = n;
                if (o->id == "rate_per_ip") args.mode.rate_per_ip = n;
                if (o->id == "dedup_window") args.mode.dedup_window = n;
                break;
            }
            // Rows with no default that are neither given nor set in the environment were skipped
            // above, so node_id and the other optional fields stay unset rather than empty.
            case Kind::Text:
                if (o->id == "log_group") args.log_group = *value;
                if (o->id == "log_stream") args.log_stream = *value;
                if (o->id == "node_id") args.node_id = *value;
                if (o->id == "ingest_url") args.ingest_url = *value;
                if (o->id == "ingest_token") args.ingest_token = *value;
                if (o->id == "metrics") args.metrics = *value;
                break;
        }
    }
    // Args set with exit code 0 is how callers tell success from help, version or an error.
    ParseOutcome r;
    r.args = std::move(args);
    return r;
}

EnvLookup process_env() {
    // Reads the variable at each call of the returned lookup, not when process_env runs.
    return [](const std::string& name) -> std::optional<std::string> {
        if (const char* v = std::getenv(name.c_str())) return std::string(v);
        return std::nullopt;
    };
}

}  // namespace lurk
