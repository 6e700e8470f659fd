#pragma once
// The bounded detection queue: lock-free on the producer side (a bounded ring of sequenced
// cells), one consumer that sleeps on a timer which producers cancel only when it is asleep.
// Bounded twice: by its count of places, and by the bytes its waiting events hold, so events of
// captured text near the session cap cannot take a node's memory. Each kind of event is bounded
// again by its share of both, so a flood of noise cannot crowd out the detections that matter.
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

#include "telemetry/config.hpp"
#include "telemetry/event.hpp"
#include "net/clock.hpp"

namespace lurk {

// The kinds that share the queue, each up to its share of it.
enum class EventKind : std::uint8_t { Tcp, Dns, Beacon };
inline constexpr std::size_t kEventKinds = 3;

class DetectionQueue : public std::enable_shared_from_this<DetectionQueue> {
public:
    // Each kind may hold share_percent of the places and of the bytes (at least one place).
    DetectionQueue(boost::asio::any_io_executor executor, std::size_t capacity,
                   std::shared_ptr<TaskClock> clock = steady_task_clock(),
                   std::size_t byte_budget = kQueueByteBudget, unsigned share_percent = kKindSharePercent);

    // Moves the event in; false (event untouched) when every place is taken, when the event's
    // bytes do not fit in what is left of the budget, when its kind already holds its share of
    // places or would go over its share of bytes, or when the consumer is gone.
    bool try_push(DetectionEvent& event);
    // Consumer only. The event comes out as it went in.
    bool try_pop(DetectionEvent& out);

    // The heap bytes an event holds while it waits: its texts' allocations and the map's nodes and
    // buckets. A long raw_params value that repeats username, database or application is kept once
    // while it waits, so it is not counted.
    static std::size_t queued_bytes(const DetectionEvent& event);
    // By its detection type; a type neither DNS nor beacon counts as a TCP login.
    static EventKind kind_of(const DetectionEvent& event);
    // What waiting events hold now, as queued_bytes counts it, with up to 64 KiB (or 256 events)
    // of popped events not yet handed back while the queue is not empty.
    std::size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
    // The places and bytes events of one kind hold now, counted as bytes() is.
    std::size_t places_of(EventKind kind) const { return places_in(use_of(kind)); }
    std::size_t bytes_of(EventKind kind) const { return bytes_in(use_of(kind)); }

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
    static constexpr std::size_t kMaxShared = 4;
    struct Cell {
        std::atomic<std::size_t> seq;
        DetectionEvent value;
        std::size_t bytes = 0;
        EventKind kind = EventKind::Tcp;
        std::uint8_t shared_count = 0;
        std::array<Shared, kMaxShared> shared;
    };
    // The raw_params values held once while their event waits, in the map's order: what the cost
    // leaves out is exactly what the push empties.
    template <class Event, class Visit>
    static void for_each_held_once(Event& event, Visit&& visit);

    // What one kind holds, in one word so that a place and its bytes are taken in one step: the
    // places above kUseBytesBits, the bytes below.
    static constexpr unsigned kUseBytesBits = 40;
    static constexpr std::uint64_t kOnePlace = std::uint64_t{1} << kUseBytesBits;
    static constexpr std::size_t places_in(std::uint64_t use) { return use >> kUseBytesBits; }
    static constexpr std::size_t bytes_in(std::uint64_t use) { return use & (kOnePlace - 1); }
    std::uint64_t use_of(EventKind kind) const {
        return kinds_[static_cast<std::size_t>(kind)].use.load(std::memory_order_relaxed);
    }
    bool reserve_share(EventKind kind, std::size_t n);
    void release_share(EventKind kind, std::uint64_t use) {
        kinds_[static_cast<std::size_t>(kind)].use.fetch_sub(use, std::memory_order_relaxed);
    }
    bool reserve_bytes(std::size_t n);
    void release_bytes(std::size_t n) { bytes_.fetch_sub(n, std::memory_order_relaxed); }
    // Consumer only.
    void release_popped();
    // Consumer only: hands freed memory back to the system once a burst has drained.
    void drained();
    void wake();

    struct alignas(64) KindUse {
        std::atomic<std::uint64_t> use{0};
    };

    std::size_t capacity_;
    std::size_t byte_budget_;
    std::size_t share_places_;
    std::size_t share_bytes_;
    std::unique_ptr<Cell[]> cells_;
    alignas(64) std::atomic<std::size_t> enqueue_pos_{0};
    alignas(64) std::atomic<std::size_t> bytes_{0};
    std::array<KindUse, kEventKinds> kinds_;
    alignas(64) std::size_t dequeue_pos_ = 0;
    std::size_t popped_unreleased_ = 0;
    std::size_t popped_count_ = 0;
    std::array<std::uint64_t, kEventKinds> popped_use_{};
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
