// Splash subcommand: the pixels the splash window would show for a picture at a given size.
#include <nlohmann/json.hpp>
#include <string>

#include "app/splash/splash.h"
#include "base/crypto/crypto.h"
#include "inspect.h"
#include "platform/linux/linux.h"

namespace tav::inspect {
namespace {

using Json = nlohmann::ordered_json;

// Accepts the size either as "--size N" or as "--size=N", and exactly one bare argument as the
// picture. Any other argument starting with "--", or a second bare argument, is a usage error.
int RunSplashPixels(const Command& self, const Args& args, std::ostream& out, std::ostream& err) {
  std::string size_text, file;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--size" && i + 1 < args.size()) {
      size_text = args[++i];
    } else if (args[i].rfind("--size=", 0) == 0) {
      size_text = args[i].substr(7);
    } else if (args[i].rfind("--", 0) == 0 || !file.empty()) {
      return Fail(err, self, "unexpected argument \"" + args[i] + "\"");
    } else {
      file = args[i];
    }
  }
  if (size_text.empty() || file.empty()) return Fail(err, self, "want --size N and a picture file");
  int size = 0;
  try {
    std::size_t used = 0;
    size = std::stoi(size_text, &used);
    // A partial parse counts as invalid. For "12x", used is 2 of 3 characters, so size becomes 0
    // and the range check below rejects it with the same message as an out-of-range number.
    if (used != size_text.size()) size = 0;
  } catch (const std::exception&) {
    size = 0;
  }
  if (size < 1 || size > 4096) return Fail(err, self, "--size must be a whole number from 1 to 4096");
  auto bytes = ReadInputFile(file);
  if (!bytes.ok()) return Fail(err, self, bytes.error().Message());
  auto image = platform::gtk::DecodeImage(*bytes);
  if (!image.ok()) return Fail(err, self, image.error().Message());
  const std::vector<std::uint8_t> pixels = splash::SplashPixels(*image, size);
  Json j;
  // Width and height are those of the decoded picture, not of the N × N result.
  j["width"] = image->width;
  j["height"] = image->height;
  j["size"] = size;
  // Only a SHA-256 of the BGRA bytes is printed, so the output stays one short line that can be
  // compared with a hash taken directly from splash::SplashPixels.
  j["bgra_sha256"] = crypto::Sha256Hex(std::string_view(reinterpret_cast<const char*>(pixels.data()), pixels.size()));
  out << j.dump() << "\n";
  return kExitOk;
}

}  // namespace

void AddCommands_splash(Commands& commands) {
  AddCommand(commands, "splash-pixels", "--size N FILE",
             "The splash window's pixels (B, G, R, A, premultiplied) for a picture at N × N: their SHA-256.",
             RunSplashPixels);
}

}  // namespace tav::inspect
