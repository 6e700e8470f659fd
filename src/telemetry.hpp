#pragma once
// The detection event, the bounded detection queue and the never-waiting sink in front of it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "util/error.hpp"

namespace lurk {

struct DetectionEvent {
    std::string_view protocol;
    std::string_view detection_type;
    std::string_view evidence_depth;
    std::string timestamp;
    std::string client_ip;
    std::uint16_t client_port = 0;
    std::string_view transport;
    std::optional<std::string> username;
    std::optional<std::string> database;
    std::optional<std::string> application;
    std::optional<std::string> qname;
    std::optional<std::uint16_t> qtype;
    std::optional<std::string> qtype_name;
    std::optional<std::string> node_id;
    std::unordered_map<std::string, std::string> raw_params;

    // A TCP plugin's event: "LURKMERE_TRIGGERED", "interaction", "tcp", stamped now.
    static DetectionEvent make(std::string_view protocol, std::string client_ip, std::uint16_t client_port);
    // A DNS query's event: "dns", "DNS_QUERY", "discovery", with qtype_name derived from qtype.
    static DetectionEvent new_dns(std::string client_ip, std::uint16_t client_port, std::string_view transport,
                                  std::string qname, std::uint16_t qtype);

    // The compact JSON object shipped downstream; byte-exact key order and escapes.
    std::string to_json() const;
    void append_json(std::string& out) const;
};

std::string qtype_name(std::uint16_t qtype);

struct TelemetryStats {
    std::atomic<std::uint64_t> events_shipped{0};
    std::atomic<std::uint64_t> flush_failures{0};
    std::atomic<std::uint64_t> queue_drops{0};
};

struct TelemetryConfig {
    std::string log_group;
    std::string log_stream;
    std::optional<std::string> ingest_url;
    std::optional<std::string> ingest_token;
    std::size_t queue_capacity = 10000;
    std::size_t batch_size = 100;
    std::uint64_t flush_interval_ms = 500;
};

class DetectionQueue;

// The consumer end of the detection queue; owned by the one shipper task. The shipper must run on
// executor() (a strand of the queue's own).
class DetectionReceiver {
public:
    enum class Status { Event, Timeout, Ended };

    explicit DetectionReceiver(std::shared_ptr<DetectionQueue> queue);
    DetectionReceiver(DetectionReceiver&&) noexcept = default;
    DetectionReceiver& operator=(DetectionReceiver&&) noexcept = default;
    ~DetectionReceiver();

    // Waits for the next event (Event), for the queue's end (Ended) or, with a timeout, for the
    // timeout to pass with no event (Timeout). A waiting event always wins over the timeout.
    boost::asio::awaitable<Status> receive(DetectionEvent& out,
                                           std::optional<std::chrono::steady_clock::duration> timeout = {});
    boost::asio::any_io_executor executor() const;

private:
    std::shared_ptr<DetectionQueue> queue_;
};

// The cloneable sending handle every server holds. send() never waits.
class TelemetrySink {
public:
    TelemetrySink(std::shared_ptr<DetectionQueue> queue, std::shared_ptr<TelemetryStats> stats);
    TelemetrySink(const TelemetrySink& other);
    TelemetrySink(TelemetrySink&& other) noexcept;
    TelemetrySink& operator=(const TelemetrySink& other);
    TelemetrySink& operator=(TelemetrySink&& other) noexcept;
    ~TelemetrySink();

    void send(DetectionEvent event) const;
    const std::shared_ptr<TelemetryStats>& stats() const { return stats_; }

private:
    std::shared_ptr<DetectionQueue> queue_;
    std::shared_ptr<TelemetryStats> stats_;
};

// A queue with its sink and receiver, not yet attached to a shipper (start_telemetry and tests).
struct TelemetryChannel {
    TelemetrySink sink;
    DetectionReceiver receiver;
};
TelemetryChannel make_telemetry_channel(boost::asio::any_io_executor executor, std::size_t capacity,
                                        std::shared_ptr<TelemetryStats> stats);

// Creates the queue and the stats, starts the one shipper (CloudWatch Logs, or ingest when
// ingest_url is present) and returns the sink. Fails only when the ingest client cannot be built.
boost::asio::awaitable<std::expected<TelemetrySink, Error>> start_telemetry(TelemetryConfig config);

}  // namespace lurk
