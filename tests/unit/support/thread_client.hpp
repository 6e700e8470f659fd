#pragma once
// Byte builders for the BSON, MongoDB and TDS wire formats, and a harness that runs one plugin
// session over a connected socket pair against a scripted client on its own thread.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/printers.hpp"
#include "tcp/plugin.hpp"

namespace lurk::test::thread_client {

using lurk::tcp::SessionError;
using lurk::tcp::SessionResult;
using Buf = std::string;  // bytes as a std::string: easy to concatenate and compare

inline lurk::Bytes bytes(const Buf& b) { return lurk::as_bytes(b); }

inline Buf le32(std::int32_t v) {
    auto u = static_cast<std::uint32_t>(v);
    return {static_cast<char>(u), static_cast<char>(u >> 8), static_cast<char>(u >> 16), static_cast<char>(u >> 24)};
}
inline Buf le16(std::uint16_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
inline Buf be16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
inline Buf cstr(std::string_view s) { return Buf(s) + '\0'; }

inline Buf from_hex(std::string_view hex) {
    Buf out;
    int hi = -1;
    for (char c : hex) {
        int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (v < 0) continue;
        if (hi < 0) {
            hi = v;
        } else {
            out += static_cast<char>(hi * 16 + v);
            hi = -1;
        }
    }
    return out;
}

// --- BSON and MongoDB wire messages -------------------------------------------------------------

inline Buf e_i32(std::string_view name, std::int32_t v) { return '\x10' + cstr(name) + le32(v); }
inline Buf e_double(std::string_view name, double v) {
    Buf raw(8, '\0');
    std::memcpy(raw.data(), &v, 8);
    return '\x01' + cstr(name) + raw;
}
inline Buf e_bool(std::string_view name, bool v) { return '\x08' + cstr(name) + Buf(1, v ? '\1' : '\0'); }
inline Buf e_str(std::string_view name, std::string_view v) {
    return '\x02' + cstr(name) + le32(static_cast<std::int32_t>(v.size() + 1)) + cstr(v);
}
inline Buf e_bin(std::string_view name, std::string_view data) {
    return '\x05' + cstr(name) + le32(static_cast<std::int32_t>(data.size())) + '\0' + Buf(data);
}
inline Buf doc(std::initializer_list<Buf> elements) {
    Buf body;
    for (const auto& e : elements) body += e;
    return le32(static_cast<std::int32_t>(body.size() + 5)) + body + '\0';
}
inline Buf e_doc(std::string_view name, const Buf& d) { return '\x03' + cstr(name) + d; }

inline Buf mongo_header(std::int32_t length, std::int32_t request_id, std::int32_t op_code) {
    return le32(length) + le32(request_id) + le32(0) + le32(op_code);
}
inline Buf op_msg(std::int32_t request_id, const Buf& body, char kind = 0) {
    Buf rest = le32(0) + Buf(1, kind) + body;
    return mongo_header(static_cast<std::int32_t>(16 + rest.size()), request_id, 2013) + rest;
}
inline Buf op_query(std::int32_t request_id, std::string_view collection, const Buf& query) {
    Buf rest = le32(0) + cstr(collection) + le32(0) + le32(-1) + query;
    return mongo_header(static_cast<std::int32_t>(16 + rest.size()), request_id, 2004) + rest;
}

// --- TDS ----------------------------------------------------------------------------------------

inline Buf utf16le(std::u16string_view s) {
    Buf out;
    for (char16_t c : s) out += le16(static_cast<std::uint16_t>(c));
    return out;
}
inline Buf tds_packet(std::uint8_t type, const Buf& payload, std::uint8_t packet_id = 1) {
    return Buf{static_cast<char>(type), '\x01'} + be16(static_cast<std::uint16_t>(8 + payload.size())) + be16(0) +
           static_cast<char>(packet_id) + '\0' + payload;
}
inline Buf prelogin_packet() {
    // VERSION and ENCRYPTION options as a client sends them.
    Buf opts = from_hex("00 00 0B 00 06 01 00 11 00 01 FF") + from_hex("0F 00 07 D0 00 00") + Buf(1, '\0');
    return tds_packet(0x12, opts);
}
// A LOGIN7 packet with the variable part after the 94-byte fixed part, as clients lay it out.
// Offsets in the fixed part count from the LOGIN7 data, which starts after the 8-byte header.
inline Buf login7_packet(std::u16string_view user, std::u16string_view app, std::u16string_view host = u"ws1") {
    Buf fixed(94, '\0');
    Buf tail;
    std::uint16_t off = 94;
    auto put_pair = [&](std::size_t at, std::u16string_view s) {
        fixed.replace(at, 4, le16(off) + le16(static_cast<std::uint16_t>(s.size())));
        tail += utf16le(s);
        off = static_cast<std::uint16_t>(off + 2 * s.size());
    };
    put_pair(36, host);
    put_pair(40, user);  // packet offsets 48 and 50
    put_pair(44, u"");   // password
    put_pair(48, app);   // packet offsets 56 and 58
    fixed.replace(0, 4, le32(static_cast<std::int32_t>(fixed.size() + tail.size())));
    fixed.replace(4, 4, le32(0x74000004));  // TDS 7.4
    return tds_packet(0x10, fixed + tail);
}

// --- Session harness ----------------------------------------------------------------------------

struct Send { Buf data; };
struct Pause { std::chrono::milliseconds ms; };
struct ReadExactly { std::size_t n; };  // waits until n more reply bytes have arrived
struct ShutWrite {};                    // half-close: the session reads 0 bytes
struct Reset {};                        // closes the client end with a reset (linger 0)
using Step = std::variant<Send, Pause, ReadExactly, ShutWrite, Reset>;

struct Outcome {
    SessionResult<lurk::DetectionEvent> result = std::unexpected(SessionError::incomplete());
    Buf received;                       // every byte the client saw
    std::chrono::milliseconds elapsed{};  // from start until the session returned
};

// Runs plugin.handle over a socket pair; the client script runs on its own thread with blocking
// calls and, after its last step, reads until the session closes its end (5 s at most).
Outcome run_session(const lurk::tcp::TcpPlugin& plugin, std::vector<Step> script);

inline const std::string* param(const lurk::DetectionEvent& ev, const std::string& key) {
    auto it = ev.raw_params.find(key);
    return it == ev.raw_params.end() ? nullptr : &it->second;
}

// Checks the bytes the client saw and, when `error` is given, that the session ended with it.
// True when there is an event for the caller to check further.
inline bool check_ending(const Outcome& out, const Buf& reply, const std::optional<std::string>& error) {
    EXPECT_EQ(out.received, reply);
    if (error) {
        EXPECT_FALSE(out.result) << "unexpected event";
        if (!out.result) {
            EXPECT_EQ(out.result.error().debug(), *error);
        }
        return false;
    }
    EXPECT_TRUE(out.result) << (out.result ? std::string() : out.result.error().debug());
    return out.result.has_value();
}

}  // namespace lurk::test::thread_client
