// Prints, as one JSON object, every script the Chromium test runs, built by the same builders
// the application uses. Usage: pagescripts_dump FETCH_BASE_URL
#include <cstdio>
#include <iostream>

#include "pagescripts/browsertest/cases.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: pagescripts_dump FETCH_BASE_URL\n";
    return 2;
  }
  auto cases = tav::pagescripts::browsertest::LoadCases();
  if (!cases.ok()) {
    std::cerr << cases.error().Message() << "\n";
    return 1;
  }
  auto scripts = tav::pagescripts::browsertest::BuildScripts(*cases, argv[1]);
  if (!scripts.ok()) {
    std::cerr << scripts.error().Message() << "\n";
    return 1;
  }
  std::cout << scripts->dump() << "\n";
  return 0;
}
