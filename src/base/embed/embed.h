// Files carried inside the executable (built in by cmake/Embed.cmake).
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace tav::embed {

struct File {
  std::string_view path;  // logical path, '/'-separated, relative to the embedded folder
  std::string_view data;  // contents; valid for the whole process lifetime
};

using Files = std::span<const File>;

// Finds a file by its logical path.
inline std::optional<std::string_view> Find(Files files, std::string_view path) {
  for (const File& f : files) {
    if (f.path == path) return f.data;
  }
  return std::nullopt;
}

}  // namespace tav::embed
