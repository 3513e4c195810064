// Support shared by the tests: a private temporary folder that removes itself, and a gate that
// holds tasks on their threads until it opens.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>

namespace tav::testsupport {

// A fresh folder (mode 0700, made by mkdtemp so no other user can have planted it) under $TMPDIR
// when that is an absolute path, else /tmp. It is removed with everything in it when the object
// ends. `Path()` is empty when the folder could not be made; `Ok()` tells.
class TempDir {
 public:
  // `prefix` names the folder for a reader of /tmp: "<prefix>-XXXXXX". A non-empty absolute
  // `base` is used instead of $TMPDIR.
  explicit TempDir(const std::string& prefix = "tavolenda-test", const std::string& base = "");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool Ok() const { return !path_.empty(); }
  const std::string& Path() const { return path_; }
  // Path() + "/" + name.
  std::string File(const std::string& name) const;
  // The names in the folder (not "." and ".."), sorted.
  std::set<std::string> Names() const;

 private:
  std::string path_;
};

// Tasks that hold their thread until released, and count how many are inside at once.
class Gate {
 public:
  std::function<void()> Task() {
    return [this] {
      std::unique_lock<std::mutex> lock(mu_);
      ++inside_;
      ++started_;
      max_inside_ = std::max(max_inside_, inside_);
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
      --inside_;
      ++finished_;
      changed_.notify_all();
    };
  }
  void AwaitStarted(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return started_ >= n; });
  }
  void AwaitFinished(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return finished_ >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    changed_.notify_all();
  }
  int MaxInside() {
    std::lock_guard<std::mutex> g(mu_);
    return max_inside_;
  }
  int Started() {
    std::lock_guard<std::mutex> g(mu_);
    return started_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  int inside_ = 0, max_inside_ = 0, started_ = 0, finished_ = 0;
};

}  // namespace tav::testsupport
