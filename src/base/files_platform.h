// What writing a file safely asks of the system: one file per platform.
#pragma once

#include <cstdio>
#include <filesystem>

namespace kc::files::detail {

// Creates `file` for writing (it must not exist), for this user alone if `owner_only`; nullptr
// on failure, errno set.
std::FILE* open_new(const std::filesystem::path& file, bool owner_only);
// Flushes what was written through to the disk.
bool flush_to_disk(std::FILE* f);
// Makes a rename in `folder` durable where the system needs that asked for (POSIX).
void flush_folder(const std::filesystem::path& folder);
// Puts `from` in the place of `to` in one step: a reader sees the old file or the new one.
void replace(const std::filesystem::path& from, const std::filesystem::path& to,
             std::error_code& ec);

}  // namespace kc::files::detail
