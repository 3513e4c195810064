// Test helpers of the journal's tests: a temporary folder and file helpers.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "base/testsupport/testsupport.h"

namespace tav::runjournal::testing {

// A fresh folder under $TMPDIR (or /tmp), removed with its content at the end.
using TempFolder = testsupport::TempDir;

// Lists every entry of `folder` except "." and ".."; a missing or unreadable folder gives an empty
// set, not an error.
inline std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    ::closedir(d);
  }
  return names;
}

// Counts names ending in ".tmp": "a.tmp" counts, and so does ".tmp" itself because the size check
// allows exactly 4, but "tmp" does not.
inline int TempFileCount(const std::string& folder) {
  int n = 0;
  for (const auto& name : Names(folder)) {
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) ++n;
  }
  return n;
}

// A file that cannot be opened gives an empty string, so "" means either an empty or a missing
// file.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Uses lstat, so a dangling symbolic link still counts as existing.
inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Follows links and keeps the permission, setuid, setgid and sticky bits; a failed stat returns 0,
// the same as a file with mode 000.
inline unsigned Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace tav::runjournal::testing
