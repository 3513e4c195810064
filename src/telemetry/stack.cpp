// Stack capture (glibc's backtrace) and resolution to functions and source lines through
// elfutils' libdw, which reads the line tables every build carries.
#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "telemetry/internal.h"

namespace tav::telemetry::internal {

namespace {

// backtrace stores at most this many frames; deeper frames are cut off.
constexpr int kMaxFrames = 64;

// Returns the readable form of a mangled name, the input unchanged when demangling fails (for
// example a plain C symbol), and "" for null.
std::string Demangle(const char* name) {
  if (!name) return "";
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || !out) return name;
  std::string text(out);
  std::free(out);  // NOLINT(cppcoreguidelines-no-malloc): the demangler's buffer
  return text;
}

}  // namespace

// Returns the raw code addresses of the current call chain, most recent first, starting with this
// function's own frame.
std::vector<std::uintptr_t> CaptureStack() {
  std::array<void*, kMaxFrames> buffer{};
  const int n = ::backtrace(buffer.data(), kMaxFrames);
  std::vector<std::uintptr_t> out;
  // Clamping means a negative count can never wrap into a huge reserve size.
  out.reserve(static_cast<std::size_t>(n > 0 ? n : 0));
  for (int i = 0; i < n; ++i) out.push_back(reinterpret_cast<std::uintptr_t>(buffer[static_cast<std::size_t>(i)]));
  return out;
}

// The callbacks hold the address of debuginfo_path, so the field must live as long as the session
// in dwfl.
struct Resolver::State {
  char* debuginfo_path = nullptr;
  Dwfl_Callbacks callbacks{};
  Dwfl* dwfl = nullptr;
  bool reported = false;
};

// These callbacks find the running process's modules and their separate debug info.
Resolver::Resolver() : state_(std::make_unique<State>()) {
  state_->callbacks.find_elf = dwfl_linux_proc_find_elf;
  state_->callbacks.find_debuginfo = dwfl_standard_find_debuginfo;
  state_->callbacks.debuginfo_path = &state_->debuginfo_path;
}

Resolver::~Resolver() {
  if (state_->dwfl) dwfl_end(state_->dwfl);
}

// The session is built once, on the first call: it reports this process's modules; if that fails,
// dwfl stays null and every later call returns an empty frame.
Frame Resolver::Resolve(std::uintptr_t address, bool return_address) {
  Frame frame;
  if (!state_->reported) {
    state_->reported = true;
    state_->dwfl = dwfl_begin(&state_->callbacks);
    if (state_->dwfl) {
      dwfl_report_begin(state_->dwfl);
      if (dwfl_linux_proc_report(state_->dwfl, ::getpid()) != 0 ||
          dwfl_report_end(state_->dwfl, nullptr, nullptr) != 0) {
        dwfl_end(state_->dwfl);
        state_->dwfl = nullptr;
      }
    }
  }
  if (!state_->dwfl || address == 0) return frame;
  // A return address points just past the call instruction, and subtracting one lands inside the
  // call. For example, 0x1005 resolves at 0x1004, so the line is the call site's.
  const Dwarf_Addr at = static_cast<Dwarf_Addr>(return_address ? address - 1 : address);
  Dwfl_Module* module = dwfl_addrmodule(state_->dwfl, at);
  if (!module) return frame;
  frame.function = Demangle(dwfl_module_addrname(module, at));
  if (Dwfl_Line* line = dwfl_module_getsrc(module, at)) {
    int lineno = 0;
    // path stays empty without a file name, while line still takes lineno (0 if unset).
    if (const char* file = dwfl_lineinfo(line, nullptr, &lineno, nullptr, nullptr, nullptr)) frame.path = file;
    frame.line = lineno;
  }
  return frame;
}

}  // namespace tav::telemetry::internal
