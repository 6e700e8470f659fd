#include "telemetry/queue.hpp"

#include <boost/asio/post.hpp>

namespace asio = boost::asio;

namespace lurk {

namespace {

// Tells the core this is a busy-wait, so a sibling hyper-thread gets the pipeline.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield" ::: "memory");
#endif
}

}  // namespace

DetectionQueue::DetectionQueue(asio::any_io_executor executor, std::size_t capacity, std::shared_ptr<TaskClock> clock)
    : capacity_(capacity),
      cells_(new Cell[capacity]),
      strand_(asio::make_strand(executor)),
      clock_(std::move(clock)),
      timer_(clock_->make_timer(strand_)) {
    for (std::size_t i = 0; i < capacity_; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
}

bool DetectionQueue::try_push(DetectionEvent& event) {
    if (consumer_closed_.load(std::memory_order_acquire)) return false;
    std::size_t pos = enqueue_pos_.load(std::memory_order_relaxed);
    Cell* cell;
    for (;;) {
        cell = &cells_[pos % capacity_];
        std::size_t seq = cell->seq.load(std::memory_order_acquire);
        auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
        if (diff == 0) {
            if (enqueue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
        } else if (diff < 0) {
            return false;  // full
        } else {
            pos = enqueue_pos_.load(std::memory_order_relaxed);
        }
    }
    cell->value = std::move(event);
    cell->seq.store(pos + 1, std::memory_order_release);
    // Pairs with the fence in receive(): either the consumer sees the event or we see it asleep.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (waiting_.load(std::memory_order_relaxed)) wake();
    return true;
}

bool DetectionQueue::try_pop(DetectionEvent& out) {
    Cell& cell = cells_[dequeue_pos_ % capacity_];
    std::size_t seq = cell.seq.load(std::memory_order_acquire);
    if (seq != dequeue_pos_ + 1) return false;
    out = std::move(cell.value);
    cell.value = DetectionEvent{};
    cell.seq.store(dequeue_pos_ + capacity_, std::memory_order_release);
    ++dequeue_pos_;
    return true;
}

void DetectionQueue::wake() {
    if (waiting_.exchange(false, std::memory_order_acq_rel))
        asio::post(strand_, [self = shared_from_this()] { self->timer_->cancel(); });
}

void DetectionQueue::remove_producer() {
    if (producers_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        wake();
    }
}

DetectionReceiver::DetectionReceiver(std::shared_ptr<DetectionQueue> queue) : queue_(std::move(queue)) {}

DetectionReceiver::~DetectionReceiver() {
    if (queue_) queue_->close_consumer();
}

asio::any_io_executor DetectionReceiver::executor() const { return queue_->strand_; }

const std::shared_ptr<TaskClock>& DetectionReceiver::clock() const { return queue_->clock_; }

asio::awaitable<DetectionReceiver::Status> DetectionReceiver::receive(
    DetectionEvent& out, std::optional<std::chrono::steady_clock::duration> timeout) {
    DetectionQueue& q = *queue_;
    const auto deadline = timeout ? q.clock_->now() + *timeout : std::chrono::steady_clock::time_point::max();
    for (;;) {
        if (q.try_pop(out)) co_return Status::Event;
        // Under a steady stream a short spin keeps the consumer awake, so producers rarely pay for
        // waking it.
        const auto spin_until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
        while (std::chrono::steady_clock::now() < spin_until && q.producers_.load(std::memory_order_relaxed) != 0) {
            for (int i = 0; i < 32; ++i) {
                if (q.try_pop(out)) co_return Status::Event;
                spin_pause();
            }
        }
        q.waiting_.store(true, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (q.try_pop(out)) {
            q.waiting_.store(false, std::memory_order_relaxed);
            co_return Status::Event;
        }
        if (q.producers_.load(std::memory_order_acquire) == 0) {
            q.waiting_.store(false, std::memory_order_relaxed);
            co_return q.try_pop(out) ? Status::Event : Status::Ended;
        }
        const bool expired = co_await q.timer_->wait_until(deadline);
        q.waiting_.store(false, std::memory_order_relaxed);
        if (expired) co_return q.try_pop(out) ? Status::Event : Status::Timeout;
    }
}

}  // namespace lurk
