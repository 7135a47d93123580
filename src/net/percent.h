#pragma once

#include <string>
#include <string_view>

namespace kc::net {

// Percent-encodes the UTF-8 bytes of `text` for a query value: letters, digits and "_.-~/"
// stay; every other byte becomes "%XX" with upper-case hexadecimal digits.
std::string percent_encode(std::string_view text);
// The same for one path segment: "/" is encoded too.
std::string percent_encode_segment(std::string_view text);

// Standard base64 with padding.
std::string base64(std::string_view bytes);

}  // namespace kc::net
