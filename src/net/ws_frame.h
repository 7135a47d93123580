// WebSocket framing for plain client links: the frame header as a server sends it, the masked
// frames a client sends, and the checks on what arrives. Pure functions on bytes, so the parser
// can be fed anything.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kc::net::ws {

enum Opcode : unsigned {
    CONTINUATION = 0x0,
    TEXT = 0x1,
    BINARY = 0x2,
    CLOSE = 0x8,
    PING = 0x9,
    PONG = 0xA,
};

// What is wrong with a frame; the link answers each with close code 1002.
enum class Fault {
    None,
    ReservedBits,
    MaskedByServer,
    UnknownOpcode,
    FragmentedControl,
    BigControl,
    Size,  // a length in a longer form than it needs, or above 2^63
};

struct Header {
    bool fin = false;
    unsigned opcode = 0;
    std::size_t header_size = 0;  // bytes before the payload
    std::uint64_t length = 0;     // of the payload
    bool control() const { return opcode >= CLOSE; }
};

// Parses a header at the front of `bytes`. Returns the number of bytes still missing before the
// header can be read (0 once `out` is set); `fault` says when the header is not acceptable.
std::size_t parse_header(const unsigned char* bytes, std::size_t size, Header& out, Fault& fault);

// The longest header a client sends: 2 bytes, an 8-byte length, the 4-byte mask key.
constexpr std::size_t MAX_CLIENT_HEADER = 14;

// Writes a final client frame's header with its mask key into `out`; returns its size.
std::size_t put_client_header(unsigned char* out, unsigned opcode, std::uint64_t length,
                              const std::array<unsigned char, 4>& key);

// Copies `n` payload bytes masked with `key`, `offset` bytes into the frame's payload.
void mask_copy(unsigned char* dst, const unsigned char* src, std::size_t n,
               const std::array<unsigned char, 4>& key, std::uint64_t offset);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF), as a text message must be.
bool valid_utf8(std::string_view text);

// A close code a peer may send: 1000-1003, 1007-1013, and 3000 up.
bool valid_close_code(unsigned code);

// Mask keys drawn from the system's secure generator, a batch at a time.
class MaskKeys {
  public:
    std::array<unsigned char, 4> next();

  private:
    std::array<unsigned char, 1024> _bytes{};
    std::size_t _at = sizeof(_bytes);
};

}  // namespace kc::net::ws
