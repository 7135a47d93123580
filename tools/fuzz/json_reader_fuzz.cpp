// libFuzzer target: the wire reader must never crash, whatever it accepts must write and read
// back to the same bytes, the quick type scan must never contradict a full read, and the
// one-pass tags scan must accept exactly what the reader accepts and give the tag cache what
// reading the frame whole gives.
#include "bridge/tag_cache.h"
#include "json/wire.h"

#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    for (auto v : {kc::json::read_text(in), kc::json::read_binary(in)}) {
        if (!v) continue;
        const std::string once = kc::json::write(*v);
        auto again = kc::json::read_text(once);
        if (!again || kc::json::write(*again) != once) std::abort();
        (void)kc::json::write_indented(*v);
    }
    const auto scan = kc::json::scan_type(in);
    if (auto v = kc::json::read_text(in);
        v && v->is_object() && scan.kind != kc::json::TypeScan::Unsure) {
        const auto* t = v->get_object().if_contains("type");
        const bool text = t != nullptr && t->is_string();
        if (text != (scan.kind == kc::json::TypeScan::Text)) std::abort();
        if (text && std::string_view(t->get_string()) != scan.type) std::abort();
    }
    kc::json::TagsScan tags;
    kc::json::scan_tags(in, tags);
    const auto whole = kc::json::read_text(in);
    if ((tags.kind == kc::json::TagsScan::NotJson) != !whole) std::abort();
    const boost::json::object* values = nullptr;
    if (whole && whole->is_object()) {
        const auto& o = whole->get_object();
        const auto* t = o.if_contains("type");
        const auto* v = o.if_contains("values");
        if (t && t->is_string() && t->get_string() == "tags" && v && v->is_object())
            values = &v->get_object();
    }
    if ((values != nullptr) != (tags.kind == kc::json::TagsScan::Tags)) std::abort();
    if (values) {
        kc::bridge::TagCache cache;
        for (const auto& [k, raw] : tags.members) cache.set(k, raw);
        std::string got;
        cache.write_to(got);
        if (got != kc::json::write(*values)) std::abort();
    }
    return 0;
}
