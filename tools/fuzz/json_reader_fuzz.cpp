// libFuzzer target: the wire reader must never crash, and whatever it accepts must write and
// read back to the same bytes.
#include "json/wire.h"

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
    return 0;
}
