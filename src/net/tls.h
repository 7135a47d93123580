// The TLS client context every HTTPS request and WSS link uses: TLS 1.2 or later, peers
// verified against one PEM bundle only (the bundled Mozilla list, or a test CA).
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace kc::net {

// The bundle beside the executable in `executable_dir`.
std::filesystem::path bundled_ca_file(const std::filesystem::path& executable_dir);

// A client context trusting exactly the certificates in `ca_file`. When the file cannot be
// loaded the context trusts nothing, so every TLS connection fails verification (never the
// reverse), and `error` says why.
std::shared_ptr<boost::asio::ssl::context> make_tls_context(const std::filesystem::path& ca_file,
                                                            std::string* error = nullptr);

}  // namespace kc::net
