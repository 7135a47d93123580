// A name server on 127.0.0.1:53 that never answers, where the test namespace sends lookups
// (scripts/isolated.sh). Bound with SO_REUSEPORT where there is one, so two test programs running
// at once can both play it: whichever gets a query, nobody answers.
#pragma once

#include "support/temp_dir.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/socket.h>
#endif

namespace kc::test {

class SilentNameServer {
  public:
    SilentNameServer() : _socket(_io) {
        EXPECT_NE(read_file("/etc/resolv.conf").find("nameserver 127.0.0.1"), std::string::npos)
            << "run under scripts/isolated.sh";
        _socket.open(boost::asio::ip::udp::v4());
        _socket.set_option(boost::asio::socket_base::reuse_address(true));
#if !defined(_WIN32)
        using reuse_port = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
        _socket.set_option(reuse_port(true));
#endif
        _socket.bind({boost::asio::ip::make_address("127.0.0.1"), 53});
    }

  private:
    boost::asio::io_context _io;
    boost::asio::ip::udp::socket _socket;
};

}  // namespace kc::test
