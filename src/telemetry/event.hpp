#pragma once
// The detection event and its JSON form.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace lurk {

// Text with static storage duration, which may therefore travel to any thread and outlive any
// connection. It can be made only at compile time (a string literal, or a constexpr view of one):
// a constant expression cannot point at automatic or heap storage.
class StaticText {
public:
    constexpr StaticText() = default;
    consteval StaticText(const char* text) : view_(text) {}
    consteval StaticText(std::string_view text) : view_(text) {}

    constexpr std::string_view view() const { return view_; }
    constexpr operator std::string_view() const { return view_; }
    friend constexpr bool operator==(StaticText a, std::string_view b) { return a.view_ == b; }
    friend std::ostream& operator<<(std::ostream& os, StaticText t);

private:
    std::string_view view_;
};

struct DetectionEvent {
    StaticText protocol;
    StaticText detection_type;
    StaticText evidence_depth;
    std::string timestamp;
    std::string client_ip;
    std::uint16_t client_port = 0;
    StaticText transport;
    std::optional<std::string> username;
    std::optional<std::string> database;
    std::optional<std::string> application;
    std::optional<std::string> qname;
    std::optional<std::uint16_t> qtype;
    std::optional<std::string> qtype_name;
    std::optional<std::string> node_id;
    std::unordered_map<std::string, std::string> raw_params;

    // A TCP plugin's event: "LURKMERE_TRIGGERED", "interaction", "tcp", stamped now.
    static DetectionEvent make(StaticText protocol, std::string client_ip, std::uint16_t client_port);
    // A DNS query's event: "dns", "DNS_QUERY", "discovery", with qtype_name derived from qtype.
    static DetectionEvent new_dns(std::string client_ip, std::uint16_t client_port, StaticText transport,
                                  std::string qname, std::uint16_t qtype);

    // The compact JSON object shipped downstream; byte-exact key order and escapes.
    std::string to_json() const;
    void append_json(std::string& out) const;
};

std::string qtype_name(std::uint16_t qtype);

}  // namespace lurk
