// A path as Qt takes it, from the system's own form of the name: on Windows the wide text (a
// narrow one is in the code page, which cannot hold every user's folder name).
#pragma once

#include <QString>

#include <filesystem>
#include <string>

namespace kc::ui {

inline QString qpath_of(const std::string& native) { return QString::fromStdString(native); }
inline QString qpath_of(const std::wstring& native) { return QString::fromStdWString(native); }

inline QString qpath(const std::filesystem::path& p) { return qpath_of(p.native()); }

}  // namespace kc::ui
