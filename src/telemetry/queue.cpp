#include "telemetry/queue.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>

#include "util/memory.hpp"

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

// Texts this short live inside the string itself.
const std::size_t kInlineCapacity = std::string().capacity();
// One map entry: its key and value, the next-node link and the cached hash.
constexpr std::size_t kNodeBytes = sizeof(std::pair<const std::string, std::string>) + 2 * sizeof(void*);
// Shorter repeats are not worth a copy on the way out.
constexpr std::size_t kShareFrom = 64;
// A drain after the queue held this much returns the free heap to the system: glibc keeps freed
// chunks in its arenas, so without this a burst's peak stays resident for the life of the process.
// A trim takes some milliseconds; ordinary events never fill this much, so it runs once a burst.
constexpr std::size_t kTrimAfterPeak = std::size_t{4} << 20;
// The consumer hands popped bytes back to the budget and to their kinds' shares in steps of this
// much, or of kReleaseEvents events, or when it finds the queue empty, so that producers and
// consumer do not pass the counters' cache lines to and fro on every event.
constexpr std::size_t kReleaseStep = std::size_t{64} << 10;
constexpr std::size_t kReleaseEvents = 256;

std::size_t text_bytes(const std::string& s) { return s.capacity() > kInlineCapacity ? s.capacity() + 1 : 0; }
std::size_t text_bytes(const std::optional<std::string>& s) { return s ? text_bytes(*s) : 0; }

using Field = std::optional<std::string> DetectionEvent::*;
constexpr Field kIdentityFields[] = {&DetectionEvent::username, &DetectionEvent::database,
                                     &DetectionEvent::application};

// The identity field a raw_params value repeats, if it is long enough to be kept once.
Field repeated_field(const DetectionEvent& e, const std::string& value) {
    if (value.size() < kShareFrom) return nullptr;
    for (Field f : kIdentityFields)
        if (e.*f && *(e.*f) == value) return f;
    return nullptr;
}

// A kind's share of n, at least one where n is: a queue of a few places still takes every kind.
std::size_t share_of(std::size_t n, unsigned percent, std::size_t most) {
    const std::size_t share = n / 100 * percent + n % 100 * percent / 100;
    return std::min(std::max(share, std::size_t{n != 0}), most);
}

}  // namespace

template <class Event, class Visit>
void DetectionQueue::for_each_held_once(Event& e, Visit&& visit) {
    std::size_t found = 0;
    for (auto& [key, value] : e.raw_params) {
        if (found == kMaxShared) return;
        if (Field f = repeated_field(e, value)) {
            ++found;
            visit(value, f);
        }
    }
}

EventKind DetectionQueue::kind_of(const DetectionEvent& e) {
    if (e.detection_type == std::string_view("DNS_QUERY")) return EventKind::Dns;
    if (e.detection_type == std::string_view("HTTP_BEACON")) return EventKind::Beacon;
    return EventKind::Tcp;
}

std::size_t DetectionQueue::queued_bytes(const DetectionEvent& e) {
    std::size_t n = text_bytes(e.timestamp) + text_bytes(e.client_ip) + text_bytes(e.qtype_name) + text_bytes(e.qname) +
                    text_bytes(e.node_id);
    for (Field f : kIdentityFields) n += text_bytes(e.*f);
    if (e.raw_params.bucket_count() > 1) n += e.raw_params.bucket_count() * sizeof(void*);
    for (const auto& [key, value] : e.raw_params) n += kNodeBytes + text_bytes(key) + text_bytes(value);
    for_each_held_once(e, [&](const std::string& value, Field) { n -= text_bytes(value); });
    return n;
}

DetectionQueue::DetectionQueue(asio::any_io_executor executor, std::size_t capacity, std::shared_ptr<TaskClock> clock,
                               std::size_t byte_budget, unsigned share_percent)
    : capacity_(capacity),
      byte_budget_(byte_budget),
      share_places_(share_of(capacity, share_percent, places_in(~std::uint64_t{0}))),
      share_bytes_(share_of(byte_budget, share_percent, bytes_in(~std::uint64_t{0}))),
      cells_(new Cell[capacity]),
      strand_(asio::make_strand(executor)),
      clock_(std::move(clock)),
      timer_(clock_->make_timer(strand_)) {
    for (std::size_t i = 0; i < capacity_; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
}

bool DetectionQueue::reserve_share(EventKind kind, std::size_t n) {
    std::atomic<std::uint64_t>& use = kinds_[static_cast<std::size_t>(kind)].use;
    std::uint64_t held = use.load(std::memory_order_relaxed);
    do {
        if (places_in(held) >= share_places_ || n > share_bytes_ - bytes_in(held)) return false;
    } while (!use.compare_exchange_weak(held, held + kOnePlace + n, std::memory_order_relaxed));
    return true;
}

bool DetectionQueue::reserve_bytes(std::size_t n) {
    std::size_t held = bytes_.load(std::memory_order_relaxed);
    do {
        if (n > byte_budget_ - held) return false;
    } while (!bytes_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    return true;
}

bool DetectionQueue::try_push(DetectionEvent& event) {
    if (consumer_closed_.load(std::memory_order_acquire)) return false;
    // The share and the bytes before a place: a claimed place must be filled, the others can be
    // handed back.
    const std::size_t cost = queued_bytes(event);
    const EventKind kind = kind_of(event);
    if (!reserve_share(kind, cost)) return false;
    if (!reserve_bytes(cost)) {
        release_share(kind, kOnePlace + cost);
        return false;
    }
    std::size_t pos = enqueue_pos_.load(std::memory_order_relaxed);
    Cell* cell;
    for (;;) {
        cell = &cells_[pos % capacity_];
        std::size_t seq = cell->seq.load(std::memory_order_acquire);
        auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
        if (diff == 0) {
            if (enqueue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
        } else if (diff < 0) {
            release_bytes(cost);
            release_share(kind, kOnePlace + cost);
            return false;  // full
        } else {
            pos = enqueue_pos_.load(std::memory_order_relaxed);
        }
    }
    cell->value = std::move(event);
    cell->bytes = cost;
    cell->kind = kind;
    cell->shared_count = 0;
    for_each_held_once(cell->value, [cell](std::string& value, Field f) {
        cell->shared[cell->shared_count++] = Shared{&value, f};
        std::string().swap(value);
    });
    cell->seq.store(pos + 1, std::memory_order_release);
    // Pairs with the fence in receive(): either the consumer sees the event or we see it asleep.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (waiting_.load(std::memory_order_relaxed)) wake();
    return true;
}

void DetectionQueue::release_popped() {
    if (popped_count_ == 0) return;
    peak_since_trim_ = std::max(peak_since_trim_, bytes_.load(std::memory_order_relaxed));
    release_bytes(std::exchange(popped_unreleased_, 0));
    popped_count_ = 0;
    for (std::size_t k = 0; k < kEventKinds; ++k)
        if (popped_use_[k] != 0) release_share(static_cast<EventKind>(k), std::exchange(popped_use_[k], 0));
}

bool DetectionQueue::try_pop(DetectionEvent& out) {
    Cell& cell = cells_[dequeue_pos_ % capacity_];
    std::size_t seq = cell.seq.load(std::memory_order_acquire);
    if (seq != dequeue_pos_ + 1) {
        release_popped();
        return false;
    }
    // The cell's map has not changed since the push, so the pointers into it still hold.
    for (std::uint8_t i = 0; i < cell.shared_count; ++i) *cell.shared[i].value = *(cell.value.*cell.shared[i].field);
    cell.shared_count = 0;
    out = std::move(cell.value);
    cell.value = DetectionEvent{};
    const std::size_t bytes = std::exchange(cell.bytes, 0);
    popped_unreleased_ += bytes;
    popped_use_[static_cast<std::size_t>(cell.kind)] += kOnePlace + bytes;
    ++popped_count_;
    if (popped_unreleased_ >= kReleaseStep || popped_count_ >= kReleaseEvents) release_popped();
    cell.seq.store(dequeue_pos_ + capacity_, std::memory_order_release);
    ++dequeue_pos_;
    return true;
}

void DetectionQueue::drained() {
    if (peak_since_trim_ < kTrimAfterPeak) return;
    peak_since_trim_ = 0;
    give_back_free_memory();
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
        q.drained();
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
