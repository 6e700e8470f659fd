/*
 * Builds detection events, serializes each as one JSON object and carries them through a bounded
 * ring queue from many sinks to one receiver. TelemetrySink::send filters an event, then try_push
 * claims a cell without waiting; a full queue or a closed consumer drops the event and counts the
 * drop in queue_drops. The receiver pops in order, spins briefly while producers remain, then
 * sleeps on a strand timer that wake() cancels. Each live sink counts as one producer, and once
 * the last is gone receive() drains what is left and then reports Ended.
 */
#include "telemetry.hpp"

#include <bit>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"
#include "telemetry_queue.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace asio = boost::asio;

namespace lurk {

namespace {

// Tells the core this is a busy-wait, so a sibling hyper-thread gets the pipeline.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    // Other architectures compile spin_pause to nothing, so the spin in receive() becomes a plain
    // busy loop there.
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield" ::: "memory");
#endif
}

}  // namespace

// constinit forces constant initialization, so the target exists before any dynamic initializer
// could log through it.
static constinit log::Target kLog{"lurkmere_sink::telemetry"};

// ---- the event ----

DetectionEvent DetectionEvent::make(std::string_view protocol, std::string client_ip, std::uint16_t client_port) {
    // Fields not set here (username, database, application, the DNS fields, node_id) stay empty
    // optionals and are left out of the JSON.
    DetectionEvent e;
    // The event keeps only a view of protocol, so the text it points at must outlive the event.
    e.protocol = protocol;
    e.detection_type = "LURKMERE_TRIGGERED";
    e.evidence_depth = "interaction";
    e.timestamp = rfc3339_event_now();
    e.client_ip = std::move(client_ip);
    e.client_port = client_port;
    e.transport = "tcp";
    return e;
}

DetectionEvent DetectionEvent::new_dns(std::string client_ip, std::uint16_t client_port, std::string_view transport,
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
    // Inside this member function the unqualified name would find the data member, so lurk::
    // selects the free function.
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
        // Types outside the table keep their number, e.g. 65 becomes "TYPE65".
        default: return "TYPE" + std::to_string(qtype);
    }
}

namespace {
// Only the value is escaped; the key is appended as given, so callers pass literal keys that need
// no escaping.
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
// An absent value writes nothing, not even its comma, which is why every call comes after the
// required fields.
void put_optional(std::string& out, std::string_view key, const std::optional<std::string>& v) {
    if (!v) return;
    out.push_back(',');
    put_string(out, key, *v);
}
}  // namespace

// Seven required keys come first, then the optionals in a fixed order; raw_params keys follow the
// unordered_map's iteration order, which is not fixed.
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
    // qtype is a number, so it cannot go through put_optional, which takes a string.
    if (qtype) {
        out.push_back(',');
        put_number(out, "qtype", *qtype);
    }
    put_optional(out, "qtype_name", qtype_name);
    put_optional(out, "node_id", node_id);
    // An empty map leaves out the raw_params key entirely rather than writing an empty object.
    if (!raw_params.empty()) {
        out.append(",\"raw_params\":{");
        bool first = true;
        for (const auto& [k, v] : raw_params) {
            if (!first) out.push_back(',');
            first = false;
            out.push_back('"');
            // Unlike the field names above, these keys come from captured parameters, so they are
            // escaped too.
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
    // The reserve is only a size hint, e.g. 3 params reserve 256 + 192 = 448 bytes.
    out.reserve(256 + 64 * raw_params.size());
    append_json(out);
    return out;
}

// ---- the queue ----

DetectionQueue::DetectionQueue(asio::any_io_executor executor, std::size_t capacity)
    : capacity_(capacity), cells_(new Cell[capacity]), strand_(asio::make_strand(executor)), timer_(strand_) {
    // A cell's seq tells whose turn it is: seq == pos means free for a push at pos, seq == pos + 1
    // means filled for the pop at pos. With capacity 4, cell 1 starts at 1, a push at position 1
    // sets 2, and the pop sets 5, freeing it for position 5 one lap later.
    for (std::size_t i = 0; i < capacity_; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
}

// Moves from event only once a cell is claimed; a false return leaves event as it was.
bool DetectionQueue::try_push(DetectionEvent& event) {
    if (consumer_closed_.load(std::memory_order_acquire)) return false;
    std::size_t pos = enqueue_pos_.load(std::memory_order_relaxed);
    Cell* cell;
    for (;;) {
        cell = &cells_[pos % capacity_];
        std::size_t seq = cell->seq.load(std::memory_order_acquire);
        // Zero means the cell is free for this position; negative means it still holds the event
        // from one lap back, so the queue is full; positive means another producer took pos, so
        // the position is reloaded.
        auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
        if (diff == 0) {
            // On failure compare_exchange_weak writes the current position into pos, and a
            // spurious failure just loops again.
            if (enqueue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
        } else if (diff < 0) {
            return false;  // full
        } else {
            pos = enqueue_pos_.load(std::memory_order_relaxed);
        }
    }
    cell->value = std::move(event);
    // The release store publishes value to the acquire load in try_pop, so the consumer never
    // reads a half-written event.
    cell->seq.store(pos + 1, std::memory_order_release);
    // Pairs with the fence in receive(): either the consumer sees the event or we see it asleep.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (waiting_.load(std::memory_order_relaxed)) wake();
    return true;
}

// Nothing here competes for dequeue_pos_, so pops must come from the one receiver only.
bool DetectionQueue::try_pop(DetectionEvent& out) {
    Cell& cell = cells_[dequeue_pos_ % capacity_];
    std::size_t seq = cell.seq.load(std::memory_order_acquire);
    if (seq != dequeue_pos_ + 1) return false;
    out = std::move(cell.value);
    // Resetting the cell lets go of what the moved-from event still holds now rather than when the
    // cell is reused a lap later.
    cell.value = DetectionEvent{};
    cell.seq.store(dequeue_pos_ + capacity_, std::memory_order_release);
    ++dequeue_pos_;
    return true;
}

// The exchange lets only one of several concurrent wakers post; the cancel runs on the strand that
// owns timer_, and the captured shared_ptr keeps the queue alive until it does.
void DetectionQueue::wake() {
    if (waiting_.exchange(false, std::memory_order_acq_rel))
        asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
}

void DetectionQueue::remove_producer() {
    // fetch_sub returns the old count, so 1 means this was the last producer; the fence pairs with
    // receive()'s so either the receiver sees zero producers or this call sees it waiting.
    if (producers_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        wake();
    }
}

DetectionReceiver::DetectionReceiver(std::shared_ptr<DetectionQueue> queue) : queue_(std::move(queue)) {}

DetectionReceiver::~DetectionReceiver() {
    // A moved-from receiver holds no queue and closes nothing; closing makes every later try_push
    // fail at once.
    if (queue_) queue_->close_consumer();
}

asio::any_io_executor DetectionReceiver::executor() const { return queue_->strand_; }

asio::awaitable<DetectionReceiver::Status> DetectionReceiver::receive(
    DetectionEvent& out, std::optional<std::chrono::steady_clock::duration> timeout) {
    DetectionQueue& q = *queue_;
    // With no timeout the deadline never comes, so only wake() ends the wait.
    const auto deadline =
        timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point::max();
    for (;;) {
        if (q.try_pop(out)) co_return Status::Event;
        // Under a steady stream a short spin keeps the consumer awake, so producers rarely pay for
        // waking it.
        const auto spin_until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
        // The spin runs only while producers remain and for at most about 20 µs, reading the clock
        // once per 32 pop attempts.
        while (std::chrono::steady_clock::now() < spin_until && q.producers_.load(std::memory_order_relaxed) != 0) {
            for (int i = 0; i < 32; ++i) {
                if (q.try_pop(out)) co_return Status::Event;
                spin_pause();
            }
        }
        // Flag, fence, then pop again: a producer that pushed after the last failed pop but read
        // waiting_ as false is caught here instead of leaving its event asleep in the queue.
        q.waiting_.store(true, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (q.try_pop(out)) {
            q.waiting_.store(false, std::memory_order_relaxed);
            co_return Status::Event;
        }
        // One last pop picks up an event the final sink pushed before it left.
        if (q.producers_.load(std::memory_order_acquire) == 0) {
            q.waiting_.store(false, std::memory_order_relaxed);
            co_return q.try_pop(out) ? Status::Event : Status::Ended;
        }
        // A cancel from wake() completes with an error, so the loop starts over and pops; only
        // real expiry gives no error.
        q.timer_.expires_at(deadline);
        auto [ec] = co_await q.timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        q.waiting_.store(false, std::memory_order_relaxed);
        // A final pop on expiry returns an event pushed right at the deadline instead of Timeout.
        if (!ec) co_return q.try_pop(out) ? Status::Event : Status::Timeout;
    }
}

// ---- the sink ----

TelemetrySink::TelemetrySink(std::shared_ptr<DetectionQueue> queue, std::shared_ptr<TelemetryStats> stats)
    : queue_(std::move(queue)), stats_(std::move(stats)) {
    // Each sink registers as a producer; the receiver reports Ended only after every one is
    // destroyed.
    if (queue_) queue_->add_producer();
}
TelemetrySink::TelemetrySink(const TelemetrySink& o) : queue_(o.queue_), stats_(o.stats_) {
    if (queue_) queue_->add_producer();
}
// Moving leaves the source's queue_ null, so its destructor removes no producer and the count
// stays the same.
TelemetrySink::TelemetrySink(TelemetrySink&& o) noexcept : queue_(std::move(o.queue_)), stats_(std::move(o.stats_)) {}
TelemetrySink& TelemetrySink::operator=(const TelemetrySink& o) {
    // The temporary copy adds a producer, the move-assign releases this sink's old one, and the
    // emptied temporary's destructor does nothing.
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
    // Only TCP events are filtered: they pass when the protocol is http or dns, or the username
    // starts with "tw_". A tcp "postgres" event with username "admin" is dropped, one with
    // "tw_ops" is queued.
    if (event.transport == "tcp" && event.protocol != "http" && event.protocol != "dns" &&
        !(event.username && event.username->starts_with("tw_"))) {
        LURK_DEBUG(kLog, "Dropping non-tripwire TCP detection", log::text("protocol", event.protocol));
        return;
    }
    if (queue_->try_push(event)) return;
    const std::uint64_t total = stats_->queue_drops.fetch_add(1, std::memory_order_relaxed) + 1;
    // Warns only when the drop count is a power of two, so 1000 drops log 10 warnings (1, 2, 4 …
    // 512).
    if (std::has_single_bit(total))
        LURK_WARN(kLog, "telemetry queue full \u2014 dropping detection (shipper not keeping up or stalled)",
                  log::u64("total_drops", total));
}

TelemetryChannel make_telemetry_channel(asio::any_io_executor executor, std::size_t capacity,
                                        std::shared_ptr<TelemetryStats> stats) {
    // The sink and the receiver share this queue; the sink's constructor registers the first
    // producer.
    auto queue = std::make_shared<DetectionQueue>(std::move(executor), capacity);
    return TelemetryChannel{TelemetrySink(queue, std::move(stats)), DetectionReceiver(queue)};
}

}  // namespace lurk
