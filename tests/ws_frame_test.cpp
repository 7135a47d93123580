// The plain link's framing on bytes: headers as servers send them and the faults the link
// refuses, client frames masked piece by piece, and the UTF-8 and close-code checks.
#include "net/ws_frame.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace kc::net::ws;

namespace {

std::vector<unsigned char> bytes(std::initializer_list<int> b) {
    std::vector<unsigned char> v;
    for (int x : b) v.push_back(static_cast<unsigned char>(x));
    return v;
}

}  // namespace

TEST(WsFrame, HeadersAreReadOnlyWhenWholeAndFaultsAreNamed) {
    struct Case {
        const char* name;
        std::vector<unsigned char> in;
        std::size_t missing;
        Fault fault;
        unsigned opcode;
        std::uint64_t length;
        std::size_t header_size;
        bool fin;
    };
    const Case cases[] = {
        {"nothing yet", {}, 2, Fault::None, 0, 0, 0, false},
        {"one byte", bytes({0x81}), 1, Fault::None, 0, 0, 0, false},
        {"short text", bytes({0x81, 0x05}), 0, Fault::None, TEXT, 5, 2, true},
        {"binary, not final", bytes({0x02, 0x7D}), 0, Fault::None, BINARY, 125, 2, false},
        {"16-bit length, half of it", bytes({0x81, 0x7E, 0x01}), 1, Fault::None, 0, 0, 0, false},
        {"16-bit length", bytes({0x81, 0x7E, 0x01, 0x00}), 0, Fault::None, TEXT, 256, 4, true},
        {"64-bit length, 3 bytes short", bytes({0x82, 0x7F, 0, 0, 0, 0, 0}), 3, Fault::None, 0,
         0, 0, false},
        {"64-bit length", bytes({0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}), 0, Fault::None,
         BINARY, 65536, 10, true},
        {"16-bit form for 125", bytes({0x81, 0x7E, 0x00, 0x7D}), 0, Fault::Size, TEXT, 125, 4,
         true},
        {"64-bit form for 65535", bytes({0x81, 0x7F, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}), 0,
         Fault::Size, TEXT, 65535, 10, true},
        {"64-bit length, top bit", bytes({0x81, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0}), 0, Fault::Size,
         TEXT, 0x8000000000000000ull, 10, true},
        {"reserved bit", bytes({0xC1, 0x01}), 0, Fault::ReservedBits, TEXT, 1, 2, true},
        {"masked by the server", bytes({0x81, 0x81, 1, 2, 3, 4}), 0, Fault::MaskedByServer, TEXT,
         1, 6, true},
        {"masked, key not here yet", bytes({0x81, 0x81, 1, 2}), 2, Fault::None, 0, 0, 0, false},
        {"unknown opcode", bytes({0x83, 0x00}), 0, Fault::UnknownOpcode, 3, 0, 2, true},
        {"ping in pieces", bytes({0x09, 0x00}), 0, Fault::FragmentedControl, PING, 0, 2, false},
        {"ping of 126 bytes", bytes({0x89, 0x7E, 0x00, 0x7E}), 0, Fault::BigControl, PING, 126, 4,
         true},
        {"close of 125 bytes", bytes({0x88, 0x7D}), 0, Fault::None, CLOSE, 125, 2, true},
    };
    for (const auto& c : cases) {
        Header h;
        Fault f = Fault::ReservedBits;
        const std::size_t missing = parse_header(c.in.data(), c.in.size(), h, f);
        EXPECT_EQ(missing, c.missing) << c.name;
        if (missing > 0) continue;
        EXPECT_EQ(f, c.fault) << c.name;
        EXPECT_EQ(h.opcode, c.opcode) << c.name;
        EXPECT_EQ(h.length, c.length) << c.name;
        EXPECT_EQ(h.header_size, c.header_size) << c.name;
        EXPECT_EQ(h.fin, c.fin) << c.name;
    }
}

// A client frame built as the link sends a long one (header, then the payload masked in
// pieces whose offsets are not multiples of four) unmasks to the payload, whatever its size.
TEST(WsFrame, ClientFramesMaskedInPiecesUnmaskToThePayload) {
    const std::array<unsigned char, 4> key{0x12, 0xA5, 0x00, 0xFF};
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{125}, std::size_t{126},
                          std::size_t{65535}, std::size_t{65536}, std::size_t{100003}}) {
        std::string payload(n, '\0');
        for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(i * 31 + 7);
        std::vector<unsigned char> frame(MAX_CLIENT_HEADER + n);
        const std::size_t head = put_client_header(frame.data(), TEXT, n, key);
        for (std::size_t at = 0; at < n;) {
            const std::size_t piece = std::min<std::size_t>(n - at, 4099);
            mask_copy(frame.data() + head + at,
                      reinterpret_cast<const unsigned char*>(payload.data()) + at, piece, key, at);
            at += piece;
        }
        frame.resize(head + n);
        // Read back as a server would.
        EXPECT_EQ(frame[0], 0x81) << n;
        ASSERT_NE(frame[1] & 0x80, 0) << "a client frame is masked";
        const unsigned len7 = frame[1] & 0x7F;
        std::uint64_t len = len7;
        std::size_t at = 2;
        if (len7 == 126) {
            len = (std::uint64_t{frame[2]} << 8) | frame[3];
            at = 4;
        } else if (len7 == 127) {
            len = 0;
            for (int i = 0; i < 8; ++i) len = (len << 8) | frame[2 + i];
            at = 10;
        }
        EXPECT_EQ(len, n);
        EXPECT_EQ(len7, n < 126 ? n : n < 65536 ? 126u : 127u) << "the shortest form, " << n;
        EXPECT_EQ(at + 4, head);
        std::string back(n, '\0');
        for (std::size_t i = 0; i < n; ++i)
            back[i] = static_cast<char>(frame[head + i] ^ frame[at + i % 4]);
        EXPECT_TRUE(back == payload) << n;
    }
}

TEST(WsFrame, TextMustBeWellFormedUtf8) {
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii, longer than eight bytes", true},
        {"1234567\xC3\xA9", true},                    // é right after the ASCII run
        {"\xE2\x82\xAC and \xF0\x9D\x84\x9E", true},  // € and a clef past the BMP
        {"\xF4\x8F\xBF\xBF", true},                   // U+10FFFF
        {"\xED\x9F\xBF", true},                       // U+D7FF, just below the surrogates
        {"\xC0\x80", false},                          // overlong NUL
        {"\xE0\x80\xAF", false},                      // overlong
        {"\xF0\x8F\xBF\xBF", false},                  // overlong
        {"\xED\xA0\x80", false},                      // a surrogate
        {"\xF4\x90\x80\x80", false},                  // past U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"abc\x80", false},                           // a continuation with no lead
        {"12345678\xE2\x82", false},                  // cut short at the end
        {"\xC3(", false},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.text), c.ok) << '"' << c.text << '"';
}

TEST(WsFrame, CloseCodesAPeerMaySend) {
    // As IANA registers them: 1014 (bad gateway) is one; from 5000 up none is.
    for (unsigned code : {1000u, 1001u, 1003u, 1007u, 1011u, 1013u, 1014u, 3000u, 4401u, 4999u})
        EXPECT_TRUE(valid_close_code(code)) << code;
    for (unsigned code : {0u, 999u, 1004u, 1005u, 1006u, 1015u, 1016u, 2999u, 5000u, 65535u})
        EXPECT_FALSE(valid_close_code(code)) << code;
}

TEST(WsFrame, MaskKeysVary) {
    MaskKeys keys;
    std::set<std::array<unsigned char, 4>> seen;
    for (int i = 0; i < 600; ++i) seen.insert(keys.next());  // more than one batch
    EXPECT_GT(seen.size(), 590u);
}
