#pragma once
// The TLS settings of every outgoing connection (the ingest URL, the cloud endpoints).
#include <expected>
#include <memory>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

namespace lurk {

// A client context trusting the system's certificate store (SSL_CERT_FILE and SSL_CERT_DIR name
// another, as OpenSSL reads them), verifying the peer's certificate chain, and speaking TLS 1.2 or
// later. The host name is checked per connection: HttpClient sends it as the server name and
// verifies the certificate against it. Fails only when the trust store cannot be set up.
std::expected<std::shared_ptr<boost::asio::ssl::context>, boost::system::error_code> make_tls_client_context();

}  // namespace lurk
