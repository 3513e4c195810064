// Crash child: continues every plan from the version on disk and rewrites the plans in turn
// until it is killed. Prints "ready" once it has read the journal, then "<plan> <version>" after
// every write that returned success. A failure prints "E <message>" and exits with status 3.
#include <unistd.h>

#include <array>
#include <string>

#include "crash_versions.h"
#include "runjournal/runjournal.h"

namespace {

void Say(const std::string& line) {
  std::string out = line + "\n";
  const char* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n <= 0) _exit(4);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tav::runjournal;
  if (argc != 2) {
    Say("E usage: journal_crash_child DIR");
    return 2;
  }
  Store store(StoreOptions{FixedDir(argv[1]), nullptr, nullptr});
  std::array<long, crash::kPlans> current{};
  for (int k = 0; k < crash::kPlans; ++k) {
    auto got = store.ReadOwnedSnapshot(crash::Owner(k), crash::Plan(k));
    if (!got.ok()) {
      Say("E read: " + got.error().Message());
      return 3;
    }
    if (got->found) {
      auto n = crash::VersionOf(got->entry);
      if (!n) {
        Say("E stored entry without a version: " + got->entry.FailureCode);
        return 3;
      }
      current[static_cast<std::size_t>(k)] = *n;
    }
  }
  Say("ready");
  for (unsigned i = 0;; ++i) {
    const int k = static_cast<int>(i % crash::kPlans);
    const long n = ++current[static_cast<std::size_t>(k)];
    if (tav::Error e = store.Write(crash::Version(k, n))) {
      Say("E write: " + e.Message());
      return 3;
    }
    Say(std::to_string(k) + " " + std::to_string(n));
  }
}
