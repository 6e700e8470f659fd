/*
 * Builds detection events, names DNS query types and writes each event as one compact JSON object
 * through small helpers that append to the caller's string. make fills a TCP envelope and new_dns
 * a DNS one, both stamped with the current time; to_json reserves a buffer and hands it to
 * append_json, which writes the keys in a fixed order.
 */
#include "telemetry/event.hpp"

#include <ostream>

#include "codec/text.hpp"
#include "util/time.hpp"

namespace lurk {

// Streams the text's view, so a StaticText prints as its characters.
std::ostream& operator<<(std::ostream& os, StaticText t) { return os << t.view(); }

DetectionEvent DetectionEvent::make(StaticText protocol, std::string client_ip, std::uint16_t client_port) {
    DetectionEvent e;
    e.protocol = protocol;
    e.detection_type = "LURKMERE_TRIGGERED";
    e.evidence_depth = "interaction";
    // The timestamp is taken when the event is built, not when it is shipped.
    e.timestamp = rfc3339_event_now();
    e.client_ip = std::move(client_ip);
    e.client_port = client_port;
    e.transport = "tcp";
    return e;
}

DetectionEvent DetectionEvent::new_dns(std::string client_ip, std::uint16_t client_port, StaticText transport,
                                       std::string qname, std::uint16_t qtype) {
    DetectionEvent e;
    e.protocol = "dns";
    e.detection_type = "DNS_QUERY";
    e.evidence_depth = "discovery";
    e.timestamp = rfc3339_event_now();
    e.client_ip = std::move(client_ip);
    e.client_port = client_port;
    e.transport = transport;
    e.qname = std::move(qname);
    e.qtype = qtype;
    // The member of the same name hides the free function here, so lurk:: is needed to call it.
    e.qtype_name = lurk::qtype_name(qtype);
    return e;
}

std::string qtype_name(std::uint16_t qtype) {
    switch (qtype) {
        case 1: return "A";
        case 2: return "NS";
        case 5: return "CNAME";
        case 6: return "SOA";
        case 12: return "PTR";
        case 15: return "MX";
        case 16: return "TXT";
        case 28: return "AAAA";
        case 33: return "SRV";
        case 255: return "ANY";
        // Unlisted types keep their number, e.g. 65 yields "TYPE65".
        default: return "TYPE" + std::to_string(qtype);
    }
}

namespace {
void put_string(std::string& out, std::string_view key, std::string_view value) {
    out.push_back('"');
    out.append(key);
    out.append("\":\"");
    append_json_escaped(out, value);
    out.push_back('"');
}
void put_number(std::string& out, std::string_view key, std::uint64_t value) {
    out.push_back('"');
    out.append(key);
    out.append("\":");
    out.append(std::to_string(value));
}
// Absent values write nothing, not even the comma, so these calls must follow the required fields.
void put_optional(std::string& out, std::string_view key, const std::optional<std::string>& v) {
    if (!v) return;
    out.push_back(',');
    put_string(out, key, *v);
}
}  // namespace

void DetectionEvent::append_json(std::string& out) const {
    out.push_back('{');
    put_string(out, "protocol", protocol);
    out.push_back(',');
    put_string(out, "detection_type", detection_type);
    out.push_back(',');
    put_string(out, "evidence_depth", evidence_depth);
    out.push_back(',');
    put_string(out, "timestamp", timestamp);
    out.push_back(',');
    put_string(out, "client_ip", client_ip);
    out.push_back(',');
    put_number(out, "client_port", client_port);
    out.push_back(',');
    put_string(out, "transport", transport);
    put_optional(out, "username", username);
    put_optional(out, "database", database);
    put_optional(out, "application", application);
    put_optional(out, "qname", qname);
    // qtype is numeric, so it is written directly rather than through put_optional.
    if (qtype) {
        out.push_back(',');
        put_number(out, "qtype", *qtype);
    }
    put_optional(out, "qtype_name", qtype_name);
    put_optional(out, "node_id", node_id);
    // An empty map omits the raw_params key; keys inside it are escaped, as they come from
    // captured input, and their order follows the map's iteration.
    if (!raw_params.empty()) {
        out.append(",\"raw_params\":{");
        bool first = true;
        for (const auto& [k, v] : raw_params) {
            if (!first) out.push_back(',');
            first = false;
            out.push_back('"');
            append_json_escaped(out, k);
            out.append("\":\"");
            append_json_escaped(out, v);
            out.push_back('"');
        }
        out.push_back('}');
    }
    out.push_back('}');
}

std::string DetectionEvent::to_json() const {
    std::string out;
    // A size hint only, e.g. 2 params reserve 256 + 128 = 384 bytes; longer output still grows the
    // string.
    out.reserve(256 + 64 * raw_params.size());
    append_json(out);
    return out;
}

}  // namespace lurk
