/*
 * Builds the client TLS context: default trust store, required peer verification, no protocol
 * older than TLS 1.2. The first step that fails returns its error code, and nothing is thrown.
 */
#include "net/tls.hpp"

namespace lurk {

namespace ssl = boost::asio::ssl;

std::expected<std::shared_ptr<ssl::context>, boost::system::error_code> make_tls_client_context() {
    boost::system::error_code ec;
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    ctx->set_default_verify_paths(ec);
    if (ec) return std::unexpected(ec);
    ctx->set_verify_mode(ssl::verify_peer, ec);
    if (ec) return std::unexpected(ec);
    ctx->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1,
                     ec);
    if (ec) return std::unexpected(ec);
    return ctx;
}

}  // namespace lurk
