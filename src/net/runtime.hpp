#pragma once
// The process's I/O runtime: one single-threaded io_context per worker thread. A busy port listens on
// every context (a SO_REUSEPORT group) and keeps each connection on the context that accepted it;
// other listeners deal their connections round-robin. Either way a connection's work stays on one
// thread with no cross-thread hand-off per operation (a shared multi-threaded context spends most of
// its time on wake-ups between threads).
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "net/task.hpp"

namespace lurk {

class IoPool {
public:
    explicit IoPool(std::size_t threads);
    IoPool(const IoPool&) = delete;
    IoPool& operator=(const IoPool&) = delete;

    // The context the main task runs on (the process's initial thread).
    boost::asio::io_context& main() { return *contexts_.front(); }
    boost::asio::any_io_executor next_executor();
    std::vector<boost::asio::any_io_executor> executors() const;
    // Runs every context; the calling thread runs main(). Returns only if every context stops.
    void run();

private:
    using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<Guard> guards_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};
};

// Makes `pool` the home of new connections for the rest of the process.
void install_connection_pool(IoPool* pool);

// The executor a newly accepted connection should live on: the next context of the installed
// pool, or, without one (unit tests), a strand of `fallback`.
boost::asio::any_io_executor connection_executor(const boost::asio::any_io_executor& fallback);

// The executors a listening port is spread over: the installed pool's contexts, as many as
// listener_group_size allows, or just `fallback` without a pool.
std::vector<boost::asio::any_io_executor> listener_executors(const boost::asio::any_io_executor& fallback);

// How many sockets one listening port may open with `contexts` workers and a descriptor limit of
// `max_descriptors`: at most 1/64 of the limit, so the system's nineteen busy ports keep their
// listeners under a third of it and leave the rest to connections; at least one.
std::size_t listener_group_size(std::size_t contexts, std::uint64_t max_descriptors);

// The executor for a connection accepted by a listener living on `listener`: that same context
// under the pool (no hand-off), or a strand of it without one.
boost::asio::any_io_executor accepted_executor(const boost::asio::any_io_executor& listener);

// Serves every socket of a listening group on its own context: `loop(socket)` for all but the
// first runs as a task of `kind` on its own, and the first's is returned for the caller to await,
// so its result and cancellation stay the caller's. `loop` must take what it keeps by value.
template <class Socket, class Loop>
auto serve_group(std::vector<Socket> sockets, TaskKind& kind, Loop loop) {
    for (std::size_t i = 1; i < sockets.size(); ++i) {
        auto ex = sockets[i].get_executor();
        boost::asio::co_spawn(ex, loop(std::move(sockets[i])), report_escape(kind));
    }
    return loop(std::move(sockets.front()));
}

// The number of processors this process may run on (its affinity mask), at least 1.
std::size_t usable_processors();

// The open-file limit before and after raising the soft limit to the hard one (stock systems start
// processes at a soft 1024 under a far higher hard limit). `error` is the errno of a refused raise,
// 0 otherwise. RLIM_INFINITY reads as UINT64_MAX.
struct DescriptorLimit {
    std::uint64_t soft_at_start = 0;
    std::uint64_t hard = 0;
    int error = 0;
};
DescriptorLimit raise_descriptor_limit();

}  // namespace lurk
