#include "metrics.hpp"

namespace lurk {

// The CloudWatch metrics backend is not available in this build; start-up reports it.
boost::asio::awaitable<std::expected<void, Error>> start_cloudwatch_metrics(std::shared_ptr<DetectionCounters>,
                                                                            std::shared_ptr<TelemetryStats>) {
    co_return std::unexpected(Error{"Unsupported(\"the cloudwatch metrics backend is not available in this build; "
                                    "use --metrics none\")"});
}

}  // namespace lurk
