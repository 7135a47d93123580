#include "base/policy.h"

#include <stdexcept>
#include <string>

namespace kc::policy {

Reader machine(std::string_view file_member, std::wstring_view) {
    return [member = std::string(file_member)] {
        return read_file_member(std::filesystem::path(std::string(POLICY_FILE)), member);
    };
}

void write_policy(const PolicyWrite&) {
    throw std::runtime_error("qui i criteri del PC stanno in " + std::string(POLICY_FILE) +
                             ", che l'amministratore scrive");
}

}  // namespace kc::policy
