#include "json/wire.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace kc::json {
namespace {

namespace bj = boost::json;

constexpr char HEX[] = "0123456789abcdef";

// 0: written as it is; 1: a two-character escape; 2: a \u escape; 3: start of a multi-byte
// sequence.
struct EscapeTable {
    unsigned char kind[256]{};
    char short_form[256]{};
    constexpr EscapeTable() {
        for (int i = 0; i < 0x20; ++i) kind[i] = 2;
        kind[0x7F] = 2;
        for (int i = 0x80; i < 0x100; ++i) kind[i] = 3;
        const char pairs[][2] = {{'"', '"'},  {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'},
                                 {'\n', 'n'}, {'\r', 'r'},  {'\t', 't'}};
        for (const auto& p : pairs) {
            kind[static_cast<unsigned char>(p[0])] = 1;
            short_form[static_cast<unsigned char>(p[0])] = p[1];
        }
    }
};
constexpr EscapeTable ESC{};

void append_u(std::string& out, std::uint32_t unit) {
    char buf[6] = {'\\',
                   'u',
                   HEX[(unit >> 12) & 0xF],
                   HEX[(unit >> 8) & 0xF],
                   HEX[(unit >> 4) & 0xF],
                   HEX[unit & 0xF]};
    out.append(buf, 6);
}

void write_string(std::string& out, std::string_view s) {
    out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p != end) {
        const auto* run = p;
        while (p != end && ESC.kind[*p] == 0) ++p;
        if (p != run) out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
        if (p == end) break;
        const unsigned char c = *p;
        switch (ESC.kind[c]) {
            case 1:
                out.push_back('\\');
                out.push_back(ESC.short_form[c]);
                ++p;
                break;
            case 2:
                append_u(out, c);
                ++p;
                break;
            default: {
                // Decode one (WTF-8) sequence; a byte that starts no valid sequence is written
                // as the character of the same number, so the output stays ASCII regardless.
                std::uint32_t cp = c;
                std::size_t n = 1;
                const std::size_t avail = static_cast<std::size_t>(end - p);
                auto cont = [&](std::size_t i) { return i < avail && (p[i] & 0xC0) == 0x80; };
                if (c >= 0xC2 && c <= 0xDF && cont(1)) {
                    cp = ((c & 0x1Fu) << 6) | (p[1] & 0x3Fu);
                    n = 2;
                } else if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2) &&
                           !(c == 0xE0 && p[1] < 0xA0)) {
                    cp = ((c & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
                    n = 3;
                } else if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3) &&
                           !(c == 0xF0 && p[1] < 0x90) && !(c == 0xF4 && p[1] > 0x8F)) {
                    cp = ((c & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) |
                         (p[3] & 0x3Fu);
                    n = 4;
                }
                if (cp >= 0x10000) {
                    const std::uint32_t v = cp - 0x10000;
                    append_u(out, 0xD800 + (v >> 10));
                    append_u(out, 0xDC00 + (v & 0x3FF));
                } else {
                    append_u(out, cp);
                }
                p += n;
            }
        }
    }
    out.push_back('"');
}

template <class Int>
void write_int(std::string& out, Int i) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    out.append(buf, r.ptr);
}

void write_compact(std::string& out, const bj::value& v) {
    switch (v.kind()) {
        case bj::kind::null:
            out.append("null", 4);
            return;
        case bj::kind::bool_:
            if (v.get_bool())
                out.append("true", 4);
            else
                out.append("false", 5);
            return;
        case bj::kind::int64:
            write_int(out, v.get_int64());
            return;
        case bj::kind::uint64:
            write_int(out, v.get_uint64());
            return;
        case bj::kind::double_:
            write_double(out, v.get_double());
            return;
        case bj::kind::string:
            write_string(out, v.get_string());
            return;
        case bj::kind::array: {
            const auto& a = v.get_array();
            out.push_back('[');
            bool first = true;
            for (const auto& item : a) {
                if (!first) out.append(", ", 2);
                first = false;
                write_compact(out, item);
            }
            out.push_back(']');
            return;
        }
        case bj::kind::object: {
            const auto& o = v.get_object();
            out.push_back('{');
            bool first = true;
            for (const auto& member : o) {
                if (!first) out.append(", ", 2);
                first = false;
                write_string(out, member.key());
                out.append(": ", 2);
                write_compact(out, member.value());
            }
            out.push_back('}');
            return;
        }
    }
}

void newline_indent(std::string& out, int level) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(level) * 2, ' ');
}

void write_pretty(std::string& out, const bj::value& v, int level) {
    if (v.is_array() && !v.get_array().empty()) {
        out.push_back('[');
        bool first = true;
        for (const auto& item : v.get_array()) {
            if (!first) out.push_back(',');
            first = false;
            newline_indent(out, level + 1);
            write_pretty(out, item, level + 1);
        }
        newline_indent(out, level);
        out.push_back(']');
    } else if (v.is_object() && !v.get_object().empty()) {
        out.push_back('{');
        bool first = true;
        for (const auto& member : v.get_object()) {
            if (!first) out.push_back(',');
            first = false;
            newline_indent(out, level + 1);
            write_string(out, member.key());
            out.append(": ", 2);
            write_pretty(out, member.value(), level + 1);
        }
        newline_indent(out, level);
        out.push_back('}');
    } else {
        write_compact(out, v);  // scalars, [] and {}
    }
}

}  // namespace

void write_double(std::string& out, double d) {
    if (std::isnan(d)) {
        out.append("NaN", 3);
        return;
    }
    if (std::isinf(d)) {
        if (d < 0)
            out.append("-Infinity", 9);
        else
            out.append("Infinity", 8);
        return;
    }
    // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]xx
    char sci[40];
    auto r = std::to_chars(sci, sci + sizeof sci - 1, d, std::chars_format::scientific);
    *r.ptr = '\0';  // the exponent is read up to here
    const char* p = sci;
    const char* end = r.ptr;
    if (*p == '-') {
        out.push_back('-');
        ++p;
    }
    char digits[20];
    int ndigits = 0;
    for (; p != end && *p != 'e'; ++p)
        if (*p != '.') digits[ndigits++] = *p;
    const int exp = std::atoi(p + 1);  // p points at 'e'

    if (exp < -4 || exp >= 16) {
        out.push_back(digits[0]);
        if (ndigits > 1) {
            out.push_back('.');
            out.append(digits + 1, static_cast<std::size_t>(ndigits - 1));
        }
        out.push_back('e');
        out.push_back(exp < 0 ? '-' : '+');
        const int a = exp < 0 ? -exp : exp;
        if (a < 10) out.push_back('0');
        write_int(out, a);
        return;
    }
    if (exp < 0) {
        out.append("0.", 2);
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out.append(digits, static_cast<std::size_t>(ndigits));
        return;
    }
    const int int_digits = exp + 1;
    if (ndigits <= int_digits) {
        out.append(digits, static_cast<std::size_t>(ndigits));
        out.append(static_cast<std::size_t>(int_digits - ndigits), '0');
        out.append(".0", 2);
    } else {
        out.append(digits, static_cast<std::size_t>(int_digits));
        out.push_back('.');
        out.append(digits + int_digits, static_cast<std::size_t>(ndigits - int_digits));
    }
}

void write_to(std::string& out, const boost::json::value& v) { write_compact(out, v); }

void write_string_to(std::string& out, std::string_view s) { write_string(out, s); }

std::string write(const boost::json::value& v) {
    std::string out;
    write_compact(out, v);
    return out;
}

std::string write_indented(const boost::json::value& v) {
    std::string out;
    write_pretty(out, v, 0);
    return out;
}

}  // namespace kc::json
