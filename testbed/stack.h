// Everything the standalone testbed serves: the portal world of a scenario plus the services its
// "services" section asks for (reference clocks, account backend, maintenance status, error-report
// collector, update server), all on 127.0.0.1. The Paris clock, the report collector and the update
// server speak HTTPS with the test certificate authority's server identity.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/errors/errors.h"
#include "testbed/testbed.h"

namespace tav::testbed {

class Stack {
 public:
  // Reads the scenario file and starts the world and the services it names. With
  // options.use_scenario_ports false every service takes an ephemeral port.
  static Result<std::unique_ptr<Stack>> FromFile(const std::filesystem::path& scenario, WorldOptions options);
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  World& world();
  // (service name, URL) of everything served, in a fixed order: portal, signon, control, ptb,
  // paris, account, maintenance, reports, updates (services the scenario does not ask for are left out).
  std::vector<std::pair<std::string, std::string>> Addresses() const;
  void Stop();

  class Impl;

 private:
  explicit Stack(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tav::testbed
