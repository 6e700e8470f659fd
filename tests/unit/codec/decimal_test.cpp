/*
 * Checks parse_decimal against a table of inputs and results. It accepts at most one leading plus
 * sign followed by decimal digits, and leading zeros are fine. It reports Empty, InvalidDigit or
 * TooLarge, and a bad digit anywhere wins over an overflow. A second test covers the optional
 * explicit upper bound and the narrow result type.
 */
#include "codec/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace lurk::codec {
namespace {

using Result = std::expected<std::uint64_t, DecimalError>;

TEST(Decimal, TakesDigitsOnlyAndWithinRange) {
    struct Row {
        std::string_view in;
        Result want;
    };
    // Wraps an error in the same expected type as a value, so good rows and bad rows share one
    // field.
    const auto bad = [](DecimalError e) { return Result(std::unexpected(e)); };
    for (const Row& r : {
             Row{"0", 0},
             Row{"+42", 42},
             Row{"007", 7},
             Row{"18446744073709551615", UINT64_MAX},
             Row{"18446744073709551616", bad(DecimalError::TooLarge)},
             Row{"", bad(DecimalError::Empty)},
             Row{"+", bad(DecimalError::Empty)},
             Row{"-1", bad(DecimalError::InvalidDigit)},
             Row{"3x", bad(DecimalError::InvalidDigit)},
             Row{" 3", bad(DecimalError::InvalidDigit)},
             Row{"++3", bad(DecimalError::InvalidDigit)},
             Row{"0x10", bad(DecimalError::InvalidDigit)},
             // a digit error is reported before an overflow, whatever its position
             Row{"99999999999999999999z", bad(DecimalError::InvalidDigit)},
         }) {
        EXPECT_EQ(parse_decimal<std::uint64_t>(r.in), r.want) << r.in;
    }
}

// The optional second argument is an inclusive maximum: "10" passes against 10, "11" is TooLarge.
// Without that argument the limit is the result type's own maximum, so 256 overflows uint8_t.
TEST(Decimal, UpperBoundCountsAsTooLarge) {
    EXPECT_EQ(parse_decimal<unsigned>("10", 10u), 10u);
    EXPECT_EQ(parse_decimal<unsigned>("11", 10u), std::unexpected(DecimalError::TooLarge));
    EXPECT_EQ(parse_decimal<std::uint8_t>("256"), std::unexpected(DecimalError::TooLarge));
}

}  // namespace
}  // namespace lurk::codec
