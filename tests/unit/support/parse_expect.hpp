/*
 * Describes what a parser that yields a string map should return and checks a result against it.
 * ok and fails build an Expect, and check compares either the whole error or the map after sorting
 * it.
 */
#pragma once
// The expected outcome of a parser that returns a parameter map.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>

#include "support/printers.hpp"
#include "support/wire.hpp"
#include "tcp/plugin.hpp"

namespace lurk::test::parse_expect {

using Map = std::map<std::string, std::string>;

using wire::bytes;
using wire::hex;

// Expected outcome of a parser: either an error or the exact map.
struct Expect {
    std::optional<lurk::tcp::SessionError> error;
    Map params;
};
inline Expect ok(Map m) { return {std::nullopt, std::move(m)}; }
inline Expect fails(lurk::tcp::SessionError e) { return {std::move(e), {}}; }
inline Expect incomplete() { return fails(lurk::tcp::SessionError::incomplete()); }
inline Expect invalid(std::string m) { return fails(lurk::tcp::SessionError::invalid(std::move(m))); }

inline Map sorted(const std::unordered_map<std::string, std::string>& m) { return Map(m.begin(), m.end()); }

// Result needs has_value, error and a dereference giving an unordered string map. Its order does
// not matter, since it is copied into a std::map before comparing.
template <class Result>
void check(const Result& r, const Expect& want) {
    if (want.error) {
        ASSERT_FALSE(r.has_value()) << "expected " << want.error->debug();
        EXPECT_EQ(r.error(), *want.error) << r.error().debug();
    } else {
        ASSERT_TRUE(r.has_value()) << r.error().debug();
        EXPECT_EQ(sorted(*r), want.params);
    }
}

}  // namespace lurk::test::parse_expect
