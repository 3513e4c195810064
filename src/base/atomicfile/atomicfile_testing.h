// For tests of code that saves through the atomic replacement: a file system that makes one step
// of it fail.
#pragma once

#include <string>
#include <string_view>

#include "base/atomicfile/atomicfile.h"

namespace tav::atomicfile::testing {

// The real file system, except that `step` fails with "injected" (a write first writes half the
// data, as a write cut short does; a close closes the file before it reports the failure).
class StepFailingFileSystem : public PosixFileSystem {
 public:
  explicit StepFailingFileSystem(Step step) : step_(step) {}
  Result<int> CreateExclusive(const std::string& path, mode_t mode) override {
    if (step_ == Step::kCreate) return Error::New("injected");
    return PosixFileSystem::CreateExclusive(path, mode);
  }
  Error WriteAll(int fd, std::string_view data, const std::string& path) override {
    if (step_ != Step::kWrite) return PosixFileSystem::WriteAll(fd, data, path);
    IgnoreError(PosixFileSystem::WriteAll(fd, data.substr(0, data.size() / 2), path));
    return Error::New("injected");
  }
  Error Sync(int fd, const std::string& path) override {
    if (step_ == Step::kFlush) return Error::New("injected");
    return PosixFileSystem::Sync(fd, path);
  }
  Error Close(int fd, const std::string& path) override {
    Error e = PosixFileSystem::Close(fd, path);
    if (step_ == Step::kClose) return Error::New("injected");
    return e;
  }
  Error Rename(const std::string& from, const std::string& to) override {
    if (step_ == Step::kRename) return Error::New("injected");
    return PosixFileSystem::Rename(from, to);
  }

 private:
  Step step_;
};

}  // namespace tav::atomicfile::testing
