/*
 * Plays an FTP server up to the login. After the greeting, each line is parsed into an upper-cased
 * verb and its argument. USER is answered with a password prompt, and PASS is always refused and
 * ends the session with an event. run_ftp_session drives a LineProtocol whose handler shares one
 * parameter map with the finish lambda. parse() replays only USER and PASS over captured lines,
 * without the dialogue.
 */
#include "tcp/plugins/ftp.hpp"

#include <chrono>

#include "tcp/line_session.hpp"
#include "tcp/plugins/all.hpp"
#include "tcp/session.hpp"
#include "codec/utf8.hpp"
#include "util/unicode.hpp"

namespace lurk::tcp {
namespace {

constexpr std::string_view kProtocol = "ftp";
constexpr IdentityKeys kIdentity{.user = "user"};
constexpr std::string_view kGreeting = "220 FTP Server ready.\r\n";
constexpr std::string_view kUserOk = "331 Password required for user.\r\n";
constexpr std::string_view kLoginIncorrect = "530 Login incorrect.\r\n";
constexpr std::string_view kGoodbye = "221 Goodbye.\r\n";
constexpr std::string_view kNotImplemented = "502 Command not implemented.\r\n";
constexpr std::string_view kFeatures = "211-Features:\r\n UTF8\r\n211 End\r\n";
constexpr std::string_view kSystem = "215 UNIX Type: L8\r\n";
constexpr std::string_view kPwd = "257 \"/\" is current directory\r\n";
constexpr std::string_view kLoginFirst = "530 Please login with USER and PASS.\r\n";
constexpr std::string_view kLoginFirstWithUser = "530 Login with USER and PASS first.\r\n";

}  // namespace

std::optional<FtpCommand> parse_ftp_command(std::string_view line) {
    // For "  user anonymous " the word is "USER" and the argument is "anonymous"; inner spaces
    // stay, so "PASS a b" gives "a b".
    std::string_view trimmed = trim_unicode_white_space(line);
    if (trimmed.empty()) return std::nullopt;
    auto space = trimmed.find(' ');
    FtpCommand cmd;
    cmd.word = to_upper_full(trimmed.substr(0, space));
    if (space != std::string_view::npos) cmd.argument = std::string(trimmed.substr(space + 1));
    return cmd;
}

boost::asio::awaitable<SessionResult<DetectionEvent>> run_ftp_session(Session& s) {
    std::unordered_map<std::string, std::string> params;
    // "Logged in" here only means a USER has been seen; no password is ever checked.
    auto logged_in = [&] { return params.contains("user"); };
    // finish moves the map out, so it belongs only on answers that end the session.
    auto finish = [&]() -> SessionResult<DetectionEvent> {
        return s.new_event(kProtocol, std::move(params), kIdentity);
    };

    LineProtocol protocol{.greeting = kGreeting};
    protocol.on_line = [&](std::string raw) {
        // Bytes that are not UTF-8 are replaced, so a binary line still yields a command, while a
        // blank line gets no reply at all.
        auto cmd = parse_ftp_command(codec::utf8_lossy(raw));
        if (!cmd) return LineAnswer::none();
        const std::string& w = cmd->word;
        if (w == "USER") {
            // A repeated USER replaces the earlier name.
            params["user"] = std::move(cmd->argument);
            return LineAnswer::write(kUserOk);
        }
        if (w == "PASS") {
            params["password"] = std::move(cmd->argument);
            // Every password is refused and the session ends, so one connection records at most
            // one attempt.
            return LineAnswer::last(kLoginIncorrect, finish());
        }
        if (w == "QUIT") {
            // QUIT before any USER ends with an error instead of an event.
            if (!logged_in()) return LineAnswer::last(kGoodbye, Unexpected(SessionError::invalid("Client quit without auth")));
            return LineAnswer::last(kGoodbye, finish());
        }
        if (w == "AUTH") return LineAnswer::write(kNotImplemented);
        if (w == "FEAT") return LineAnswer::write(kFeatures);
        if (w == "SYST") return LineAnswer::write(kSystem);
        if (w == "PWD" || w == "XPWD") return LineAnswer::write(kPwd);
        // Any other verb, such as LIST or RETR, gets a login prompt whose wording depends on
        // whether a USER was seen.
        return LineAnswer::write(logged_in() ? kLoginFirstWithUser : kLoginFirst);
    };
    // A client that named a user and then fell silent is still reported.
    protocol.on_read_error = report_named_client(SilentEnd::Timeout, logged_in, finish);
    co_return co_await run_line_session(s, protocol);
}

boost::asio::awaitable<SessionResult<DetectionEvent>> FtpPlugin::handle(Stream stream, Peer peer) const {
    // A 30-second timeout and 1024-byte reads.
    Session s(std::move(stream), peer, {std::chrono::seconds(30), 1024});
    co_return co_await run_ftp_session(s);
}

SessionResult<DetectionEvent> FtpPlugin::parse(Bytes data, std::string_view client_ip,
                                               std::uint16_t client_port) const {
    auto lines = captured_lines(data);
    if (!lines) return Unexpected(lines.error());

    std::unordered_map<std::string, std::string> params;
    for (const std::string_view line : *lines) {
        auto cmd = parse_ftp_command(line);
        if (!cmd) continue;
        if (cmd->word == "USER") {
            params["user"] = std::move(cmd->argument);
        } else if (cmd->word == "PASS") {
            params["password"] = std::move(cmd->argument);
        }
    }
    // Captured text with neither USER nor PASS is not a login attempt and yields no event.
    if (params.empty()) return Unexpected(SessionError::invalid("No FTP commands found"));

    DetectionEvent ev =
        with_params(DetectionEvent::make(kProtocol, std::string(client_ip), client_port), std::move(params), kIdentity);
    // Offline, a captured user counts as attribution, as it does for the HTTP emulators.
    if (ev.username) ev.evidence_depth = "attribution";
    return ev;
}

PluginHandle make_ftp_plugin() { return std::make_shared<const FtpPlugin>(); }

}  // namespace lurk::tcp
