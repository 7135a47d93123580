#include "net/tls.h"

#include <openssl/ssl.h>

namespace kc::net {

std::filesystem::path bundled_ca_file(const std::filesystem::path& executable_dir) {
    return executable_dir / "cacert.pem";
}

std::shared_ptr<boost::asio::ssl::context> make_tls_context(const std::filesystem::path& ca_file,
                                                            std::string* error) {
    namespace ssl = boost::asio::ssl;
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
    ctx->set_verify_mode(ssl::verify_peer);
    boost::system::error_code ec;
    ctx->load_verify_file(ca_file.string(), ec);
    if (ec && error != nullptr) *error = ca_file.string() + ": " + ec.message();
    return ctx;
}

}  // namespace kc::net
