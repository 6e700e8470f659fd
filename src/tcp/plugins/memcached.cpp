#include "tcp/plugins/memcached.hpp"

#include <chrono>

#include "tcp/plugins/all.hpp"
#include "tcp/session.hpp"
#include "codec/text.hpp"
#include "util/unicode.hpp"

namespace lurk::tcp {
namespace {

constexpr IdentityKeys kIdentity{.user = "user"};

}  // namespace

SessionResult<MemcachedParams> parse_memcached_command(Bytes data) {
    const std::string_view text = as_text(data);
    if (auto e = accumulated_utf8_error(text)) return Unexpected(std::move(*e));
    const std::size_t lf = text.find('\n');
    const std::string_view line =
        trim_unicode_white_space(lf == std::string_view::npos ? text : text.substr(0, lf + 1));
    // A command counts only once its line has ended.
    if (line.empty() || lf == std::string_view::npos) return Unexpected(SessionError::incomplete());

    MemcachedParams params;
    const std::size_t space = line.find(' ');
    params.emplace("command", to_upper_full(line.substr(0, space)));
    if (space != std::string_view::npos) {
        const std::string_view args = line.substr(space + 1);
        const auto tokens = split_unicode_white_space(args);
        if (!tokens.empty()) {
            params.emplace("key", std::string(tokens.front()));
            params.emplace("user", std::string(tokens.front()));
        }
        params.emplace("full_args", std::string(args));
    }
    return params;
}

bool MemcachedProgress::may_complete(Bytes buffer) {
    const std::string_view text = as_text(buffer);
    const codec::Utf8Status status = utf8_.update(text);
    if (status == codec::Utf8Status::Invalid) return true;
    if (!lf_) {
        if (const std::size_t lf = text.find('\n', searched_); lf != std::string_view::npos) lf_ = lf;
        else searched_ = text.size();
    }
    if (!lf_ || status != codec::Utf8Status::Valid) return false;
    // A blank first line stays blank: such a command never counts, whatever follows.
    if (!blank_line_) blank_line_ = trim_unicode_white_space(text.substr(0, *lf_ + 1)).empty();
    return !*blank_line_;
}

SessionResult<DetectionEvent> MemcachedPlugin::parse(Bytes data, std::string_view client_ip,
                                                     std::uint16_t client_port) const {
    auto params = parse_memcached_command(data);
    if (!params) return Unexpected(params.error());
    DetectionEvent ev =
        with_params(DetectionEvent::make("memcached", std::string(client_ip), client_port), std::move(*params), kIdentity);
    if (ev.username) ev.evidence_depth = "attribution";
    return ev;
}

boost::asio::awaitable<SessionResult<DetectionEvent>> MemcachedPlugin::handle(Stream stream, Peer peer) const {
    Session s(std::move(stream), std::move(peer), {std::chrono::seconds(10), 4096});
    co_return co_await refuse_one_request(s, parse_memcached_command, "memcached", kIdentity, kMemcachedReply,
                                          MemcachedProgress{});
}

PluginHandle make_memcached_plugin() { return std::make_shared<const MemcachedPlugin>(); }

}  // namespace lurk::tcp
