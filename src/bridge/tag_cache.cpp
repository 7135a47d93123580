#include "bridge/tag_cache.h"

#include "json/wire.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace kc::bridge {

std::size_t TagCache::Hash::operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
}

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// Raw text the wire rules would write unchanged, told without reading it: the words, plain
// printable ASCII strings, integers that fit 64 bits, and decimals of at most 15 significant
// digits written in full between 1e-4 and 1e16 (every such double's shortest form is that
// decimal). Anything else is read and written.
bool written_as_is(std::string_view r) {
    if (r.empty()) return false;
    if (r == "true" || r == "false" || r == "null") return true;
    if (r.front() == '"') {
        if (r.size() < 2 || r.back() != '"') return false;
        for (std::size_t i = 1; i + 1 < r.size(); ++i) {
            const char c = r[i];
            if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
        }
        return true;
    }
    std::size_t i = 0;
    const bool negative = r[0] == '-';
    if (negative) ++i;
    const std::size_t int_begin = i;
    while (i < r.size() && digit(r[i])) ++i;
    const std::size_t int_len = i - int_begin;
    if (int_len == 0 || (int_len > 1 && r[int_begin] == '0')) return false;
    if (i == r.size()) {
        // -0 is written 0; 19 digits always fit, 20 never do in a signed 64-bit integer.
        return int_len <= 18 && !(negative && int_len == 1 && r[int_begin] == '0');
    }
    if (r[i] != '.') return false;
    const std::size_t frac_begin = ++i;
    while (i < r.size() && digit(r[i])) ++i;
    if (i != r.size() || i == frac_begin) return false;  // an exponent, or junk
    const std::size_t frac_len = i - frac_begin;
    const bool int_zero = int_len == 1 && r[int_begin] == '0';
    if (frac_len > 1 && r.back() == '0') return false;           // 1.50 is written 1.5
    if (frac_len == 1 && r.back() == '0') return int_len <= 15;  // 20.0, 0.0, -0.0: exact
    if (int_zero) {
        std::size_t zeros = 0;
        while (r[frac_begin + zeros] == '0') ++zeros;
        return zeros <= 3 && frac_len - zeros <= 15;  // 0.0001 and up
    }
    return int_len <= 16 && int_len + frac_len <= 15;
}

// Names and values of a tags frame are a few bytes to a few dozen: compared and copied here
// rather than by a library call each (a fifth of the cost of a frame of short tags).
bool same_bytes(const char* a, const char* b, std::size_t n) {
    std::uint64_t x, y;
    if (n >= 8) {
        for (; n > 8; n -= 8, a += 8, b += 8) {
            std::memcpy(&x, a, 8);
            std::memcpy(&y, b, 8);
            if (x != y) return false;
        }
        // The last eight bytes, overlapping those already compared.
        std::memcpy(&x, a + n - 8, 8);
        std::memcpy(&y, b + n - 8, 8);
        return x == y;
    }
    if (n >= 4) {
        std::uint32_t u, v, w, z;
        std::memcpy(&u, a, 4);
        std::memcpy(&v, b, 4);
        std::memcpy(&w, a + n - 4, 4);
        std::memcpy(&z, b + n - 4, 4);
        return u == v && w == z;
    }
    for (; n != 0; --n)
        if (*a++ != *b++) return false;
    return true;
}

void copy_bytes(char* to, const char* from, std::size_t n) {
    if (n > 16) {
        std::memcpy(to, from, n);
        return;
    }
    std::uint64_t x, y;
    if (n >= 8) {
        std::memcpy(&x, from, 8);
        std::memcpy(&y, from + n - 8, 8);
        std::memcpy(to, &x, 8);
        std::memcpy(to + n - 8, &y, 8);
        return;
    }
    if (n >= 4) {
        std::uint32_t u, v;
        std::memcpy(&u, from, 4);
        std::memcpy(&v, from + n - 4, 4);
        std::memcpy(to, &u, 4);
        std::memcpy(to + n - 4, &v, 4);
        return;
    }
    for (; n != 0; --n) *to++ = *from++;
}

}  // namespace

void TagCache::set(std::string_view key, std::string_view raw) {
    Entry* e = _last != nullptr ? _last->after : nullptr;
    if (e == nullptr || e->key.size() != key.size() ||
        !same_bytes(e->key.data(), key.data(), key.size())) {
        if (auto it = _index.find(key); it != _index.end()) {
            e = it->second;
        } else {
            e = &_entries.emplace_back(Entry{std::string(key), {}, nullptr});
            _index.emplace(std::string_view(e->key), e);
        }
    }
    // Most values keep their length from frame to frame: copied over in place, without the
    // general assignment (a tenth of a tags frame's cost).
    if (e->raw.size() == raw.size())
        copy_bytes(e->raw.data(), raw.data(), raw.size());
    else
        e->raw.assign(raw);  // keeps its capacity: no allocation as a rule
    if (_last != nullptr && _last->after != e) _last->after = e;
    _last = e;
}

void TagCache::clear() {
    _last = nullptr;
    _index = {};
    _entries = {};
}

void TagCache::write_to(std::string& out) const {
    out.push_back('{');
    bool first = true;
    for (const Entry& e : _entries) {
        if (!first) out += ", ";
        first = false;
        kc::json::write_string_to(out, e.key);
        out += ": ";
        // Raw text is what the peer wrote (1.50, \u00e8, NaN …): read and written by the wire
        // rules here, where it is rare, instead of at every frame.
        if (written_as_is(e.raw)) {
            out += e.raw;
            continue;
        }
        const auto v = kc::json::read_text(e.raw);
        if (!v) throw std::logic_error("tag cache holds text that is not JSON");
        kc::json::write_to(out, *v);
    }
    out.push_back('}');
}

}  // namespace kc::bridge
