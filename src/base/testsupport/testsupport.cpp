/*
 * Creates a private test folder and removes it with everything inside. The constructor picks an
 * absolute parent and makes a unique folder with mkdtemp. A failed mkdtemp leaves the path empty,
 * which Ok reports and the destructor skips.
 */
#include "base/testsupport/testsupport.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace tav::testsupport {

TempDir::TempDir(const std::string& prefix, const std::string& base) {
  const char* tmp = std::getenv("TMPDIR");
  // A relative TMPDIR or base is ignored; for example, base "tmp" with TMPDIR unset gives the
  // parent /tmp.
  std::string folder = !base.empty() && base[0] == '/' ? base : (tmp != nullptr && *tmp == '/' ? tmp : "/tmp");
  std::string tmpl = folder + "/" + prefix + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::File(const std::string& name) const { return path_ + "/" + name; }

std::set<std::string> TempDir::Names() const {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(path_, ec)) names.insert(e.path().filename().string());
  return names;
}

}  // namespace tav::testsupport
