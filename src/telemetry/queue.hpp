#pragma once
// The bounded detection queue: lock-free on the producer side (a bounded ring of sequenced
// cells), one consumer that sleeps on a timer which producers cancel only when it is asleep.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "telemetry/event.hpp"
#include "net/clock.hpp"

namespace lurk {

class DetectionQueue : public std::enable_shared_from_this<DetectionQueue> {
public:
    DetectionQueue(boost::asio::any_io_executor executor, std::size_t capacity,
                   std::shared_ptr<TaskClock> clock = steady_task_clock());

    // Moves the event in; false (event untouched) when full or when the consumer is gone.
    bool try_push(DetectionEvent& event);
    // Consumer only.
    bool try_pop(DetectionEvent& out);

    void add_producer() { producers_.fetch_add(1, std::memory_order_relaxed); }
    void remove_producer();
    void close_consumer() { consumer_closed_.store(true, std::memory_order_release); }

private:
    friend class DetectionReceiver;
    struct Cell {
        std::atomic<std::size_t> seq;
        DetectionEvent value;
    };
    void wake();

    std::size_t capacity_;
    std::unique_ptr<Cell[]> cells_;
    alignas(64) std::atomic<std::size_t> enqueue_pos_{0};
    alignas(64) std::size_t dequeue_pos_ = 0;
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
