/*
 * Pins the exact JSON text that DetectionEvent::to_json produces and the RFC 3339 strings that
 * rfc3339_event_time builds. Each expectation compares whole or tail strings byte for byte, so
 * member order, escaping and number formatting are all part of the contract. The fixed members
 * come first, then each optional member that is set, with raw_params last. Table-driven loops
 * cover string escaping, DNS type names, port and qtype extremes, and the fraction and calendar
 * edge cases of timestamps.
 */
#include <gtest/gtest.h>

#include "telemetry/event.hpp"
#include "util/time.hpp"

namespace lurk {
namespace {

DetectionEvent fixed_tcp() {
    // Overwrites the timestamp with a fixed value so the expected JSON below can be spelled out
    // exactly.
    DetectionEvent e = DetectionEvent::make("mysql", "10.0.0.5", 51234);
    e.timestamp = "2026-01-02T03:04:05.120+00:00";
    return e;
}

TEST(DetectionEventJson, FixedMembersOnly) {
    EXPECT_EQ(fixed_tcp().to_json(),
              R"({"protocol":"mysql","detection_type":"LURKMERE_TRIGGERED","evidence_depth":"interaction",)"
              R"("timestamp":"2026-01-02T03:04:05.120+00:00","client_ip":"10.0.0.5","client_port":51234,)"
              R"("transport":"tcp"})");
}

// An empty database still appears as "database":"", so being set, not being non-empty, decides
// whether an optional member is written; the output order username, database, node_id differs from
// the order the members are set here.
TEST(DetectionEventJson, OptionalMembersInOrderAndRawParamsLast) {
    DetectionEvent e = fixed_tcp();
    e.node_id = "n";
    e.database = "";
    e.username = "tw_a";
    e.raw_params["k"] = "v";
    EXPECT_EQ(e.to_json(),
              R"({"protocol":"mysql","detection_type":"LURKMERE_TRIGGERED","evidence_depth":"interaction",)"
              R"("timestamp":"2026-01-02T03:04:05.120+00:00","client_ip":"10.0.0.5","client_port":51234,)"
              R"("transport":"tcp","username":"tw_a","database":"","node_id":"n","raw_params":{"k":"v"}})");
}

TEST(DetectionEventJson, DnsEventCarriesQueryFields) {
    // Port 0 checks that numbers are written bare, and qtype 28 checks that qtype_name is looked
    // up from the number, here giving AAAA.
    DetectionEvent e = DetectionEvent::new_dns("::1", 0, "udp", "x.example", 28);
    e.timestamp = "T";
    e.node_id = "node";
    EXPECT_EQ(e.to_json(),
              R"({"protocol":"dns","detection_type":"DNS_QUERY","evidence_depth":"discovery","timestamp":"T",)"
              R"("client_ip":"::1","client_port":0,"transport":"udp","qname":"x.example","qtype":28,)"
              R"("qtype_name":"AAAA","node_id":"node"})");
}

TEST(DetectionEventJson, Escapes) {
    struct Row {
        std::string in, out;
    };
    for (const Row& r : std::vector<Row>{
             {"a\"b\\c\td\re\x01", R"(a\"b\\c\td\re\u0001)"},
             {"\b\f\n", R"(\b\f\n)"},
             {"\x1b\x1f", R"(\u001b\u001f)"},
             {"/\x7f", "/\x7f"},
             {"\xc3\xa9", "\xc3\xa9"},
             {std::string("\0", 1), R"(\u0000)"},
         }) {
        DetectionEvent e = fixed_tcp();
        e.username = r.in;
        std::string json = e.to_json();
        // Checking only the tail works because username is the only optional member set, so it
        // closes the object.
        const std::string want = ",\"username\":\"" + r.out + "\"}";
        EXPECT_TRUE(json.ends_with(want)) << json;
    }
}

TEST(DetectionEventJson, PortsAndQtypes) {
    struct Row {
        std::uint16_t qtype;
        const char* name;
    };
    // Values without a name, including 0, 99 and 65535, fall back to TYPE followed by the decimal
    // number.
    for (const Row& r : std::vector<Row>{{0, "TYPE0"}, {1, "A"}, {2, "NS"}, {5, "CNAME"}, {6, "SOA"}, {12, "PTR"},
                                         {15, "MX"}, {16, "TXT"}, {28, "AAAA"}, {33, "SRV"}, {255, "ANY"},
                                         {65535, "TYPE65535"}, {99, "TYPE99"}})
        EXPECT_EQ(qtype_name(r.qtype), r.name);
    // 65535 is the top of the uint16 port range, and it must come out as 65535.
    DetectionEvent e = DetectionEvent::new_dns("1.2.3.4", 65535, "tcp", "a", 0);
    std::string json = e.to_json();
    EXPECT_NE(json.find("\"client_port\":65535,"), std::string::npos);
    EXPECT_NE(json.find("\"qtype\":0,\"qtype_name\":\"TYPE0\""), std::string::npos);
}

TEST(EventTimestamp, FractionDigits) {
    struct Row {
        std::uint32_t nanos;
        const char* want;
    };
    // Whole groups of three trailing zero digits are dropped: whole seconds get no fraction, and
    // the rest get 3, 6 or 9 digits; e.g. 250000 ns is 0.000250 s, which needs 6 digits.
    for (const Row& r : std::vector<Row>{{0, "2021-02-03T04:05:06+00:00"},
                                         {120000000, "2021-02-03T04:05:06.120+00:00"},
                                         {500000000, "2021-02-03T04:05:06.500+00:00"},
                                         {250000, "2021-02-03T04:05:06.000250+00:00"},
                                         {1000, "2021-02-03T04:05:06.000001+00:00"},
                                         {1, "2021-02-03T04:05:06.000000001+00:00"},
                                         {999999999, "2021-02-03T04:05:06.999999999+00:00"}})
        EXPECT_EQ(rfc3339_event_time(1612325106, r.nanos), r.want);
}

TEST(EventTimestamp, CalendarDates) {
    struct Row {
        std::int64_t secs;
        const char* want;
    };
    // The rows cover the epoch, the second before it, the end of 1999, the day after the 2000 leap
    // day, the end of the 2024 leap day, the first second of 2100 and the last second of year
    // 9999.
    for (const Row& r : std::vector<Row>{{0, "1970-01-01T00:00:00+00:00"},
                                         {-1, "1969-12-31T23:59:59+00:00"},
                                         {946684799, "1999-12-31T23:59:59+00:00"},
                                         {951868800, "2000-03-01T00:00:00+00:00"},
                                         {1709251199, "2024-02-29T23:59:59+00:00"},
                                         {4102444800, "2100-01-01T00:00:00+00:00"},
                                         {253402300799, "9999-12-31T23:59:59+00:00"}})
        EXPECT_EQ(rfc3339_event_time(r.secs, 0), r.want) << r.secs;
}

}  // namespace
}  // namespace lurk
