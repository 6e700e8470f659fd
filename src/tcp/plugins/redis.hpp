#pragma once
// Redis behind a password: answers AUTH with a refusal and every other command with the NOAUTH
// error a real server with a password set gives before AUTH.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tcp/plugin.hpp"
#include "codec/utf8.hpp"

namespace lurk::tcp {

inline constexpr std::string_view kRedisAuthRefusal = "-ERR invalid password\r\n";
inline constexpr std::string_view kRedisNoAuth = "-NOAUTH Authentication required.\r\n";

using RedisParams = std::unordered_map<std::string, std::string>;

// One command (RESP array or inline) from the front of data.
SessionResult<RedisParams> parse_redis_command(Bytes data);
// Names the command and captures the AUTH credentials; elements is never empty.
SessionResult<RedisParams> classify_redis_command(const std::vector<std::string>& elements);

// parse_redis_command's answer for a growing buffer, each byte looked at about once. It walks
// the RESP array as the parser does, line by line as each "\r\n" arrives, and can differ from
// Incomplete only once the UTF-8 is broken, or once it is whole and the walk has come to an end
// (the last element, or a line the parser refuses); an inline command, once it holds a word.
class RedisProgress {
public:
    bool may_complete(Bytes buffer);

private:
    enum class Step : std::uint8_t {
        Count,      // the array's count line
        Header,     // the next "$" line (other lines are skipped)
        Data,       // the line that holds the element
        AfterData,  // the element was taken from a line that has not ended yet
        Decided,    // the parser answers something other than Incomplete
        Stuck,      // an element line ended short of its length: Incomplete whatever follows
    };
    void walk(std::string_view text);
    void take_ended_line(std::string_view line);
    void look_at_last_line(std::string_view line);
    void take_element(std::string_view element, Step next);

    codec::Utf8Progress utf8_;
    Step step_ = Step::Count;
    std::size_t line_ = 0;      // where the line under the walk begins
    std::size_t searched_ = 0;  // no "\r\n" at or after line_ begins before this
    std::uint64_t count_ = 0;
    std::uint64_t taken_ = 0;
    std::uint64_t length_ = 0;  // of the element under the walk
    std::size_t blank_ = 0;     // inline form: the whole characters before this are white space
    bool word_ = false;         // inline form: a character that is not white space has arrived
};

class RedisPlugin final : public TcpPlugin {
public:
    std::string_view name() const override { return "redis"; }
    std::uint16_t default_port() const override { return 6379; }
    boost::asio::awaitable<SessionResult<DetectionEvent>> handle(Stream stream, Peer peer) const override {
        return run_session(std::move(stream), std::move(peer));
    }
    SessionResult<DetectionEvent> parse(Bytes data, std::string_view client_ip,
                                        std::uint16_t client_port) const override;
    boost::asio::awaitable<SessionResult<DetectionEvent>> run_session(Stream stream, Peer peer) const;
};

}  // namespace lurk::tcp
