// The subcommand frame of tavolenda-inspect. A subcommand receives the arguments after its name,
// prints one JSON object on standard output and returns 0 when it ran; usage errors and input it
// cannot read return 2 with a message on standard error.
#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace tav::inspect {

inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 2;  // also: unreadable input

using Args = std::vector<std::string>;
using Handler = std::function<int(const Args& args, std::ostream& out, std::ostream& err)>;

struct Command {
  std::string name;      // "journal"
  std::string synopsis;  // the argument part of the usage line: "--dir DIR [--owner U --plan P]"
  std::string summary;   // one sentence for the command list
  Handler run;
};

using Commands = std::vector<Command>;

// Flags of the form "--name VALUE" (or "--name=VALUE"), each at most once, names from `allowed`
// only; positional arguments are refused. Errors are worded for the user.
Result<std::map<std::string, std::string>> ParseFlags(const Args& args, const std::set<std::string>& allowed);

// Prints "tavolenda-inspect <command>: <message>" and the command's usage line to `err`;
// returns kExitUsage.
int Fail(std::ostream& err, const Command& command, std::string_view message);

// The bytes of an input file; a folder or an unreadable file is an error ("cannot read \"<path>\"").
Result<std::string> ReadInputFile(const std::string& path);

// Adds a command whose handler is also given the command itself (for Fail's usage line).
using CommandFunction = int (*)(const Command& self, const Args& args, std::ostream& out, std::ostream& err);
void AddCommand(Commands& commands, std::string name, std::string synopsis, std::string summary, CommandFunction fn);

// Runs the command named by args[0] (args exclude the program name). No arguments or an unknown
// command: the command list on `err`, kExitUsage. "help", "-h" or "--help": the list on `out`, 0.
int Run(const Commands& commands, const Args& args, std::ostream& out, std::ostream& err);

// What a run printed and returned (for the tests of the command groups).
struct Captured {
  int status = 0;
  std::string out, err;
};
// Runs `args` against the commands that `add` adds.
Captured RunCaptured(void (*add)(Commands&), const Args& args);

}  // namespace tav::inspect
