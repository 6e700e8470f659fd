#pragma once
// The bounded detection queue: lock-free on the producer side (a bounded ring of sequenced
// cells), one consumer that sleeps on a timer which producers cancel only when it is asleep.
// Bounded twice: by its count of places, and by the bytes its waiting events hold, so events of
// captured text near the session cap cannot take a node's memory.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "telemetry/event.hpp"
#include "net/clock.hpp"

namespace lurk {

inline constexpr std::size_t kQueueByteBudget = std::size_t{32} << 20;

class DetectionQueue : public std::enable_shared_from_this<DetectionQueue> {
public:
    DetectionQueue(boost::asio::any_io_executor executor, std::size_t capacity,
                   std::shared_ptr<TaskClock> clock = steady_task_clock(),
                   std::size_t byte_budget = kQueueByteBudget);

    // Moves the event in; false (event untouched) when every place is taken, when the event's
    // bytes do not fit in what is left of the budget, or when the consumer is gone.
    bool try_push(DetectionEvent& event);
    // Consumer only. The event comes out as it went in.
    bool try_pop(DetectionEvent& out);

    // The heap bytes an event holds while it waits: its texts' allocations and the map's nodes and
    // buckets. A long raw_params value that repeats username, database or application is kept once
    // while it waits, so it is not counted.
    static std::size_t queued_bytes(const DetectionEvent& event);
    // What waiting events hold now, as queued_bytes counts it, with up to 64 KiB of popped events
    // not yet handed back while the queue is not empty.
    std::size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

    void add_producer() { producers_.fetch_add(1, std::memory_order_relaxed); }
    void remove_producer();
    void close_consumer() { consumer_closed_.store(true, std::memory_order_release); }

private:
    friend class DetectionReceiver;
    // A raw_params value emptied while its event waits, and the field it repeats.
    struct Shared {
        std::string* value;
        std::optional<std::string> DetectionEvent::*field;
    };
    struct Cell {
        std::atomic<std::size_t> seq;
        DetectionEvent value;
        std::size_t bytes = 0;
        std::uint8_t shared_count = 0;
        std::array<Shared, 4> shared;
    };
    bool reserve_bytes(std::size_t n);
    void release_bytes(std::size_t n) { bytes_.fetch_sub(n, std::memory_order_relaxed); }
    // Consumer only.
    void release_popped();
    // Consumer only: hands freed memory back to the system once a burst has drained.
    void drained();
    void wake();

    std::size_t capacity_;
    std::size_t byte_budget_;
    std::unique_ptr<Cell[]> cells_;
    alignas(64) std::atomic<std::size_t> enqueue_pos_{0};
    alignas(64) std::atomic<std::size_t> bytes_{0};
    alignas(64) std::size_t dequeue_pos_ = 0;
    std::size_t popped_unreleased_ = 0;
    std::size_t peak_since_trim_ = 0;
    alignas(64) std::atomic<bool> waiting_{false};
    std::atomic<std::size_t> producers_{0};
    std::atomic<bool> consumer_closed_{false};
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    std::shared_ptr<TaskClock> clock_;
    std::unique_ptr<TaskTimer> timer_;
};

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
    // The clock its time-outs are measured on, for the shipper's own timing.
    const std::shared_ptr<TaskClock>& clock() const;

private:
    std::shared_ptr<DetectionQueue> queue_;
};

}  // namespace lurk
