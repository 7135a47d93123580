#include "net/ws_frame.h"

#include <openssl/rand.h>

#include <cstring>
#include <random>

namespace kc::net::ws {

std::size_t parse_header(const unsigned char* b, std::size_t size, Header& out, Fault& fault) {
    fault = Fault::None;
    if (size < 2) return 2 - size;
    const unsigned len7 = b[1] & 0x7Fu;
    const bool masked = (b[1] & 0x80u) != 0;
    const std::size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (masked ? 4 : 0);
    if (size < need) return need - size;
    out.fin = (b[0] & 0x80u) != 0;
    out.opcode = b[0] & 0x0Fu;
    out.header_size = need;
    if (len7 == 126) {
        out.length = (std::uint64_t{b[2]} << 8) | b[3];
        if (out.length < 126) fault = Fault::Size;
    } else if (len7 == 127) {
        out.length = 0;
        for (int i = 0; i < 8; ++i) out.length = (out.length << 8) | b[2 + i];
        if (out.length < 65536 || (out.length >> 63) != 0) fault = Fault::Size;
    } else {
        out.length = len7;
    }
    if ((b[0] & 0x70u) != 0) fault = Fault::ReservedBits;  // no extension was agreed
    else if (masked) fault = Fault::MaskedByServer;
    else if (out.opcode > BINARY && out.opcode != CLOSE && out.opcode != PING && out.opcode != PONG)
        fault = Fault::UnknownOpcode;
    else if (out.control() && !out.fin) fault = Fault::FragmentedControl;
    else if (out.control() && out.length > 125) fault = Fault::BigControl;
    return 0;
}

std::size_t put_client_header(unsigned char* out, unsigned opcode, std::uint64_t length,
                              const std::array<unsigned char, 4>& key) {
    out[0] = static_cast<unsigned char>(0x80u | opcode);
    std::size_t n = 2;
    if (length < 126) {
        out[1] = static_cast<unsigned char>(0x80u | length);
    } else if (length < 65536) {
        out[1] = 0x80u | 126u;
        out[2] = static_cast<unsigned char>(length >> 8);
        out[3] = static_cast<unsigned char>(length);
        n = 4;
    } else {
        out[1] = 0x80u | 127u;
        for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<unsigned char>(length >> (56 - 8 * i));
        n = 10;
    }
    std::memcpy(out + n, key.data(), 4);
    return n + 4;
}

void mask_copy(unsigned char* dst, const unsigned char* src, std::size_t n,
               const std::array<unsigned char, 4>& key, std::uint64_t offset) {
    // The key as it falls from this offset on, eight bytes wide.
    unsigned char k8[8];
    for (int i = 0; i < 8; ++i) k8[i] = key[(offset + static_cast<unsigned>(i)) % 4];
    std::uint64_t k;
    std::memcpy(&k, k8, 8);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, src + i, 8);
        w ^= k;
        std::memcpy(dst + i, &w, 8);
    }
    for (; i < n; ++i) dst[i] = src[i] ^ k8[i % 8];
}

bool valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        // Most text is ASCII: eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            if ((w & 0x8080808080808080ull) != 0) break;
            i += 8;
        }
        if (i >= n) break;
        const unsigned c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned lo = 0x80, hi = 0xBF;  // the range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c == 0xE0) {
            len = 3;
            lo = 0xA0;  // no overlong forms
        } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
            len = 3;
        } else if (c == 0xED) {
            len = 3;
            hi = 0x9F;  // no surrogates
        } else if (c == 0xF0) {
            len = 4;
            lo = 0x90;
        } else if (c >= 0xF1 && c <= 0xF3) {
            len = 4;
        } else if (c == 0xF4) {
            len = 4;
            hi = 0x8F;  // nothing past U+10FFFF
        } else {
            return false;
        }
        if (n - i < len || p[i + 1] < lo || p[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k)
            if ((p[i + k] & 0xC0u) != 0x80u) return false;
        i += len;
    }
    return true;
}

bool valid_close_code(unsigned code) {
    // 1004-1006 and 1015 are never sent on the wire; 5000 and up are not close codes at all.
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
           (code >= 3000 && code <= 4999);
}

std::array<unsigned char, 4> MaskKeys::next() {
    if (_at + 4 > _bytes.size()) {
        if (RAND_bytes(_bytes.data(), static_cast<int>(_bytes.size())) != 1) {
            std::random_device rd;  // the generator failed: the system's device instead
            for (auto& b : _bytes) b = static_cast<unsigned char>(rd());
        }
        _at = 0;
    }
    std::array<unsigned char, 4> k;
    std::memcpy(k.data(), _bytes.data() + _at, 4);
    _at += 4;
    return k;
}

}  // namespace kc::net::ws
