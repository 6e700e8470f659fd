/*
 * Each TelemetrySink holding a queue counts as one of its producers, so the receiver reports Ended
 * only after every copy is destroyed. send() drops TCP logins that are not tripwires, then pushes
 * without waiting and counts each failed push. make_telemetry_channel builds one queue shared by a
 * sink and a receiver.
 */
#include "telemetry/sink.hpp"

#include <bit>

#include "log/log.hpp"

namespace asio = boost::asio;

namespace lurk {

static constinit log::Target kLog{"lurkmere_sink::telemetry"};

TelemetrySink::TelemetrySink(std::shared_ptr<DetectionQueue> queue, std::shared_ptr<TelemetryStats> stats)
    : queue_(std::move(queue)), stats_(std::move(stats)) {
    if (queue_) queue_->add_producer();
}
TelemetrySink::TelemetrySink(const TelemetrySink& o) : queue_(o.queue_), stats_(o.stats_) {
    // A copy is a new producer; a move adds none, and its emptied source skips removal.
    if (queue_) queue_->add_producer();
}
TelemetrySink::TelemetrySink(TelemetrySink&& o) noexcept : queue_(std::move(o.queue_)), stats_(std::move(o.stats_)) {}
TelemetrySink& TelemetrySink::operator=(const TelemetrySink& o) {
    // The temporary copy registers a producer, and the move assignment then releases this sink's
    // old one.
    if (this != &o) *this = TelemetrySink(o);
    return *this;
}
TelemetrySink& TelemetrySink::operator=(TelemetrySink&& o) noexcept {
    if (this != &o) {
        if (queue_) queue_->remove_producer();
        queue_ = std::move(o.queue_);
        stats_ = std::move(o.stats_);
    }
    return *this;
}
TelemetrySink::~TelemetrySink() {
    if (queue_) queue_->remove_producer();
}

void TelemetrySink::send(DetectionEvent event) const {
    // Plain TCP logins pass only with a username starting "tw_".
    if (event.transport == "tcp" && event.protocol != "http" && event.protocol != "dns" &&
        !(event.username && event.username->starts_with("tw_"))) {
        LURK_DEBUG(kLog, "Dropping non-tripwire TCP detection", log::text("protocol", event.protocol));
        return;
    }
    if (queue_->try_push(event)) return;
    const std::uint64_t total = stats_->queue_drops.fetch_add(1, std::memory_order_relaxed) + 1;
    // Warns at drops 1, 2, 4, 8 and so on, so a long flood logs rarely.
    if (std::has_single_bit(total))
        LURK_WARN(kLog, "telemetry queue full \u2014 dropping detection (shipper not keeping up or stalled)",
                  log::u64("total_drops", total));
}

TelemetryChannel make_telemetry_channel(asio::any_io_executor executor, std::size_t capacity,
                                        std::shared_ptr<TelemetryStats> stats, std::shared_ptr<TaskClock> clock,
                                        std::size_t byte_budget, unsigned share_percent) {
    auto queue =
        std::make_shared<DetectionQueue>(std::move(executor), capacity, std::move(clock), byte_budget, share_percent);
    return TelemetryChannel{TelemetrySink(queue, std::move(stats)), DetectionReceiver(queue)};
}

}  // namespace lurk
