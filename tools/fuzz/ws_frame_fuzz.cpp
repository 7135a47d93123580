// libFuzzer target: the plain link's frame checks on any bytes. The header parser never reads
// past what it is given and agrees with itself however much of the input it sees; the UTF-8
// check accepts exactly what Beast's checker accepts.
#include "net/ws_frame.h"

#include <boost/beast/websocket/detail/utf8_checker.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kc::net::ws;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    if (valid_utf8(in) != boost::beast::websocket::detail::check_utf8(in.data(), in.size()))
        std::abort();

    // Each prefix in a buffer of its own, so reading past it is caught.
    Header whole;
    Fault whole_fault;
    const std::size_t whole_missing = parse_header(data, size, whole, whole_fault);
    for (std::size_t n = 0; n <= std::min<std::size_t>(size, 16); ++n) {
        std::vector<unsigned char> prefix(data, data + n);
        Header h;
        Fault f;
        const std::size_t missing = parse_header(prefix.data(), n, h, f);
        if (missing == 0) {
            if (h.header_size > n || h.header_size < 2 || h.header_size > MAX_CLIENT_HEADER)
                std::abort();
            // Once readable, more bytes change nothing.
            if (whole_missing != 0 || h.header_size != whole.header_size ||
                h.length != whole.length || h.opcode != whole.opcode || f != whole_fault)
                std::abort();
        } else if (n + missing > MAX_CLIENT_HEADER) {
            std::abort();
        }
    }
    return 0;
}
