/*
 * Starts the telemetry pipeline. It makes a shared stats record and a bounded channel, then hands
 * the channel's receiving end to one of two shippers and returns the sending end as the sink. The
 * HTTP ingest shipper is used when an ingest URL is configured; otherwise the CloudWatch Logs path
 * is used.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "log/log.hpp"
#include "telemetry.hpp"
#include "telemetry_cloudwatch.hpp"
#include "telemetry_ingest.hpp"
#include "util/task.hpp"

namespace asio = boost::asio;

namespace lurk {

static constinit log::Target kLog{"lurkmere_sink::telemetry"};
static constinit TaskKind kShipperTask{kLog, "ingest_shipper"};

asio::awaitable<std::expected<TelemetrySink, Error>> start_telemetry(TelemetryConfig config) {
    auto ex = co_await asio::this_coro::executor;
    auto stats = std::make_shared<TelemetryStats>();
    auto channel = make_telemetry_channel(ex, config.queue_capacity, stats);

    if (config.ingest_url) {
        // Each ingest POST, up to its response head, is bounded by ten seconds. Failing to set up
        // the TLS context aborts start-up.
        auto client = IngestClient::create(std::chrono::seconds(10));
        if (!client) co_return std::unexpected(client.error());
        LURK_INFO(kLog, "telemetry: HTTP ingest mode (self-host)", log::display("url", redact_url(*config.ingest_url)));
        auto shipper_ex = channel.receiver.executor();
        // The shipper runs detached on the receiver's executor, so start-up does not wait for it.
        // An exception escaping it goes to report_escape with this task's kind.
        asio::co_spawn(shipper_ex,
                       run_ingest_shipper(std::move(channel.receiver), std::move(*client), *config.ingest_url,
                                          config.ingest_token, stats),
                       report_escape(kShipperTask));
    } else {
        auto started = co_await start_cloudwatch_logs(config, std::move(channel.receiver), stats);
        if (!started) co_return std::unexpected(started.error());
    }
    co_return std::move(channel.sink);
}

}  // namespace lurk
