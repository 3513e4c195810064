// tavolenda-inspect: offline inspector of saved portal pages and files.
#include <iostream>

#include "inspect.h"
#include "inspect_groups.h"

int main(int argc, char** argv) {
  tav::inspect::Commands commands;
  tav::inspect::AddAllCommands(commands);
  tav::inspect::Args args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int status = tav::inspect::Run(commands, args, std::cout, std::cerr);
  std::cout.flush();
  return status;
}
