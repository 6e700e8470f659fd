#pragma once
// What the http_admin and docker_api tests share: a parser table row, Basic credentials, and a
// session table row run on the session harness with a pause between segments.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/parse_expect.hpp"
#include "support/session_harness.hpp"
#include "tcp/plugin.hpp"
#include "codec/base64.hpp"

namespace lurk::test::http_request_cases {

using namespace std::chrono_literals;
using lurk::tcp::SessionError;

struct Case {
    const char* name;
    std::string input;
    parse_expect::Expect want;
};

inline std::string basic(std::string_view credentials) { return "Basic " + lurk::codec::base64_encode(lurk::as_bytes(credentials)); }

// Lets the session's pending read take what was sent before more arrives.
inline constexpr auto kSegmentGap = 200ms;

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
        std::vector<harness::Step> steps;
        for (std::size_t i = 0; i < c.segments.size(); ++i) {
            if (i > 0) steps.push_back(harness::wait(kSegmentGap));
            steps.push_back(harness::send(c.segments[i]));
        }
        if (c.close_after) steps.push_back(harness::half_close());
        auto out = harness::run(plugin, steps);
        EXPECT_EQ(out.received, c.reply);
        ASSERT_TRUE(out.result) << "session did not end";
        const auto& e = *out.result;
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
