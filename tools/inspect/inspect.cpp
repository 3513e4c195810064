/*
 * Shared plumbing for the inspect tool. Commands are registered into a Commands list with a name,
 * a synopsis and a summary; Run picks one by its first argument and hands it the remaining
 * arguments. Command bodies use ParseFlags, ReadInputFile and Fail for flags, input files and
 * usage errors. RunCaptured builds a fresh list from one registration function and runs it against
 * string streams, which is how the tests call the commands.
 */
#include "inspect.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

namespace tav::inspect {

// Accepts only "--name=value" or "--name value". A non-flag, a bare "--", a missing value, a name
// outside allowed, or a repeated name is an error. With "=", the value may be empty: "--now="
// gives now → "".
Result<std::map<std::string, std::string>> ParseFlags(const Args& args, const std::set<std::string>& allowed) {
  std::map<std::string, std::string> flags;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.rfind("--", 0) != 0 || arg.size() == 2) return Errorf("unexpected argument %q", arg);
    std::string name = arg.substr(2);
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else {
      if (i + 1 >= args.size()) return Errorf("flag --%s needs a value", name);
      value = args[++i];
    }
    if (allowed.count(name) == 0) return Errorf("unknown flag --%s", name);
    if (!flags.emplace(name, std::move(value)).second) return Errorf("flag --%s given twice", name);
  }
  return flags;
}

// Always returns kExitUsage, so callers can write "return Fail(...)". The usage line comes from
// the command's own synopsis.
int Fail(std::ostream& err, const Command& command, std::string_view message) {
  err << "tavolenda-inspect " << command.name << ": " << message << "\n"
      << "usage: tavolenda-inspect " << command.name << " " << command.synopsis << "\n";
  return kExitUsage;
}

namespace {

void PrintCommands(const Commands& commands, std::ostream& os) {
  os << "usage: tavolenda-inspect <command> [flags]\n\ncommands:\n";
  for (const auto& c : commands) {
    os << "  " << c.name << " " << c.synopsis << "\n      " << c.summary << "\n";
  }
}

}  // namespace

Result<std::string> ReadInputFile(const std::string& path) {
  std::error_code ec;
  // Directories are refused up front with the same message as any unreadable path. If is_directory
  // fails, ec takes the error, and the path is then treated as not a directory.
  if (std::filesystem::is_directory(path, ec)) return Errorf("cannot read \"%s\"", path);
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return Errorf("cannot read \"%s\"", path);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return Errorf("cannot read \"%s\"", path);
  return bytes.str();
}

void AddCommand(Commands& commands, std::string name, std::string synopsis, std::string summary, CommandFunction fn) {
  Command c;
  c.name = std::move(name);
  c.synopsis = std::move(synopsis);
  c.summary = std::move(summary);
  // The lambda copies c before run is assigned, so the Command handed to fn has name, synopsis and
  // summary but an empty run.
  c.run = [c, fn](const Args& args, std::ostream& out, std::ostream& err) { return fn(c, args, out, err); };
  commands.push_back(std::move(c));
}

Captured RunCaptured(void (*add)(Commands&), const Args& args) {
  Commands commands;
  add(commands);
  std::ostringstream out, err;
  Captured c;
  c.status = Run(commands, args, out, err);
  c.out = out.str();
  c.err = err.str();
  return c;
}

// With no arguments, the list goes to err with kExitUsage; a help request prints it to out with
// kExitOk. A matched command receives the arguments without its own name.
int Run(const Commands& commands, const Args& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    PrintCommands(commands, err);
    return kExitUsage;
  }
  if (args[0] == "help" || args[0] == "-h" || args[0] == "--help") {
    PrintCommands(commands, out);
    return kExitOk;
  }
  for (const auto& c : commands) {
    if (c.name == args[0]) return c.run(Args(args.begin() + 1, args.end()), out, err);
  }
  // Unknown names are a usage error, followed by the full list of commands.
  err << "tavolenda-inspect: unknown command " << Quote(args[0]) << "\n";
  PrintCommands(commands, err);
  return kExitUsage;
}

}  // namespace tav::inspect
