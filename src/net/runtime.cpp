/*
 * Runs the process's I/O on a pool of single-threaded io_contexts, each held open by a work guard
 * so it keeps running while it has nothing to do. run() starts one thread per context after the
 * first and runs the first on the calling thread. A process-wide atomic pointer, set once by
 * install_connection_pool, decides where new connections and listening groups go; without it, each
 * falls back to the listener's own executor. The descriptor-limit and processor-count helpers feed
 * the sizing of the pool and of listener groups.
 */
#include "net/runtime.hpp"

#include <algorithm>
#include <cerrno>
#include <sched.h>
#include <sys/resource.h>
#include <thread>

#include <boost/asio/strand.hpp>

#include "log/log.hpp"

namespace lurk {

namespace {
// Null until a pool is installed. The release store in install_connection_pool pairs with the
// acquire loads below, so a reader that sees the pointer also sees the pool built.
std::atomic<IoPool*> g_pool{nullptr};
}

IoPool::IoPool(std::size_t threads) {
    // A request for zero threads gets one, so contexts_ is never empty and front() and the modulo
    // in next_executor stay defined.
    if (threads == 0) threads = 1;
    for (std::size_t i = 0; i < threads; ++i) {
        contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
        // Without the guard a context with no pending work would return from run() at once, for
        // instance before any socket is opened on it.
        guards_.emplace_back(contexts_.back()->get_executor());
    }
}

boost::asio::any_io_executor IoPool::next_executor() {
    // Round-robin over the contexts: with 4 contexts, calls return 0, 1, 2, 3, 0 and so on.
    // Relaxed order is enough because only the spread matters.
    return contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]->get_executor();
}

std::vector<boost::asio::any_io_executor> IoPool::executors() const {
    std::vector<boost::asio::any_io_executor> out;
    out.reserve(contexts_.size());
    for (const auto& ctx : contexts_) out.emplace_back(ctx->get_executor());
    return out;
}

namespace {

constinit log::Target kLog{"lurkmere_sink"};
constinit TaskKind kWorkerTask{kLog, "worker"};

// A handler that throws unwinds out of run(); the context is left able to run on, and must, as
// the connections it holds are served nowhere else.
void run_context(boost::asio::io_context& ctx) {
    // Only a normal return from run() (the context stopped) ends the loop; after an exception is
    // logged, the same context runs again.
    for (;;) {
        try {
            ctx.run();
            return;
        } catch (...) {
            kWorkerTask.escaped(std::current_exception());
        }
    }
}

}  // namespace

void IoPool::run() {
    // Starts at 1 because context 0 runs on the calling thread.
    for (std::size_t i = 1; i < contexts_.size(); ++i)
        threads_.emplace_back([ctx = contexts_[i].get()] { run_context(*ctx); });
    run_context(*contexts_.front());
    // Reached once the main context stops; it then waits for every other context to stop.
    for (auto& t : threads_) t.join();
}

void install_connection_pool(IoPool* pool) { g_pool.store(pool, std::memory_order_release); }

boost::asio::any_io_executor connection_executor(const boost::asio::any_io_executor& listener, ConnectionHome home) {
    IoPool* pool = g_pool.load(std::memory_order_acquire);
    // Without a pool, a strand of the listener's executor keeps one connection's handlers from
    // running at the same time.
    if (!pool) return boost::asio::make_strand(listener);
    // Staying is no hand-off: the connection runs on the thread that accepted it.
    if (home == ConnectionHome::Listener) return listener;
    return pool->next_executor();
}

std::size_t listener_group_size(std::size_t contexts, std::uint64_t max_descriptors) {
    // Worked case: with 8 contexts and a limit of 1024, 1024/64 = 16 is clamped to 8. A limit of
    // 256 gives 4. A limit of 32 gives 0, raised to 1.
    return std::clamp<std::uint64_t>(max_descriptors / 64, 1, std::max<std::size_t>(contexts, 1));
}

std::vector<boost::asio::any_io_executor> listener_executors(const boost::asio::any_io_executor& fallback) {
    IoPool* pool = g_pool.load(std::memory_order_acquire);
    if (!pool) return {fallback};
    auto executors = pool->executors();
    rlimit limit{};
    std::uint64_t descriptors = UINT64_MAX;
    // If getrlimit fails or the limit is infinite, descriptors stays UINT64_MAX, so the group uses
    // every context.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) descriptors = limit.rlim_cur;
    // The size never exceeds the count of contexts, so this only trims, keeping the first
    // contexts.
    executors.resize(listener_group_size(executors.size(), descriptors));
    return executors;
}

DescriptorLimit raise_descriptor_limit() {
    DescriptorLimit out;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        out.error = errno;
        return out;
    }
    const auto figure = [](rlim_t v) { return v == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(v); };
    out.soft_at_start = figure(limit.rlim_cur);
    out.hard = figure(limit.rlim_max);
    // If setrlimit fails, errno is recorded, but soft_at_start and hard still report what was
    // read.
    if (limit.rlim_cur != limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) out.error = errno;
    }
    return out;
}

std::size_t usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    // hardware_concurrency may return 0, hence the floor of 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace lurk
