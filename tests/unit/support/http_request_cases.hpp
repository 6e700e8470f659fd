#pragma once
// What the http_admin and docker_api tests share: a parser table row, Basic credentials, and a
// session table row run over a socket pair with a pause between segments.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/parse_expect.hpp"
#include "support/session_pair.hpp"
#include "tcp/plugin.hpp"
#include "util/text.hpp"

namespace lurk::test::http_request_cases {

using namespace std::chrono_literals;
using lurk::tcp::SessionError;
using session_pair::SessionPair;

struct Case {
    const char* name;
    std::string input;
    parse_expect::Expect want;
};

inline std::string basic(std::string_view credentials) { return "Basic " + lurk::base64_encode(lurk::as_bytes(credentials)); }

// Lets the session's pending read take what was sent before more arrives.
inline void pause() { std::this_thread::sleep_for(200ms); }

struct HttpCase {
    const char* name;
    std::vector<std::string> segments;  // sent with a pause between them
    bool close_after;                   // close the sending side after the last segment
    std::string reply;                  // all the client sees
    std::optional<SessionError> error;
    std::optional<std::string> username;
};

inline void run_http_cases(const lurk::tcp::TcpPlugin& plugin, const std::vector<HttpCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionPair s(plugin);
        for (std::size_t i = 0; i < c.segments.size(); ++i) {
            if (i > 0) pause();
            s.send(c.segments[i]);
        }
        if (c.close_after) s.shutdown_send();
        EXPECT_EQ(s.receive_all(), c.reply);
        auto e = s.result();
        if (c.error) {
            ASSERT_FALSE(e);
            EXPECT_EQ(e.error(), *c.error);
        } else {
            ASSERT_TRUE(e) << e.error().debug();
            EXPECT_EQ(e->protocol, plugin.name());
            EXPECT_EQ(e->evidence_depth, "interaction");
            EXPECT_EQ(e->username, c.username);
        }
    }
}

}  // namespace lurk::test::http_request_cases
