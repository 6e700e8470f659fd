/*
 * Tests two parsers from the BSON plugin: read_bson_document, which walks a document's top-level
 * elements and records what it finds in a ParamMap, and extract_scram_user, which takes the user
 * name from SCRAM text given either raw or in base64. Each parameterised case gives the input
 * bytes and the expected outcome. For the walk, a case with no expected map must fail as
 * Incomplete, and any other case must succeed with exactly the expected entries. Documents are
 * built from the wire helpers, and with_len and whole overwrite the leading length so that bounds
 * can be tested.
 */
#include <gtest/gtest.h>

#include <map>

#include "support/session_harness.hpp"
#include "support/wire.hpp"
#include "tcp/plugins/bson.hpp"
#include "codec/base64.hpp"

namespace {

using namespace lurk::test::harness;
using namespace lurk::test::wire;

// Copies the parsed parameters into the harness Map so they can be compared directly with a case's
// expected Map.
Map sorted(const lurk::tcp::ParamMap& m) { return Map(m.begin(), m.end()); }

// SCRAM client-first text whose n= piece names tw_alice; the cases use it both as a binary payload
// and, base64-encoded, as a string payload.
const Buf kClientFirst = "n,,n=tw_alice,r=rOprNGfwEbeRWgbNEkqO";

struct BsonCase {
    const char* name;
    // Whole document bytes, starting with the int32 total length that with_len and whole may
    // rewrite.
    Buf doc;
    std::optional<Map> expected;  // nothing: Incomplete
};
void PrintTo(const BsonCase& c, std::ostream* os) { *os << c.name; }

class BsonWalk : public ::testing::TestWithParam<BsonCase> {};

TEST_P(BsonWalk, RecordsWhatMatters) {
    const auto& c = GetParam();
    lurk::tcp::ParamMap params;
    auto r = lurk::tcp::read_bson_document(bytes(c.doc), params);
    // Only a declared length that the bytes cannot satisfy counts as Incomplete; elements that
    // stop the walk part-way still give success with the values read so far.
    if (!c.expected) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), SessionError::Kind::Incomplete);
        return;
    }
    // On an unexpected failure, the error's debug text is printed with the assertion.
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(sorted(params), *c.expected);
}

// Takes d by value and replaces its first four bytes with len as le32, so the shared kHelloAdmin
// is left unchanged; with len 5 the walk is bounded to the length field plus one byte and records
// nothing.
Buf with_len(Buf d, std::int32_t len) { return d.replace(0, 4, le32(len)); }
// A document whose declared length is exactly the bytes given, terminator or not.
Buf whole(Buf d) { return with_len(d, static_cast<std::int32_t>(d.size())); }

// Base document for the cases that keep these elements but change the declared length.
const Buf kHelloAdmin = doc({e_i32("hello", 1), e_str("$db", "admin")});

// Rules the rows pin down: only an int32 or string element's name becomes the command; user and
// username both map to user, and $db and db both map to database, with the later value winning; a
// binary payload is read for a SCRAM user, and a string payload is base64-decoded for one and also
// kept as payload; fixed-width types are skipped; embedded documents and arrays are skipped by
// their length; type 0x13 stops the walk; bad lengths or a name without a terminator stop the walk
// but keep earlier values; invalid UTF-8 becomes U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Cases, BsonWalk,
    ::testing::Values(
        BsonCase{"hello_int32", kHelloAdmin, Map{{"command", "hello"}, {"database", "admin"}}},
        BsonCase{"hello_double_is_no_command", doc({e_double("hello", 1.0), e_str("$db", "admin")}),
                 Map{{"database", "admin"}}},
        BsonCase{"ismaster_bool_is_no_command", doc({e_bool("isMaster", true), e_str("db", "x")}),
                 Map{{"database", "x"}}},
        BsonCase{"command_named_by_string_element", doc({e_str("saslStart", "ignored")}),
                 Map{{"command", "saslStart"}}},
        BsonCase{"user_and_username", doc({e_str("user", "a"), e_str("mechanism", "PLAIN")}),
                 Map{{"user", "a"}, {"mechanism", "PLAIN"}}},
        BsonCase{"later_value_replaces", doc({e_str("username", "a"), e_str("user", "b"), e_str("$db", "1"),
                                              e_str("db", "2")}),
                 Map{{"user", "b"}, {"database", "2"}}},
        BsonCase{"sasl_binary_payload",
                 doc({e_i32("saslStart", 1), e_str("mechanism", "SCRAM-SHA-256"), e_bin("payload", kClientFirst),
                      e_str("$db", "admin")}),
                 Map{{"command", "saslStart"}, {"mechanism", "SCRAM-SHA-256"}, {"user", "tw_alice"},
                     {"database", "admin"}}},
        BsonCase{"sasl_string_payload_base64",
                 doc({e_str("payload", lurk::codec::base64_encode(bytes(kClientFirst)))}),
                 Map{{"user", "tw_alice"}, {"payload", lurk::codec::base64_encode(bytes(kClientFirst))}}},
        BsonCase{"string_payload_without_user", doc({e_str("payload", "hello there")}),
                 Map{{"payload", "hello there"}}},
        BsonCase{"binary_payload_not_utf8", doc({e_bin("payload", "n=\xff\xfe"), e_str("$db", "d")}),
                 Map{{"database", "d"}}},
        BsonCase{"binary_other_name_skipped", doc({e_bin("blob", "n,,n=x"), e_str("$db", "d")}),
                 Map{{"database", "d"}}},
        BsonCase{"skips_fixed_width_types",
                 doc({'\x07' + cstr("_id") + Buf(12, 'o'), '\x0A' + cstr("nil"), '\x12' + cstr("n") + Buf(8, 'x'),
                      '\x09' + cstr("t") + Buf(8, 'x'), '\x11' + cstr("ts") + Buf(8, 'x'), e_bool("b", false),
                      e_double("d", 2.5), e_i32("i", 7), e_str("$db", "deep")}),
                 Map{{"database", "deep"}}},
        BsonCase{"embedded_document_not_walked_into",
                 doc({e_doc("client", doc({e_str("user", "inner"), e_i32("hello", 1)})), e_str("$db", "outer")}),
                 Map{{"database", "outer"}}},
        BsonCase{"array_skipped_by_length", doc({'\x04' + doc({e_str("0", "x")}).insert(0, cstr("arr")),
                                                 e_str("db", "after")}),
                 Map{{"database", "after"}}},
        BsonCase{"unknown_type_stops_walk", doc({'\x13' + cstr("dec") + Buf(16, '\0'), e_str("$db", "admin")}),
                 Map{}},
        BsonCase{"values_before_unknown_type_kept", doc({e_i32("isMaster", 1), '\x13' + cstr("dec") + Buf(16, '\0')}),
                 Map{{"command", "isMaster"}}},
        BsonCase{"negative_string_length_stops", doc({e_str("db", "a"), '\x02' + cstr("user") + le32(-3) + "xx"}),
                 Map{{"database", "a"}}},
        BsonCase{"zero_string_length_stops", doc({'\x02' + cstr("user") + le32(0), e_str("db", "a")}), Map{}},
        BsonCase{"string_beyond_buffer_stops", doc({e_str("db", "a"), '\x02' + cstr("user") + le32(50) + "short"}),
                 Map{{"database", "a"}}},
        BsonCase{"negative_embedded_length_stops", doc({e_str("db", "a"), '\x03' + cstr("x") + le32(-8), e_str("user", "u")}),
                 Map{{"database", "a"}}},
        BsonCase{"unterminated_name_stops", whole(le32(0) + e_str("db", "a") + "\x02user"), Map{{"database", "a"}}},
        BsonCase{"invalid_utf8_replaced", doc({e_str("db", "a\xffz")}), Map{{"database", "a\xEF\xBF\xBDz"}}},
        BsonCase{"declared_length_bounds_walk", with_len(kHelloAdmin, 5), Map{}},
        BsonCase{"four_bytes_incomplete", Buf("\x05\0\0\0", 4), std::nullopt},
        BsonCase{"declared_longer_than_data_incomplete", with_len(kHelloAdmin, 200), std::nullopt},
        BsonCase{"negative_length_incomplete", with_len(kHelloAdmin, -1), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct ScramCase {
    const char* name;
    Buf text;
    // Nothing when no user name can be found, which is distinct from an empty name.
    std::optional<std::string> user;
};
void PrintTo(const ScramCase& c, std::ostream* os) { *os << c.name; }

class ScramUser : public ::testing::TestWithParam<ScramCase> {};

TEST_P(ScramUser, Extracts) {
    EXPECT_EQ(lurk::tcp::extract_scram_user(GetParam().text), GetParam().user);
}

// Escapes such as =2C stay undecoded, the first n= piece is used, base64 is decoded once only and
// must be padded and decode to UTF-8, and an empty n= gives "" rather than nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScramUser,
    ::testing::Values(ScramCase{"client_first", kClientFirst, "tw_alice"},
                      ScramCase{"empty_name", "n,,n=,r=abc", ""},
                      ScramCase{"escapes_kept", "n,,n=a=2Cb=3D,r=x", "a=2Cb=3D"},
                      ScramCase{"first_n_piece_wins", "p=tls,,n=one,n=two", "one"},
                      ScramCase{"base64_form", lurk::codec::base64_encode(bytes(Buf("n,,n=bob,r=x"))), "bob"},
                      ScramCase{"base64_unpadded_rejected", "bj1hYg", std::nullopt},
                      ScramCase{"base64_not_utf8", lurk::codec::base64_encode(bytes(Buf("n=\xff"))), std::nullopt},
                      ScramCase{"base64_only_one_level",
                                lurk::codec::base64_encode(bytes(lurk::codec::base64_encode(bytes(Buf("n=deep"))))), std::nullopt},
                      ScramCase{"no_name_anywhere", "r=abc,s=salt", std::nullopt},
                      ScramCase{"not_base64_alphabet", "hello world!", std::nullopt},
                      ScramCase{"empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
