/*
 * Formats tagged diagnostic lines and delivers each one, under a single process-wide mutex, either
 * to a test sink or to standard output. RunRecovered runs a task, turns any exception that escapes
 * it into such a line, and reports success as a bool.
 */
#include "base/diag/diag.h"

#include <unistd.h>

#include <exception>
#include <mutex>

namespace tav::diag {

namespace {
std::mutex& SinkMutex() {
  static std::mutex mu;
  return mu;
}
std::function<void(const std::string&)>& Sink() {
  static std::function<void(const std::string&)> sink;
  return sink;
}
}  // namespace

void Line(std::string_view tag, std::string_view message) {
  std::string line = "---> [";
  line.append(tag);
  line += "] ";
  line.append(message);
  line += '\n';
  // The line is fully built before locking, so the lock covers only delivery and lines from
  // concurrent Line calls cannot interleave.
  std::lock_guard<std::mutex> g(SinkMutex());
  if (Sink()) {
    Sink()(line);
    return;
  }
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

bool RunRecovered(std::string_view task, const std::function<void()>& fn) {
  std::string what;
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown failure";
  }
  std::string msg(task);
  msg += ": ";
  msg += what;
  Line("PANIC RECOVERED", msg);
  return false;
}

void SetSinkForTesting(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> g(SinkMutex());
  Sink() = std::move(sink);
}

}  // namespace tav::diag
