/*
 * Parses one Redis command, either a RESP array or an inline line of white-space-separated words,
 * into a map holding the command, its joined arguments or the AUTH user and password. The session
 * answers each non-AUTH command with NOAUTH and keeps reading, and answers AUTH with a refusal
 * before returning the event. RedisProgress is handed to Session::accumulate next to the parser.
 * It keeps its UTF-8 state and a line-by-line walk between calls, so a growing buffer is looked at
 * about once. It reports true only where parse_redis_command could give an answer other than
 * Incomplete, so its steps mirror parse_resp's checks line by line.
 */
#include "tcp/plugins/redis.hpp"

#include <algorithm>
#include <chrono>

#include "codec/decimal.hpp"
#include "tcp/plugins/all.hpp"
#include "tcp/session.hpp"
#include "codec/utf8.hpp"
#include "util/unicode.hpp"

namespace lurk::tcp {
namespace {

// An optional '+' and one or more ASCII digits (leading zeros allowed) that fit 64 bits.
std::optional<std::uint64_t> parse_count(std::string_view s) {
    const auto v = codec::parse_decimal<std::uint64_t>(s);
    if (!v) return std::nullopt;
    return *v;
}

// The line a buffer ends in has no "\r\n" yet and may still grow: "*", "$+" or "$12\r" are the
// start of valid count lines, "$-" or "$x" are not whatever follows.
bool may_become_count(std::string_view s) {
    // A trailing '\r' may be the first half of the line's "\r\n", so it does not count against the
    // line.
    if (s.ends_with('\r')) s.remove_suffix(1);
    // "" → true, "12" → true, "-1" → false, "x" → false.
    return s.empty() || s == "+" || parse_count(s).has_value();
}

// Splits at every "\r\n"; a text ending in "\r\n" yields a last empty line.
std::vector<std::string_view> split_crlf(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find("\r\n", start);
        if (at == std::string_view::npos) {
            // "*1\r\n$4\r\nPING\r\n" yields "*1", "$4", "PING" and "".
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, at - start));
        start = at + 2;
    }
}

SessionResult<RedisParams> parse_resp(std::string_view text) {
    const auto lines = split_crlf(text);
    // A count line cut by the end of a read ("*", "*1", "*12\r") waits for the rest of it.
    if (lines.size() == 1 && may_become_count(lines[0].substr(1))) return Unexpected(SessionError::incomplete());
    const auto count = parse_count(lines[0].substr(1));
    if (!count) return Unexpected(SessionError::invalid("Invalid array length"));
    // A count of zero is refused, so elements is never empty when it reaches
    // classify_redis_command.
    if (*count == 0) return Unexpected(SessionError::invalid("Empty command"));

    std::vector<std::string> elements;
    std::size_t i = 1;
    while (elements.size() < *count) {
        if (i >= lines.size()) return Unexpected(SessionError::incomplete());
        const std::string_view line = lines[i++];
        // Lines that are not "$" headers are skipped, as RedisProgress's Header step also does.
        if (line.empty() || line.front() != '$') continue;
        const auto len = parse_count(line.substr(1));
        // A header still open at the end of the buffer, like "$1", waits; one that can never be a
        // count is refused.
        if (!len && i == lines.size() && may_become_count(line.substr(1))) return Unexpected(SessionError::incomplete());
        if (!len) return Unexpected(SessionError::invalid("Invalid bulk string length"));
        // A missing or short element line waits: with "$4" and then "PI", the next line is too
        // short; a longer line is cut to the length.
        if (i >= lines.size() || lines[i].size() < *len) return Unexpected(SessionError::incomplete());
        const std::string_view element = lines[i++].substr(0, *len);
        // A length that cuts a character in two leaves no text to name.
        if (!codec::is_valid_utf8(element)) return Unexpected(SessionError::invalid("Bulk string splits a character"));
        elements.emplace_back(element);
    }
    return classify_redis_command(elements);
}

constexpr IdentityKeys kIdentity{.user = "user"};

}  // namespace

SessionResult<RedisParams> classify_redis_command(const std::vector<std::string>& elements) {
    RedisParams params;
    // Upper-casing makes "auth" and "Auth" match as AUTH.
    std::string command = to_upper_full(elements.front());
    const std::size_t args = elements.size() - 1;
    if (command == "AUTH") {
        // With one argument, the password is also recorded as the user.
        if (args == 1) {
            params.emplace("user", elements[1]);
            params.emplace("password", elements[1]);
        } else if (args == 2) {
            params.emplace("user", elements[1]);
            params.emplace("password", elements[2]);
        } else {
            return Unexpected(SessionError::invalid("Invalid AUTH command"));
        }
    } else if (args > 0) {
        // Arguments are joined by single spaces: SET k v gives "k v".
        std::string joined = elements[1];
        for (std::size_t k = 2; k < elements.size(); ++k) {
            joined += ' ';
            joined += elements[k];
        }
        params.emplace("args", std::move(joined));
    }
    // "command" is set on every successful path, which run_session's at() relies on.
    params.emplace("command", std::move(command));
    return params;
}

SessionResult<RedisParams> parse_redis_command(Bytes data) {
    const std::string_view text = as_text(data);
    // Any UTF-8 fault the text already holds ends the parse with that error before either form is
    // read.
    if (auto e = accumulated_utf8_error(text)) return Unexpected(std::move(*e));
    if (!text.starts_with('*')) {
        const auto tokens = split_unicode_white_space(text);
        // A buffer of only white space waits for a word.
        if (tokens.empty()) return Unexpected(SessionError::incomplete());
        return classify_redis_command(std::vector<std::string>(tokens.begin(), tokens.end()));
    }
    return parse_resp(text);
}

bool RedisProgress::may_complete(Bytes buffer) {
    const std::string_view text = as_text(buffer);
    // utf8_ keeps its place between calls, so it only needs the bytes added since the last one.
    const codec::Utf8Status status = utf8_.update(text);
    // Broken UTF-8 is passed on at once, so the parser can report it.
    if (status == codec::Utf8Status::Invalid) return true;
    if (!text.starts_with('*')) {
        if (!word_) {
            // Only the whole characters after blank_ are trimmed, so each character is examined
            // once until a word arrives.
            word_ = !trim_unicode_white_space(text.substr(blank_, utf8_.whole() - blank_)).empty();
            blank_ = utf8_.whole();
        }
        // A word with a character still cut at the end waits for the rest.
        return word_ && status == codec::Utf8Status::Valid;
    }
    walk(text);
    return step_ == Step::Decided && status == codec::Utf8Status::Valid;
}

void RedisProgress::walk(std::string_view text) {
    while (step_ != Step::Decided && step_ != Step::Stuck) {
        // The search resumes where the last one stopped, but never before the current line.
        const std::size_t at = text.find("\r\n", std::max(searched_, line_));
        if (at == std::string_view::npos) {
            // A '\r' at the end may pair with the next byte.
            searched_ = text.empty() ? 0 : text.size() - 1;
            // The open last line may already decide the answer, or hold an element long enough to
            // take.
            look_at_last_line(text.substr(line_));
            return;
        }
        const std::string_view line = text.substr(line_, at - line_);
        // line_ moves past the "\r\n", to where the next line begins.
        line_ = at + 2;
        take_ended_line(line);
    }
}

void RedisProgress::take_ended_line(std::string_view line) {
    switch (step_) {
        case Step::Count: {
            const auto count = parse_count(line.substr(1));
            // An invalid or zero count makes the parser refuse, so the answer is settled.
            if (!count || *count == 0) {
                step_ = Step::Decided;
            } else {
                count_ = *count;
                step_ = Step::Header;
            }
            return;
        }
        case Step::Header: {
            // Lines that are not "$" headers are passed over, as parse_resp does.
            if (line.empty() || line.front() != '$') return;
            const auto len = parse_count(line.substr(1));
            if (!len) {
                step_ = Step::Decided;
            } else {
                length_ = *len;
                step_ = Step::Data;
            }
            return;
        }
        case Step::Data:
            // An ended line can no longer grow, so a short element stays Incomplete however many
            // bytes follow.
            if (line.size() < length_) step_ = Step::Stuck;
            else take_element(line.substr(0, length_), Step::Header);
            return;
        case Step::AfterData:
            // Once ended, the line may have become shorter than the element: its "\r" belonged to
            // the element while the line was open.
            step_ = line.size() < length_ ? Step::Stuck : Step::Header;
            return;
        case Step::Decided:
        case Step::Stuck: return;
    }
}

void RedisProgress::look_at_last_line(std::string_view line) {
    switch (step_) {
        case Step::Count:
            // A count line that can never become valid settles the answer as a refusal.
            if (!may_become_count(line.substr(1))) step_ = Step::Decided;
            return;
        case Step::Header:
            // The same test parse_resp applies to an open header line: a bad one that cannot grow
            // is refused.
            if (!line.empty() && line.front() == '$' && !parse_count(line.substr(1)) && !may_become_count(line.substr(1)))
                step_ = Step::Decided;
            return;
        case Step::Data:
            // The element is already whole in the open line; AfterData checks its length again
            // once the line ends.
            if (line.size() >= length_) take_element(line.substr(0, length_), Step::AfterData);
            return;
        case Step::AfterData:
        case Step::Decided:
        case Step::Stuck: return;
    }
}

void RedisProgress::take_element(std::string_view element, Step next) {
    // With count_ 2, the first element sets taken_ to 1 and goes on to next; the second reaches 2
    // and settles the walk.
    step_ = !codec::is_valid_utf8(element) || ++taken_ == count_ ? Step::Decided : next;
}

SessionResult<DetectionEvent> RedisPlugin::parse(Bytes data, std::string_view client_ip,
                                                 std::uint16_t client_port) const {
    auto params = parse_redis_command(data);
    if (!params) return Unexpected(params.error());
    DetectionEvent ev =
        with_params(DetectionEvent::make("redis", std::string(client_ip), client_port), std::move(*params), kIdentity);
    // Only AUTH supplies a "user", so only it is marked as attribution.
    if (ev.username) ev.evidence_depth = "attribution";
    return ev;
}

boost::asio::awaitable<SessionResult<DetectionEvent>> RedisPlugin::run_session(Stream stream, Peer peer) const {
    Session s(std::move(stream), std::move(peer), {std::chrono::seconds(10), 4096});
    for (;;) {
        // Each pass starts a fresh RedisProgress, matching the buffer that was cleared before it.
        auto params = co_await s.accumulate([](Bytes b) { return parse_redis_command(b); }, RedisProgress{});
        if (!params) co_return Unexpected(params.error());
        // at() cannot throw here, since every parsed command carries "command".
        if (params->at("command") != "AUTH") {
            // Whatever followed the command in the buffer goes with it. Clients and tools wait for
            // this answer (a PING, INFO or COMMAND first) before they send AUTH.
            s.buffer().clear();
            (void)co_await s.write(kRedisNoAuth);
            continue;
        }
        // The event is made before the refusal, and the write's result is discarded.
        DetectionEvent ev = s.new_event("redis", std::move(*params), kIdentity);
        (void)co_await s.write_last(kRedisAuthRefusal);
        co_return ev;
    }
}

PluginHandle make_redis_plugin() { return std::make_shared<const RedisPlugin>(); }

}  // namespace lurk::tcp
