#include "base/scripts.h"

namespace kc::scripts {

std::string shell_quote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

bool batch_safe(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80 || c == '%') return false;
    return true;
}

}  // namespace kc::scripts
