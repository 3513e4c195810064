// tavolenda-testbed: serves a scenario standalone until SIGINT or SIGTERM.
//
//   tavolenda-testbed --scenario testbed/scenarios/demo.json [--ephemeral]
//
// Prints one line per service, "<name> <url>" (portal, signon, control, then the services the
// scenario's "services" section starts: ptb, paris, account, maintenance, reports, updates), then serves.
// --ephemeral ignores the ports the scenario names and takes free ones.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "testbed/stack.h"

namespace {

void Usage(std::FILE* to) {
  std::fprintf(to,
               "usage: tavolenda-testbed --scenario FILE [--ephemeral]\n"
               "Serves the simulated university portal, its sign-on service and the control endpoint\n"
               "on 127.0.0.1 until SIGINT or SIGTERM. Prints \"<service> <url>\" per line.\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string scenario;
  bool ephemeral = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--scenario" && i + 1 < argc) {
      scenario = argv[++i];
    } else if (a.rfind("--scenario=", 0) == 0) {
      scenario = a.substr(std::strlen("--scenario="));
    } else if (a == "--ephemeral") {
      ephemeral = true;
    } else if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    } else {
      Usage(stderr);
      return 2;
    }
  }
  if (scenario.empty()) {
    Usage(stderr);
    return 2;
  }

  // Every thread started from here on inherits the blocked signals; only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  tav::testbed::WorldOptions options;
  options.use_scenario_ports = !ephemeral;
  options.control_endpoint = true;
  auto stack = tav::testbed::Stack::FromFile(scenario, options);
  if (!stack.ok()) {
    std::fprintf(stderr, "tavolenda-testbed: %s\n", stack.error().Message().c_str());
    return 1;
  }
  for (const auto& [name, url] : (*stack)->Addresses()) std::cout << name << " " << url << "\n";
  std::cout << std::flush;

  int sig = 0;
  sigwait(&stop_signals, &sig);
  std::fprintf(stderr, "tavolenda-testbed: %s received, stopping\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
  (*stack)->Stop();
  return 0;
}
