#include "base/policy.h"

namespace kc::policy {

Reader machine(std::string_view file_member, std::wstring_view) {
    return [member = std::string(file_member)] {
        return read_file_member(std::filesystem::path(std::string(POLICY_FILE)), member);
    };
}

}  // namespace kc::policy
