// The TLS client settings every outgoing connection uses, over a loopback connection to a TLS
// server made here: which certificates are trusted, the host-name check the HTTP client adds, and
// the oldest protocol version accepted.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/http_client.hpp"
#include "net/tls.hpp"

namespace asio = boost::asio;
namespace ssl = asio::ssl;

namespace lurk {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Key make_key() { return Key(EVP_EC_gen("P-256"), EVP_PKEY_free); }

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    ASSERT_NE(e, nullptr);
    X509_add_ext(cert, e, -1);
    X509_EXTENSION_free(e);
}

// A certificate for `key` named `cn`, signed by `issuer` (itself when null) with `issuer_key`.
Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, const char* alt_name) {
    static long serial = 1;
    Cert c(X509_new(), X509_free);
    X509_set_version(c.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 86400);
    X509_set_pubkey(c.get(), key);
    X509_NAME* name = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : c.get();
    if (alt_name) {
        add_extension(c.get(), signer, NID_basic_constraints, "CA:FALSE");
        add_extension(c.get(), signer, NID_subject_alt_name, alt_name);
    } else {
        add_extension(c.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(c.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    X509_sign(c.get(), issuer_key, EVP_sha256());
    return c;
}

void write_pem(const std::filesystem::path& path, X509* cert) {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_X509(f, cert);
    std::fclose(f);
}

// SSL_CERT_FILE and SSL_CERT_DIR for one case, restored afterwards.
class TrustEnvironment {
public:
    TrustEnvironment(const std::filesystem::path& file, const std::filesystem::path& dir) {
        for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
            const char* v = std::getenv(name);
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        ::setenv("SSL_CERT_FILE", file.c_str(), 1);
        ::setenv("SSL_CERT_DIR", dir.c_str(), 1);
    }
    ~TrustEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name, value->c_str(), 1);
            else
                ::unsetenv(name);
        }
    }

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

enum class Trust { File, Dir, None };

struct Case {
    const char* name;
    Trust trust;
    const char* target_host;  // what the client connects to and verifies
    int server_max_version;   // 0: the newest both know
    bool accepted;
};

struct Outcome {
    std::optional<HttpFailure> failure;
    unsigned status = 0;
    int server_version = 0;  // as negotiated, when the server's handshake succeeded
};

// Serves one connection on `acceptor` with `ctx`: the handshake, one request head, a 204.
asio::awaitable<void> serve_one(asio::ip::tcp::acceptor& acceptor, ssl::context& ctx, int& version) {
    auto [aec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), ctx);
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    version = SSL_version(stream.native_handle());
    std::string head;
    auto [rec, n] = co_await asio::async_read_until(stream, asio::dynamic_buffer(head), "\r\n\r\n",
                                                    asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    const std::string reply = "HTTP/1.1 204 No Content\r\n\r\n";
    co_await asio::async_write(stream, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
}

class TlsClientContext : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/lurk_tls_test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        std::filesystem::create_directory(dir_ / "empty");
        std::filesystem::create_directory(dir_ / "hashed");
        ca_key_ = make_key();
        ca_ = make_cert(ca_key_.get(), "lurk test CA", nullptr, ca_key_.get(), nullptr);
        leaf_key_ = make_key();
        leaf_ = make_cert(leaf_key_.get(), "lurk.test", ca_.get(), ca_key_.get(), "DNS:lurk.test");
        write_pem(dir_ / "ca.pem", ca_.get());
        char hashed[16];
        std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(ca_.get()));
        write_pem(dir_ / "hashed" / hashed, ca_.get());
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    Outcome run(const Case& c) {
        const auto nowhere = dir_ / "absent.pem";
        TrustEnvironment env(c.trust == Trust::File ? dir_ / "ca.pem" : nowhere,
                             c.trust == Trust::Dir ? dir_ / "hashed" : dir_ / "empty");
        auto client_ctx = make_tls_client_context();
        EXPECT_TRUE(client_ctx.has_value());
        if (!client_ctx) return {};
        // The system's security level alone refuses old versions on this OpenSSL; lowering it on
        // both ends leaves the context's own settings to decide.
        SSL_CTX_set_security_level((*client_ctx)->native_handle(), 0);

        ssl::context server_ctx(ssl::context::tls_server);
        SSL_CTX_set_security_level(server_ctx.native_handle(), 0);
        SSL_CTX_set_min_proto_version(server_ctx.native_handle(), TLS1_VERSION);
        if (c.server_max_version) SSL_CTX_set_max_proto_version(server_ctx.native_handle(), c.server_max_version);
        SSL_CTX_use_certificate(server_ctx.native_handle(), leaf_.get());
        SSL_CTX_use_PrivateKey(server_ctx.native_handle(), leaf_key_.get());

        asio::io_context io;
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        Outcome out;
        asio::co_spawn(io, serve_one(acceptor, server_ctx, out.server_version), [](std::exception_ptr) {});

        auto client = std::make_shared<HttpClient>(*client_ctx);
        HttpTarget target;
        target.tls = true;
        target.host = c.target_host;
        target.port = std::to_string(acceptor.local_endpoint().port());
        target.address = asio::ip::make_address("127.0.0.1");
        target.port_number = acceptor.local_endpoint().port();
        target.origin = "https://" + target.host + ":" + target.port;
        const std::string wire = "GET / HTTP/1.1\r\nHost: " + target.host + "\r\n\r\n";
        HttpStatusReader reader;
        const auto limit = std::chrono::milliseconds(5000);
        const HttpBounds bounds{std::chrono::steady_clock::now() + limit, limit, limit, limit};
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto sent = co_await client->send(target, wire, reader, bounds);
                if (!sent) out.failure = sent.error();
                out.status = reader.status;
                io.stop();
            },
            [](std::exception_ptr ep) {
                if (ep) std::rethrow_exception(ep);
            });
        io.run();
        return out;
    }

    std::filesystem::path dir_;
    Key ca_key_{nullptr, EVP_PKEY_free};
    Cert ca_{nullptr, X509_free};
    Key leaf_key_{nullptr, EVP_PKEY_free};
    Cert leaf_{nullptr, X509_free};
};

TEST_F(TlsClientContext, TrustHostNameAndVersion) {
    const Case cases[] = {
        {"issuer trusted through SSL_CERT_FILE", Trust::File, "lurk.test", 0, true},
        {"issuer trusted through SSL_CERT_DIR", Trust::Dir, "lurk.test", 0, true},
        {"issuer not trusted", Trust::None, "lurk.test", 0, false},
        {"certificate for another host name", Trust::File, "other.test", 0, false},
        {"server speaks at most TLS 1.1", Trust::File, "lurk.test", TLS1_1_VERSION, false},
        {"server speaks at most TLS 1.0", Trust::File, "lurk.test", TLS1_VERSION, false},
        {"server speaks at most TLS 1.2", Trust::File, "lurk.test", TLS1_2_VERSION, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome out = run(c);
        if (c.accepted) {
            EXPECT_FALSE(out.failure.has_value());
            EXPECT_EQ(out.status, 204u);
            EXPECT_GE(out.server_version, TLS1_2_VERSION);
        } else {
            ASSERT_TRUE(out.failure.has_value());
            EXPECT_EQ(out.failure->stage, HttpFailure::Stage::Handshake);
            EXPECT_FALSE(out.failure->timed_out);
            EXPECT_EQ(out.server_version, 0);
        }
    }
}

}  // namespace
}  // namespace lurk
