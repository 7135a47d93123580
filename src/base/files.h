// Writing a file so that it is never seen half written.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace kc::files {

// Replaces `file` with `bytes` whole: they are written beside it and renamed over it, so a power
// loss or a full disk leaves the old file or the new one, never a part. Throws std::system_error
// (the temporary file is removed then).
// `owner_only`: readable and writable by this user alone from its first byte (0600 on POSIX;
// on Windows the folder's own permissions hold).
void replace_file(const std::filesystem::path& file, std::string_view bytes,
                  bool owner_only = false);

// Removes the temporary files `replace_file` left in `folder` (a crash between writing and
// renaming) that are older than `min_age`, so that none being written now is touched. Returns
// how many went.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder,
                                     std::chrono::seconds min_age);

}  // namespace kc::files
