#include "base/policy.h"

#include "json/wire.h"

#include <fstream>
#include <sstream>
#include <system_error>

namespace kc::policy {

Value read_file_member(const std::filesystem::path& file, std::string_view member) {
    Value v;
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        // A folder we may not look into hides a file that may be there: not "no policy".
        if (ec && ec != std::errc::no_such_file_or_directory) {
            v.present = true;
            v.problem = "criterio non leggibile: " + ec.message();
        }
        return v;
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    if (in) content << in.rdbuf();
    if (!in) {
        v.present = true;
        v.problem = "criterio non leggibile";
        return v;
    }
    const auto parsed = kc::json::read_text(content.str());
    if (!parsed || !parsed->is_object()) {
        v.present = true;
        v.problem = "il file dei criteri non è un oggetto JSON";
        return v;
    }
    const auto* m = parsed->get_object().if_contains(member);
    if (m == nullptr || m->is_null()) return v;
    v.present = true;
    if (m->is_string())
        v.text = std::string(m->get_string());
    else
        v.problem = "\"" + std::string(member) + "\" non è un testo";
    return v;
}

}  // namespace kc::policy
