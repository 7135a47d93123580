// The lines of a journal file (audit.log), parsed, once everything appended so far is written.
#pragma once

#include "base/journal.h"
#include "json/wire.h"
#include "support/temp_dir.h"

#include <boost/json/object.hpp>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace kc::test {

inline std::vector<boost::json::object> journal_lines(kc::logging::Journal& j,
                                                      const std::filesystem::path& file) {
    j.flush();
    std::vector<boost::json::object> out;
    std::istringstream in(read_file(file));
    for (std::string line; std::getline(in, line);) {
        auto v = kc::json::read_text(line);
        if (v && v->is_object()) out.push_back(v->get_object());
    }
    return out;
}

}  // namespace kc::test
