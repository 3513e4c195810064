// "journal": a run journal folder as the journal store reads it, for maintainers looking at a
// student's journal. Listing moves undecodable and foreign files into quarantine, like the store.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "inspect.h"
#include "runjournal/runjournal.h"

namespace tav::inspect {
namespace {

using Json = nlohmann::ordered_json;

// The entry in its stored form.
Result<Json> EntryJson(const runjournal::Entry& entry) {
  // Round-tripping through Encode yields the stored form. Parsing it into ordered_json keeps the
  // stored key order, which the test checks by expecting "schema_version" first. An Encode failure
  // is passed on unchanged.
  auto text = runjournal::Encode(entry);
  if (!text.ok()) return text.error();
  return Json::parse(*text);
}

// An indent of -1 keeps the output on one line. The replace handler substitutes invalid UTF-8
// instead of letting dump throw.
void Print(std::ostream& out, const Json& j) { out << j.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n"; }

// Checks the flags, then checks the folder before the store opens it. With --owner and --plan it
// reads one owned snapshot, otherwise it lists the folder. Bad arguments, an unreadable folder or
// an entry that fails to encode exit with kExitUsage. A failed snapshot read still exits 0 and
// carries its message in "error".
int RunJournal(const Command& self, const Args& args, std::ostream& out, std::ostream& err) {
  auto flags = ParseFlags(args, {"dir", "owner", "plan"});
  if (!flags.ok()) return Fail(err, self, flags.error().Message());
  auto dir = flags->find("dir");
  if (dir == flags->end() || dir->second.empty()) return Fail(err, self, "--dir is required");
  const bool has_owner = flags->count("owner") > 0;
  const bool has_plan = flags->count("plan") > 0;
  // The owner and plan select one snapshot together, so giving only one of them is refused.
  if (has_owner != has_plan) return Fail(err, self, "--owner and --plan go together");

  // A missing path and a regular file are both rejected here as usage errors, before the store
  // sees them.
  struct stat st {};
  if (::stat(dir->second.c_str(), &st) != 0) {
    err << "tavolenda-inspect journal: cannot read folder " << Quote(dir->second) << ": " << std::strerror(errno)
        << "\n";
    return kExitUsage;
  }
  if (!S_ISDIR(st.st_mode)) {
    err << "tavolenda-inspect journal: " << Quote(dir->second) << " is not a folder\n";
    return kExitUsage;
  }

  runjournal::Store store(runjournal::StoreOptions{runjournal::FixedDir(dir->second), nullptr, nullptr});
  if (has_owner) {
    auto snap = store.ReadOwnedSnapshot(flags->at("owner"), flags->at("plan"));
    Json j;
    // "found" is false both when no entry exists and when the read failed. Only "error" tells the
    // two apart.
    j["found"] = snap.ok() && snap->found;
    j["entry"] = nullptr;
    if (snap.ok() && snap->found) {
      auto e = EntryJson(snap->entry);
      if (!e.ok()) {
        err << "tavolenda-inspect journal: " << e.error().Message() << "\n";
        return kExitUsage;
      }
      j["entry"] = *e;
    }
    // The empty string keeps "error" present on success, so the keys always come out as found,
    // entry, error.
    j["error"] = snap.ok() ? std::string() : snap.error().Message();
    Print(out, j);
    return kExitOk;
  }

  // Listing is the step that may move undecodable and foreign files into quarantine.
  auto listed = store.List();
  if (!listed.ok()) {
    err << "tavolenda-inspect journal: " << listed.error().Message() << "\n";
    return kExitUsage;
  }
  Json j;
  j["entries"] = Json::array();
  for (const auto& entry : listed->entries) {
    auto e = EntryJson(entry);
    if (!e.ok()) {
      err << "tavolenda-inspect journal: " << e.error().Message() << "\n";
      return kExitUsage;
    }
    j["entries"].push_back(*e);
  }
  j["quarantined"] = Json::array();
  // Only the part after the last '/' is printed. With no slash, rfind returns npos, and npos + 1
  // wraps to 0, so the whole path is kept.
  for (const auto& path : listed->quarantined) j["quarantined"].push_back(path.substr(path.rfind('/') + 1));
  Print(out, j);
  return kExitOk;
}

}  // namespace

void AddCommands_journal(Commands& commands) {
  Command c;
  c.name = "journal";
  c.synopsis = "--dir DIR [--owner USER --plan PLAN]";
  c.summary =
      "Lists a run journal folder as the store reads it (moving undecodable and foreign files into "
      "quarantine), or reads one owner's plan entry with its checks.";
  // The lambda copies c before c is moved into the list, so the command keeps a copy of its own
  // description for messages.
  c.run = [c](const Args& args, std::ostream& out, std::ostream& err) { return RunJournal(c, args, out, err); };
  commands.push_back(std::move(c));
}

}  // namespace tav::inspect
