#include "shipping/start.hpp"

#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "codec/text.hpp"
#include "log/log.hpp"
#include "net/task.hpp"
#include "shipping/cloudwatch_shipper.hpp"
#include "shipping/ingest_shipper.hpp"
#include "util/sched.hpp"

namespace asio = boost::asio;

namespace lurk {

static constinit log::Target kLog{"lurkmere_sink::telemetry"};
static constinit TaskKind kShipperTask{kLog, "ingest_shipper"};
// The kernel's shortest: about one request's round trip to a nearby control server.
constexpr auto kShipperSlice = std::chrono::microseconds(100);

asio::awaitable<std::expected<TelemetrySink, Error>> start_telemetry(TelemetryConfig config) {
    auto ex = co_await asio::this_coro::executor;
    auto stats = std::make_shared<TelemetryStats>();

    if (config.ingest_url) {
        auto client = IngestClient::create(std::chrono::seconds(10));
        if (!client) co_return std::unexpected(client.error());
        LURK_INFO(kLog, "telemetry: HTTP ingest mode (self-host)", log::display("url", redact_url(*config.ingest_url)));
        // One request in flight goes as fast as its round trips. On a context shared with connection
        // tasks every step of one waits its turn behind theirs, so the shipper has a context and a
        // thread of its own, asleep while the control server answers; its short slices let it run
        // as soon as an answer wakes it, even on CPUs the connection threads keep busy. The process
        // ends with _Exit, so the thread is never joined.
        auto home = std::make_shared<asio::io_context>(1);
        auto channel = make_telemetry_channel(home->get_executor(), config.queue_capacity, stats,
                                              steady_task_clock(), config.queue_bytes);
        auto shipper_ex = channel.receiver.executor();
        asio::co_spawn(shipper_ex,
                       run_ingest_shipper(std::move(channel.receiver), std::move(*client), *config.ingest_url,
                                          config.ingest_token, stats),
                       report_escape(kShipperTask));
        std::string failed;
        try {
            std::thread([home] {
                (void)request_short_slice(kShipperSlice);  // only a hint: without it, slower, not wrong
                home->run();
            }).detach();
        } catch (const std::system_error& e) {
            failed = e.what();
        }
        if (!failed.empty()) co_return std::unexpected(Error{"Thread(" + debug_quoted(failed) + ")"});
        co_return std::move(channel.sink);
    }
    auto channel = make_telemetry_channel(ex, config.queue_capacity, stats, steady_task_clock(), config.queue_bytes);
    auto started = co_await start_cloudwatch_logs(config, std::move(channel.receiver), stats);
    if (!started) co_return std::unexpected(started.error());
    co_return std::move(channel.sink);
}

}  // namespace lurk
