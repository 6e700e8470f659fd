#include "tcp/plugins/ftp.hpp"

#include <chrono>

#include "tcp/plugins/all.hpp"
#include "tcp/session.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace lurk::tcp {
namespace {

constexpr std::string_view kProtocol = "ftp";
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

bool is_timeout(const SessionError& e) {
    return e.kind() == SessionError::Kind::InvalidProtocol && e.message() == "Read timeout";
}

}  // namespace

std::optional<FtpCommand> parse_ftp_command(std::string_view line) {
    std::string_view trimmed = trim_unicode_white_space(line);
    if (trimmed.empty()) return std::nullopt;
    auto space = trimmed.find(' ');
    FtpCommand cmd;
    cmd.word = to_upper_full(trimmed.substr(0, space));
    if (space != std::string_view::npos) cmd.argument = std::string(trimmed.substr(space + 1));
    return cmd;
}

boost::asio::awaitable<SessionResult<DetectionEvent>> run_ftp_session(Session& s) {
    auto w = co_await s.write_required(kGreeting);
    if (!w) co_return Unexpected(w.error());

    std::optional<std::string> user;
    std::unordered_map<std::string, std::string> params;
    auto finish = [&]() {
        DetectionEvent ev = s.new_event(kProtocol);
        ev.username = user;
        ev.raw_params = std::move(params);
        return ev;
    };

    for (;;) {
        while (auto raw = s.take_line()) {
            auto cmd = parse_ftp_command(utf8_lossy(*raw));
            if (!cmd) continue;
            const std::string& w = cmd->word;
            if (w == "USER") {
                user = cmd->argument;
                params["user"] = cmd->argument;
                co_await s.write(kUserOk);
            } else if (w == "PASS") {
                params["password"] = std::move(cmd->argument);
                co_await s.write_last(kLoginIncorrect);
                co_return finish();
            } else if (w == "QUIT") {
                co_await s.write_last(kGoodbye);
                if (!user) co_return Unexpected(SessionError::invalid("Client quit without auth"));
                co_return finish();
            } else if (w == "AUTH") {
                co_await s.write(kNotImplemented);
            } else if (w == "FEAT") {
                co_await s.write(kFeatures);
            } else if (w == "SYST") {
                co_await s.write(kSystem);
            } else if (w == "PWD" || w == "XPWD") {
                co_await s.write(kPwd);
            } else {
                co_await s.write(user ? kLoginFirstWithUser : kLoginFirst);
            }
        }
        auto more = co_await s.read_more();
        if (!more) {
            if (user && is_timeout(more.error())) co_return finish();
            co_return Unexpected(more.error());
        }
    }
}

boost::asio::awaitable<SessionResult<DetectionEvent>> FtpPlugin::handle(Stream stream, Peer peer) const {
    Session s(std::move(stream), peer, {std::chrono::seconds(30), 1024});
    co_return co_await run_ftp_session(s);
}

SessionResult<DetectionEvent> FtpPlugin::parse(Bytes data, std::string_view client_ip,
                                               std::uint16_t client_port) const {
    std::string_view text = as_text(data);
    if (!is_valid_utf8(text)) return Unexpected(SessionError::invalid("Invalid UTF-8"));

    std::optional<std::string> user;
    std::unordered_map<std::string, std::string> params;
    while (!text.empty()) {
        const std::string_view line = take_captured_line(text);
        auto cmd = parse_ftp_command(line);
        if (!cmd) continue;
        if (cmd->word == "USER") {
            user = cmd->argument;
            params["user"] = std::move(cmd->argument);
        } else if (cmd->word == "PASS") {
            params["password"] = std::move(cmd->argument);
        }
    }
    if (params.empty()) return Unexpected(SessionError::invalid("No FTP commands found"));

    DetectionEvent ev = DetectionEvent::make(kProtocol, std::string(client_ip), client_port);
    if (user) ev.evidence_depth = "attribution";
    ev.username = std::move(user);
    ev.raw_params = std::move(params);
    return ev;
}

PluginHandle make_ftp_plugin() { return std::make_shared<const FtpPlugin>(); }

}  // namespace lurk::tcp
