// Diagnostic lines on standard output ("---> [TAG] message") and a task runner that catches a
// task's failure and reports it as "---> [PANIC RECOVERED] <task>: <error>".
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tav::diag {

// Writes "---> [TAG] message" plus a newline to standard output as one write.
void Line(std::string_view tag, std::string_view message);

// Runs fn; an exception escaping it is caught and printed as a "[PANIC RECOVERED]" line naming
// `task`. Returns false when fn failed that way.
bool RunRecovered(std::string_view task, const std::function<void()>& fn);

// Redirects the lines of this process (tests). Pass nullptr to restore standard output.
void SetSinkForTesting(std::function<void(const std::string&)> sink);

}  // namespace tav::diag
