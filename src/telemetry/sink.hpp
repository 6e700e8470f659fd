#pragma once
// The never-waiting sink every server sends detections to.
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "telemetry/event.hpp"
#include "telemetry/queue.hpp"
#include "telemetry/stats.hpp"

namespace lurk {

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
                                        std::shared_ptr<TelemetryStats> stats,
                                        std::shared_ptr<TaskClock> clock = steady_task_clock(),
                                        std::size_t byte_budget = kQueueByteBudget,
                                        unsigned share_percent = kKindSharePercent);

}  // namespace lurk
