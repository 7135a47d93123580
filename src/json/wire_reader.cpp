#include "json/wire.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace kc::json {
namespace {

namespace bj = boost::json;

// Appends a code point as UTF-8; surrogate code points are encoded like any other (WTF-8),
// which is how a lone surrogate escape survives a round trip.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Length of the UTF-8 sequence (surrogates allowed) starting at p, or 0 when it is invalid.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = p[0];
    const std::size_t avail = static_cast<std::size_t>(end - p);
    auto cont = [&](std::size_t i) { return i < avail && (p[i] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
        if (c == 0xF4 && p[1] > 0x8F) return 0;  // beyond U+10FFFF
        return 4;
    }
    return 0;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Characters that end a plain run inside a string: the quote, the backslash, control
// characters (not allowed raw) and the start of a multi-byte sequence (to be validated).
struct StopTable {
    bool stop[256]{};
    constexpr StopTable() {
        for (int i = 0; i < 0x20; ++i) stop[i] = true;
        stop[static_cast<unsigned char>('"')] = true;
        stop[static_cast<unsigned char>('\\')] = true;
        for (int i = 0x80; i < 0x100; ++i) stop[i] = true;
    }
};
constexpr StopTable STRING_STOP{};

// The first byte of [p, end) that ends a plain run, eight bytes at a time: names and texts
// are most of a frame's bytes, and a byte-by-byte look-up was the reader's main cost.
const char* plain_run_end(const char* p, const char* end) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    while (end - p >= 8) {
        std::uint64_t x;
        std::memcpy(&x, p, 8);
        const std::uint64_t quote = x ^ (ones * '"');
        const std::uint64_t backslash = x ^ (ones * '\\');
        // Per byte: the high bit of (v - 1) & ~v is set for a zero byte of v, of
        // (x - 0x20) & ~x for a byte below 0x20; x's own high bit marks a multi-byte sequence.
        // A borrow can mark bytes above a true one, never below it, so the lowest mark is true.
        const std::uint64_t marks = (((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) |
                                     ((x - ones * 0x20) & ~x) | x) &
                                    highs;
        if (marks != 0) {
            const int bit = std::endian::native == std::endian::little ? std::countr_zero(marks)
                                                                       : std::countl_zero(marks);
            return p + bit / 8;
        }
        p += 8;
    }
    while (p != end && !STRING_STOP.stop[static_cast<unsigned char>(*p)]) ++p;
    return p;
}

class Parser {
  public:
    Parser(const char* begin, const char* end) : _p(begin), _end(end) {}

    bool parse_document(bj::value& out) {
        skip_ws();
        if (!parse_value(out, 0)) return false;
        skip_ws();
        return _p == _end;
    }

    // The same language as parse_document, read without building values: only the top-level
    // "type" and the members of the last top-level "values" object are kept.
    bool scan_tags_document(TagsScan& out) {
        skip_ws();
        if (_p == _end) return false;
        if (*_p != '{') {
            if (!skip_value(0)) return false;
            skip_ws();
            out.kind = TagsScan::Other;
            return _p == _end;
        }
        ++_p;  // the root object, at depth 1
        skip_ws();
        bool values_object = false;
        if (_p != _end && *_p == '}') {
            ++_p;
        } else {
            std::string key;
            for (;;) {
                skip_ws();
                if (_p == _end || *_p != '"') return false;
                std::string_view kv;
                if (!parse_string(kv)) return false;
                key.assign(kv);
                skip_ws();
                if (_p == _end || *_p != ':') return false;
                ++_p;
                skip_ws();
                if (_p == _end) return false;
                // A repeated member: the last one counts, as when the object is read whole.
                if (key == "type") {
                    out.type_is_text = *_p == '"';
                    out.type.clear();
                    if (out.type_is_text) {
                        std::string_view tv;
                        if (!parse_string(tv)) return false;
                        out.type.assign(tv);
                    } else if (!skip_value(1)) {
                        return false;
                    }
                } else if (key == "values") {
                    out.members.clear();
                    out.keys.clear();
                    values_object = *_p == '{';
                    if (!(values_object ? scan_members(out, 2) : skip_value(1))) return false;
                } else if (!skip_value(1)) {
                    return false;
                }
                skip_ws();
                if (_p == _end) return false;
                if (*_p == ',') {
                    ++_p;
                    continue;
                }
                if (*_p == '}') {
                    ++_p;
                    break;
                }
                return false;
            }
        }
        skip_ws();
        if (_p != _end) return false;
        if (!values_object) out.members.clear();
        out.kind = out.type_is_text && out.type == "tags" && values_object ? TagsScan::Tags
                                                                           : TagsScan::Other;
        return true;
    }

  private:
    const char* _p;
    const char* _end;
    std::string _scratch;

    bool scan_members(TagsScan& out, int depth) {
        if (depth > MAX_DEPTH) return false;
        ++_p;  // '{'
        skip_ws();
        if (_p != _end && *_p == '}') {
            ++_p;
            return true;
        }
        for (;;) {
            skip_ws();
            if (_p == _end || *_p != '"') return false;
            std::string_view key;
            if (!plain_string(key)) {
                if (!parse_string(key)) return false;
                if (key.data() == _scratch.data()) key = out.keys.emplace_back(key);  // unescaped
            }
            skip_ws();
            if (_p == _end || *_p != ':') return false;
            ++_p;
            skip_ws();
            const char* raw = _p;
            // Tag values are mostly numbers and plain texts: read here, the rest by the grammar.
            std::string_view text;
            if (_p == _end) return false;
            if (*_p == '"' ? !plain_string(text) && !skip_value(depth)
                           : !(is_digit(*_p) ? skip_number() : skip_value(depth)))
                return false;
            out.members.emplace_back(key,
                                     std::string_view(raw, static_cast<std::size_t>(_p - raw)));
            skip_ws();
            if (_p == _end) return false;
            if (*_p == ',') {
                ++_p;
                continue;
            }
            if (*_p == '}') {
                ++_p;
                return true;
            }
            return false;
        }
    }

    // parse_value's grammar and depth limit, building nothing.
    bool skip_value(int depth) {
        if (_p == _end) return false;
        switch (*_p) {
            case '{':
                return skip_container(depth + 1, '}');
            case '[':
                return skip_container(depth + 1, ']');
            case '"': {
                std::string_view sv;
                return parse_string(sv);
            }
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            case 'N':
                return literal("NaN");
            case 'I':
                return literal("Infinity");
            default:
                return skip_number();
        }
    }

    bool skip_container(int depth, char close) {
        if (depth > MAX_DEPTH) return false;
        ++_p;
        skip_ws();
        if (_p != _end && *_p == close) {
            ++_p;
            return true;
        }
        for (;;) {
            skip_ws();
            if (close == '}') {
                if (_p == _end || *_p != '"') return false;
                std::string_view key;
                if (!parse_string(key)) return false;
                skip_ws();
                if (_p == _end || *_p != ':') return false;
                ++_p;
                skip_ws();
            }
            if (!skip_value(depth)) return false;
            skip_ws();
            if (_p == _end) return false;
            if (*_p == ',') {
                ++_p;
                continue;
            }
            if (*_p == close) {
                ++_p;
                return true;
            }
            return false;
        }
    }

    // The loops below work on a local copy of the position: stored through a member, it was
    // written back to memory at every byte.
    bool skip_number() {
        const char* p = _p;
        const char* const end = _end;
        auto digits = [&] {
            while (p != end && is_digit(*p)) ++p;
        };
        if (*p == '-') {
            ++p;
            if (p != end && *p == 'I') {
                _p = p;
                return literal("Infinity");
            }
        }
        if (p == end || !is_digit(*p)) return false;
        if (*p == '0') {
            ++p;
        } else {
            digits();
        }
        if (p != end && *p == '.') {
            ++p;
            if (p == end || !is_digit(*p)) return false;
            digits();
        }
        if (p != end && (*p == 'e' || *p == 'E')) {
            ++p;
            if (p != end && (*p == '+' || *p == '-')) ++p;
            if (p == end || !is_digit(*p)) return false;
            digits();
        }
        _p = p;
        return true;
    }

    void skip_ws() {
        const char* p = _p;
        while (p != _end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
        _p = p;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(_end - _p) < word.size()) return false;
        if (std::memcmp(_p, word.data(), word.size()) != 0) return false;
        _p += word.size();
        return true;
    }

    bool parse_value(bj::value& out, int depth) {
        if (_p == _end) return false;
        switch (*_p) {
            case '{':
                return parse_object(out, depth + 1);
            case '[':
                return parse_array(out, depth + 1);
            case '"': {
                std::string_view sv;
                if (!parse_string(sv)) return false;
                out.emplace_string().assign(sv);
                return true;
            }
            case 't':
                if (!literal("true")) return false;
                out = true;
                return true;
            case 'f':
                if (!literal("false")) return false;
                out = false;
                return true;
            case 'n':
                if (!literal("null")) return false;
                out = nullptr;
                return true;
            case 'N':
                if (!literal("NaN")) return false;
                out = std::numeric_limits<double>::quiet_NaN();
                return true;
            case 'I':
                if (!literal("Infinity")) return false;
                out = std::numeric_limits<double>::infinity();
                return true;
            default:
                return parse_number(out);
        }
    }

    bool parse_array(bj::value& out, int depth) {
        if (depth > MAX_DEPTH) return false;
        ++_p;  // '['
        bj::array& arr = out.emplace_array();
        skip_ws();
        if (_p != _end && *_p == ']') {
            ++_p;
            return true;
        }
        for (;;) {
            skip_ws();
            bj::value& item = arr.emplace_back(nullptr);
            if (!parse_value(item, depth)) return false;
            skip_ws();
            if (_p == _end) return false;
            if (*_p == ',') {
                ++_p;
                continue;
            }
            if (*_p == ']') {
                ++_p;
                return true;
            }
            return false;
        }
    }

    bool parse_object(bj::value& out, int depth) {
        if (depth > MAX_DEPTH) return false;
        ++_p;  // '{'
        bj::object& obj = out.emplace_object();
        skip_ws();
        if (_p != _end && *_p == '}') {
            ++_p;
            return true;
        }
        std::string key;
        for (;;) {
            skip_ws();
            if (_p == _end || *_p != '"') return false;
            std::string_view kv;
            if (!parse_string(kv)) return false;
            key.assign(kv);
            skip_ws();
            if (_p == _end || *_p != ':') return false;
            ++_p;
            skip_ws();
            bj::value item;
            if (!parse_value(item, depth)) return false;
            // A repeated key keeps its first place and takes the last value.
            obj.insert_or_assign(key, std::move(item));
            skip_ws();
            if (_p == _end) return false;
            if (*_p == ',') {
                ++_p;
                continue;
            }
            if (*_p == '}') {
                ++_p;
                return true;
            }
            return false;
        }
    }

    // A string without escapes or multi-byte sequences, at its opening quote: true with `out`
    // viewing the input, or false with nothing moved (parse_string then reads it).
    bool plain_string(std::string_view& out) {
        const char* const start = _p + 1;
        const char* const stop = plain_run_end(start, _end);
        if (stop == _end || *stop != '"') return false;
        out = std::string_view(start, static_cast<std::size_t>(stop - start));
        _p = stop + 1;
        return true;
    }

    // On success `out` views either the input (no escapes) or the scratch buffer.
    bool parse_string(std::string_view& out) {
        ++_p;  // opening quote
        const char* start = _p;
        bool escaped = false;
        for (;;) {
            const char* run = _p;
            _p = plain_run_end(_p, _end);
            if (escaped) _scratch.append(run, _p);
            if (_p == _end) return false;
            const unsigned char c = static_cast<unsigned char>(*_p);
            if (c == '"') {
                if (escaped) {
                    out = _scratch;
                } else {
                    out = std::string_view(start, static_cast<std::size_t>(_p - start));
                }
                ++_p;
                return true;
            }
            if (c < 0x20) return false;
            if (c >= 0x80) {
                const auto* u = reinterpret_cast<const unsigned char*>(_p);
                const std::size_t n =
                    utf8_sequence(u, reinterpret_cast<const unsigned char*>(_end));
                if (n == 0) return false;
                if (escaped) _scratch.append(_p, n);
                _p += n;
                continue;
            }
            // Backslash.
            if (!escaped) {
                escaped = true;
                _scratch.assign(start, _p);
            }
            ++_p;
            if (_p == _end) return false;
            switch (*_p++) {
                case '"':
                    _scratch.push_back('"');
                    break;
                case '\\':
                    _scratch.push_back('\\');
                    break;
                case '/':
                    _scratch.push_back('/');
                    break;
                case 'b':
                    _scratch.push_back('\b');
                    break;
                case 'f':
                    _scratch.push_back('\f');
                    break;
                case 'n':
                    _scratch.push_back('\n');
                    break;
                case 'r':
                    _scratch.push_back('\r');
                    break;
                case 't':
                    _scratch.push_back('\t');
                    break;
                case 'u': {
                    std::uint32_t cp;
                    if (!hex4(cp)) return false;
                    // A high surrogate followed by a low surrogate escape is one character;
                    // anything else keeps the surrogate as it stands.
                    if (cp >= 0xD800 && cp <= 0xDBFF && _end - _p >= 6 && _p[0] == '\\' &&
                        _p[1] == 'u') {
                        const char* save = _p;
                        _p += 2;
                        std::uint32_t low;
                        if (!hex4(low)) return false;
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        } else {
                            _p = save;
                        }
                    }
                    append_utf8(_scratch, cp);
                    break;
                }
                default:
                    return false;
            }
        }
    }

    bool hex4(std::uint32_t& cp) {
        if (_end - _p < 4) return false;
        cp = 0;
        for (int i = 0; i < 4; ++i) {
            const int d = hex_digit(_p[i]);
            if (d < 0) return false;
            cp = (cp << 4) | static_cast<std::uint32_t>(d);
        }
        _p += 4;
        return true;
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    bool parse_number(bj::value& out) {
        const char* start = _p;
        bool negative = false;
        if (*_p == '-') {
            negative = true;
            ++_p;
            if (_p != _end && *_p == 'I') {
                if (!literal("Infinity")) return false;
                out = -std::numeric_limits<double>::infinity();
                return true;
            }
        }
        if (_p == _end || !is_digit(*_p)) return false;
        if (*_p == '0') {
            ++_p;
        } else {
            while (_p != _end && is_digit(*_p)) ++_p;
        }
        const char* int_end = _p;
        bool is_double = false;
        if (_p != _end && *_p == '.') {
            ++_p;
            if (_p == _end || !is_digit(*_p)) return false;
            while (_p != _end && is_digit(*_p)) ++_p;
            is_double = true;
        }
        if (_p != _end && (*_p == 'e' || *_p == 'E')) {
            ++_p;
            if (_p != _end && (*_p == '+' || *_p == '-')) ++_p;
            if (_p == _end || !is_digit(*_p)) return false;
            while (_p != _end && is_digit(*_p)) ++_p;
            is_double = true;
        }
        if (!is_double) {
            if (negative) {
                std::int64_t i;
                auto r = std::from_chars(start, int_end, i);
                if (r.ec == std::errc{} && r.ptr == int_end) {
                    out = i;
                    return true;
                }
            } else {
                std::uint64_t u;
                auto r = std::from_chars(start, int_end, u);
                if (r.ec == std::errc{} && r.ptr == int_end) {
                    // Values that fit are held signed, like every other integer.
                    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                        out = static_cast<std::int64_t>(u);
                    else
                        out = u;
                    return true;
                }
            }
            // Beyond 64 bits: carried as a double.
        }
        out = to_double(start, _p, negative);
        return true;
    }

    static double to_double(const char* start, const char* end, bool negative) {
        double d = 0;
        auto r = std::from_chars(start, end, d, std::chars_format::general);
        if (r.ec == std::errc{}) return d;
        // Out of range: the decimal exponent of the first significant digit tells overflow
        // (Infinity) from underflow (zero).
        const char* p = start + (negative ? 1 : 0);
        const char* int_begin = p;
        while (p != end && *p >= '0' && *p <= '9') ++p;
        const long long int_len = p - int_begin;
        long long lead = 0;
        bool significant = false;
        for (const char* q = int_begin; q != p; ++q) {
            if (*q != '0') {
                lead = int_len - 1 - (q - int_begin);
                significant = true;
                break;
            }
        }
        if (p != end && *p == '.') {
            ++p;
            const char* frac_begin = p;
            while (p != end && *p >= '0' && *p <= '9') {
                if (!significant && *p != '0') {
                    lead = -(p - frac_begin + 1);
                    significant = true;
                }
                ++p;
            }
        }
        long long exp = 0;
        if (p != end) {  // 'e' or 'E'
            ++p;
            bool eneg = false;
            if (*p == '+' || *p == '-') eneg = (*p++ == '-');
            for (; p != end; ++p)
                if (exp < 1000000000LL) exp = exp * 10 + (*p - '0');
            if (eneg) exp = -exp;
        }
        const bool huge = significant && lead + exp > 0;
        const double mag = huge ? std::numeric_limits<double>::infinity() : 0.0;
        return negative ? -mag : mag;
    }
};

bool decode_utf16(std::string_view in, bool big_endian, std::string& out) {
    if (in.size() % 2 != 0) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const std::size_t n = in.size() / 2;
    out.reserve(in.size());
    auto unit = [&](std::size_t i) -> std::uint32_t {
        return big_endian ? (std::uint32_t{p[2 * i]} << 8) | p[2 * i + 1]
                          : (std::uint32_t{p[2 * i + 1]} << 8) | p[2 * i];
    };
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t cp = unit(i);
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n) {
            const std::uint32_t low = unit(i + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        append_utf8(out, cp);  // a lone surrogate passes through
    }
    return true;
}

bool decode_utf32(std::string_view in, bool big_endian, std::string& out) {
    if (in.size() % 4 != 0) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); i += 4) {
        std::uint32_t cp;
        if (big_endian)
            cp = (std::uint32_t{p[i]} << 24) | (std::uint32_t{p[i + 1]} << 16) |
                 (std::uint32_t{p[i + 2]} << 8) | p[i + 3];
        else
            cp = (std::uint32_t{p[i + 3]} << 24) | (std::uint32_t{p[i + 2]} << 16) |
                 (std::uint32_t{p[i + 1]} << 8) | p[i];
        if (cp > 0x10FFFF) return false;
        append_utf8(out, cp);
    }
    return true;
}

// Moves past one string starting at its opening quote; false when it never closes.
bool skip_string(const char*& p, const char* end, bool& had_escape) {
    ++p;
    had_escape = false;
    while (p != end) {
        const char c = *p++;
        if (c == '"') return true;
        if (c == '\\') {
            had_escape = true;
            if (p == end) return false;
            ++p;
        }
    }
    return false;
}

// Moves past one value; brackets are counted, strings skipped whole.
bool skip_value(const char*& p, const char* end) {
    int depth = 0;
    while (p != end) {
        const char c = *p;
        if (c == '"') {
            bool esc;
            if (!skip_string(p, end, esc)) return false;
        } else if (c == '{' || c == '[') {
            ++depth;
            ++p;
        } else if (c == '}' || c == ']') {
            if (depth == 0) return true;  // the end of the enclosing object
            --depth;
            ++p;
        } else if (c == ',' && depth == 0) {
            return true;
        } else {
            ++p;
        }
        if (depth == 0 && p != end && (*p == ',' || *p == '}')) return true;
    }
    return false;
}

// Whether the text holds "type" with its quotes anywhere. glibc's memmem runs through a 1 MiB
// frame about nine times faster than a search that stops at every quote, and such a frame is
// full of quotes.
bool holds_type_key(const char* p, std::size_t n) {
    static constexpr std::string_view key = "\"type\"";
#if defined(__GLIBC__)
    return memmem(p, n, key.data(), key.size()) != nullptr;
#else
    return std::string_view(p, n).find(key) != std::string_view::npos;
#endif
}

}  // namespace

TypeScan scan_type(std::string_view text, std::string_view read_whole) {
    const char* p = text.data();
    const char* end = p + text.size();
    auto ws = [&] {
        while (p != end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    };
    TypeScan out;
    out.kind = TypeScan::NoTextType;
    ws();
    if (p == end || *p != '{') return {};
    ++p;
    ws();
    if (p != end && *p == '}') return out;
    for (;;) {
        ws();
        if (p == end || *p != '"') return {};
        const char* key_begin = p + 1;
        bool esc;
        if (!skip_string(p, end, esc) || esc) return {};
        const std::string_view key(key_begin, static_cast<std::size_t>(p - 1 - key_begin));
        ws();
        if (p == end || *p != ':') return {};
        ++p;
        ws();
        if (p == end) return {};
        if (key == "type") {
            // The last "type" counts, as when the object is read whole.
            if (*p == '"') {
                const char* v = p + 1;
                if (!skip_string(p, end, esc) || esc) return {};
                out.kind = TypeScan::Text;
                out.type = std::string_view(v, static_cast<std::size_t>(p - 1 - v));
                // Only a later "type" key could change the answer, and with no escape left in
                // the text such a key can only be written "type". Without one the rest need not
                // be walked: a big trend frame is most of a megabyte of numbers.
                if (!read_whole.empty() && out.type == read_whole) return out;
                const auto left = static_cast<std::size_t>(end - p);
                if (std::memchr(p, '\\', left) == nullptr && !holds_type_key(p, left)) return out;
            } else {
                out.kind = TypeScan::NoTextType;
                out.type = {};
                if (!skip_value(p, end)) return {};
            }
        } else if (!skip_value(p, end)) {
            return {};
        }
        ws();
        if (p == end) return {};
        if (*p == ',') {
            ++p;
            continue;
        }
        if (*p == '}') return out;
        return {};
    }
}

std::optional<boost::json::value> read_text(std::string_view text) {
    bj::value v;
    Parser parser(text.data(), text.data() + text.size());
    if (!parser.parse_document(v)) return std::nullopt;
    return v;
}

void scan_tags(std::string_view text, TagsScan& out) {
    out.kind = TagsScan::NotJson;
    out.type.clear();
    out.type_is_text = false;
    out.members.clear();
    out.keys.clear();
    Parser parser(text.data(), text.data() + text.size());
    if (!parser.scan_tags_document(out)) {
        out.kind = TagsScan::NotJson;
        out.members.clear();
    }
}

std::optional<std::string> decode_binary(std::string_view b) {
    auto starts = [&](std::string_view prefix) { return b.substr(0, prefix.size()) == prefix; };
    using namespace std::string_view_literals;
    std::string out;
    // Byte-order marks first (UTF-32 before UTF-16: FF FE 00 00 also starts like FF FE).
    if (starts("\x00\x00\xFE\xFF"sv)) {
        if (!decode_utf32(b.substr(4), true, out)) return std::nullopt;
        return out;
    }
    if (starts("\xFF\xFE\x00\x00"sv)) {
        if (!decode_utf32(b.substr(4), false, out)) return std::nullopt;
        return out;
    }
    if (starts("\xFE\xFF"sv)) {
        if (!decode_utf16(b.substr(2), true, out)) return std::nullopt;
        return out;
    }
    if (starts("\xFF\xFE"sv)) {
        if (!decode_utf16(b.substr(2), false, out)) return std::nullopt;
        return out;
    }
    std::string_view utf8 = b;
    if (starts("\xEF\xBB\xBF"sv)) {
        utf8 = b.substr(3);
    } else if (b.size() >= 4) {
        // JSON text starts with two ASCII characters, so the zero bytes tell the encoding.
        if (b[0] == 0) {
            bool ok = b[1] != 0 ? decode_utf16(b, true, out) : decode_utf32(b, true, out);
            if (!ok) return std::nullopt;
            return out;
        }
        if (b[1] == 0) {
            bool ok = (b[2] != 0 || b[3] != 0) ? decode_utf16(b, false, out)
                                               : decode_utf32(b, false, out);
            if (!ok) return std::nullopt;
            return out;
        }
    } else if (b.size() == 2) {
        if (b[0] == 0) {
            if (!decode_utf16(b, true, out)) return std::nullopt;
            return out;
        }
        if (b[1] == 0) {
            if (!decode_utf16(b, false, out)) return std::nullopt;
            return out;
        }
    }
    // Validate UTF-8 (encoded surrogates pass, as in the text reader).
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const auto* end = p + utf8.size();
    while (p != end) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const std::size_t n = utf8_sequence(p, end);
        if (n == 0) return std::nullopt;
        p += n;
    }
    return std::string(utf8);
}

std::optional<boost::json::value> read_binary(std::string_view bytes) {
    // The common case, plain UTF-8 without a mark, is parsed in place.
    const bool plain_utf8 =
        bytes.size() >= 4 && bytes[1] != 0 && static_cast<unsigned char>(bytes[0]) - 1u < 0x7Fu;
    if (plain_utf8) return read_text(bytes);
    auto text = decode_binary(bytes);
    if (!text) return std::nullopt;
    return read_text(*text);
}

std::optional<boost::json::value> read_binary(std::span<const std::byte> bytes) {
    return read_binary(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool is_empty(const boost::json::value* v) {
    if (v == nullptr) return true;
    switch (v->kind()) {
        case bj::kind::null:
            return true;
        case bj::kind::bool_:
            return !v->get_bool();
        case bj::kind::int64:
            return v->get_int64() == 0;
        case bj::kind::uint64:
            return v->get_uint64() == 0;
        case bj::kind::double_:
            return v->get_double() == 0.0;
        case bj::kind::string:
            return v->get_string().empty();
        case bj::kind::array:
            return v->get_array().empty();
        case bj::kind::object:
            return v->get_object().empty();
    }
    return false;
}

}  // namespace kc::json
