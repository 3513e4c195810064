// The table and procedure service of the account backend double ("/rest/v1/...").
#include <algorithm>
#include <set>

#include "testbed/services/account_backend_impl.h"

namespace tav::testbed {

using namespace account_detail;

namespace {

// The terms versions the page may accept, the newest last.
const std::set<std::string> kLegalVersions = {"2026-10-03",   "2026-10-06",   "2026-10-06.1", "2026-10-07",
                                              "2026-10-07.1", "2026-10-08",   "2026-10-09",   "2026-10-18",
                                              "2026-10-19",   "2026-10-19.1", "2026-10-19.2"};
const std::set<std::string> kConsentNotices = {"2026-10-07.telemetry-1", "2026-10-09.telemetry-2",
                                               "2026-10-25.app-telemetry-5"};
const char* const kProfileColumns[] = {"id", "legal_accepted_at", "legal_terms_version", "privacy_notice_version"};
constexpr std::size_t kMaxAreaBytes = 262144;

// The arguments of a procedure call: exactly `names`, else the answer is already sent.
std::optional<json> Args(const httplib::Request& req, httplib::Response& res, const std::string& function,
                         std::initializer_list<const char*> names) {
  // Parsing runs with exceptions off, so malformed JSON yields a discarded value that fails the
  // object check below, just like a non-object body such as an array or a string. An empty body
  // counts as {}, so procedures without parameters accept no body at all.
  json args = json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
  if (!args.is_object()) {
    RestError(res, 400, "PGRST102", "Empty or invalid json");
    return std::nullopt;
  }
  // JSON object keys are unique, so equal size plus every name being present means the key set is
  // exactly `names`. Example: {"p_owner":"…","x":1} against {"p_owner"} has size 2 versus 1 and
  // gets the 404.
  bool same = args.size() == names.size();
  for (const char* n : names) same = same && args.contains(n);
  if (!same) {
    RestError(res, 404, "PGRST202",
              "Could not find the function public." + function + " with the given arguments in the schema cache");
    return std::nullopt;
  }
  return args;
}

// Floats such as 1.0 and negative numbers are rejected, so revisions are whole numbers from zero
// up.
bool IsCount(const json& j) { return j.is_number_integer() && j.get<std::int64_t>() >= 0; }

}  // namespace

// Fills in any area from kStudyAreas that the owner lacks and leaves existing areas untouched, so
// callers can index every area name afterwards. Every shown caller holds mu.
std::map<std::string, AccountBackend::Impl::StudyArea>& AccountBackend::Impl::StudyLocked(const std::string& owner) {
  auto& areas = study[owner];
  for (const char* area : kStudyAreas) {
    if (!areas.count(area)) areas[area] = StudyArea{0, DefaultArea(area), "", -1};
  }
  return areas;
}

// A user with no consent record reads as undecided: every flag false, revision 0 and a null
// notice. A stored empty notice version is also sent as null.
json AccountBackend::Impl::ConsentJsonLocked(const std::string& user_id) const {
  auto it = consents.find(user_id);
  if (it == consents.end()) {
    return {{"analytics", false}, {"diagnostics", false}, {"replay", false},
            {"decided", false},   {"revision", 0},        {"notice_version", nullptr}};
  }
  const Consent& c = it->second;
  return {{"analytics", c.analytics},
          {"diagnostics", c.diagnostics},
          {"replay", c.replay},
          {"decided", true},
          {"revision", c.revision},
          {"notice_version", c.notice_version.empty() ? json(nullptr) : json(c.notice_version)}};
}

// Answers null when the user has no profile row.
json AccountBackend::Impl::ProfileRowLocked(const std::string& user_id) const {
  auto it = profiles.find(user_id);
  return it == profiles.end() ? json(nullptr) : it->second;
}

// Session ids are collected first, so the sessions map is not being iterated while
// EndSessionLocked runs. The receipts list is not touched, so deletion receipts outlive the user.
void AccountBackend::Impl::RemoveUserLocked(const std::string& user_id) {
  users.erase(user_id);
  std::vector<std::string> ended;
  for (const auto& [id, s] : sessions) {
    if (s.user_id == user_id) ended.push_back(id);
  }
  for (const std::string& id : ended) EndSessionLocked(id);
  std::erase_if(tokens, [&](const auto& t) { return t.second.user_id == user_id; });
  std::erase_if(codes, [&](const auto& c) { return c.second.user_id == user_id; });
  std::erase_if(auth_codes, [&](const auto& c) { return c.second.user_id == user_id; });
  profiles.erase(user_id);
  consents.erase(user_id);
  study.erase(user_id);
}

void AccountBackend::Impl::Profiles(const Caller& c, httplib::Response& res) {
  // Without a select parameter, or with select=*, all four known columns are returned.
  std::vector<std::string> columns(std::begin(kProfileColumns), std::end(kProfileColumns));
  std::optional<std::string> id_filter;
  for (const auto& [name, value] : c.req.params) {
    if (name == "select") {
      if (value == "*") continue;
      columns.clear();
      std::size_t pos = 0;
      // Splits on commas and strips spaces. Example: "id, legal_terms_version" yields "id", then
      // pos=3 and "legal_terms_version", after which pos passes the end. An empty value or a
      // trailing comma produces an empty column name, which fails the lookup with 42703. A
      // repeated name is kept twice but only sets the same key twice.
      while (pos <= value.size()) {
        std::size_t comma = value.find(',', pos);
        if (comma == std::string::npos) comma = value.size();
        std::string col = value.substr(pos, comma - pos);
        col.erase(std::remove(col.begin(), col.end(), ' '), col.end());
        if (std::find(std::begin(kProfileColumns), std::end(kProfileColumns), col) == std::end(kProfileColumns)) {
          return RestError(res, 400, "42703", "column profiles." + col + " does not exist");
        }
        columns.push_back(col);
        pos = comma + 1;
      }
    } else if (name == "id") {
      // rfind with position 0 tests for the "eq." prefix only.
      if (value.rfind("eq.", 0) != 0) return RestError(res, 400, "PGRST100", "only id=eq.<uuid> is understood");
      id_filter = value.substr(3);
      if (!IsUuid(*id_filter)) {
        return RestError(res, 400, "22P02", "invalid input syntax for type uuid: \"" + *id_filter + "\"");
      }
    } else {
      return RestError(res, 400, "PGRST100", "unknown filter " + name);
    }
  }
  json rows = json::array();
  {
    std::lock_guard<std::mutex> g(mu);
    // Row-level access: a caller sees only the own row.
    const std::string& own = c.user->user.id;
    auto it = profiles.find(own);
    // Only the caller's own row can be returned. A filter naming any other id gives an empty array
    // rather than an error.
    if (it != profiles.end() && (!id_filter || *id_filter == own)) {
      json row = json::object();
      // Columns the stored row lacks, such as legal fields before any acceptance, come back as
      // null.
      for (const std::string& col : columns) row[col] = it->second.value(col, json(nullptr));
      rows.push_back(row);
    }
  }
  if (c.req.get_header_value("Accept").find("application/vnd.pgrst.object+json") != std::string::npos) {
    // Single-object mode needs exactly one row. A user without a profile, or with a filter for
    // another id, gets 406 with "0 rows".
    if (rows.size() != 1) {
      return SendJson(res, 406,
                      {{"code", "PGRST116"},
                       {"details", "The result contains " + std::to_string(rows.size()) + " rows"},
                       {"hint", nullptr},
                       {"message", "Cannot coerce the result to a single JSON object"}});
    }
    return SendJson(res, 200, rows[0]);
  }
  SendJson(res, 200, rows);
}

void AccountBackend::Impl::AcceptLegalTerms(const Caller& c, httplib::Response& res) {
  auto args = Args(c.req, res, "accept_legal_terms", {"p_terms_version", "p_privacy_notice_version"});
  if (!args) return;
  // Args guarantees both keys exist, so these lookups never add keys. Their types are checked
  // next.
  const json& terms = (*args)["p_terms_version"];
  const json& notice = (*args)["p_privacy_notice_version"];
  if (!terms.is_string() || !notice.is_string() || !kLegalVersions.count(terms.get<std::string>()) ||
      !kLegalVersions.count(notice.get<std::string>())) {
    return RestError(res, 400, "22023", "unknown legal version");
  }
  std::lock_guard<std::mutex> g(mu);
  const std::string& id = c.user->user.id;
  json& row = profiles[id];
  // operator[] creates a null entry for a new user, which is replaced by an object holding the id.
  // An existing row keeps its other keys and has only the legal fields overwritten.
  if (!row.is_object()) row = {{"id", id}};
  row["legal_accepted_at"] = Rfc3339(clock.Now().wall);
  row["legal_terms_version"] = terms;
  row["privacy_notice_version"] = notice;
  SendJson(res, 200, {{"success", true}});
}

void AccountBackend::Impl::GetTelemetryConsent(const Caller& c, httplib::Response& res) {
  // The procedure takes no parameters, so the body must be empty or {}.
  if (!Args(c.req, res, "get_telemetry_consent", {})) return;
  std::lock_guard<std::mutex> g(mu);
  SendJson(res, 200, ConsentJsonLocked(c.user->user.id));
}

void AccountBackend::Impl::SetTelemetryConsent(const Caller& c, httplib::Response& res) {
  auto args = Args(c.req, res, "set_telemetry_consent",
                   {"p_analytics", "p_diagnostics", "p_replay", "p_notice_version", "p_expected_revision"});
  if (!args) return;
  const json& a = *args;
  if (!a["p_analytics"].is_boolean() || !a["p_diagnostics"].is_boolean() || !a["p_replay"].is_boolean() ||
      !IsCount(a["p_expected_revision"])) {
    return RestError(res, 400, "22023", "invalid consent arguments");
  }
  if (!a["p_notice_version"].is_string() || !kConsentNotices.count(a["p_notice_version"].get<std::string>())) {
    return RestError(res, 400, "22023", "unknown notice version");
  }
  std::lock_guard<std::mutex> g(mu);
  const std::string& id = c.user->user.id;
  auto it = consents.find(id);
  // Optimistic concurrency: without a record the revision is 0, so the first write must send
  // p_expected_revision 0 and leaves revision 1. Each later write must quote the current value, or
  // it gets 409.
  std::int64_t current = it == consents.end() ? 0 : it->second.revision;
  if (a["p_expected_revision"].get<std::int64_t>() != current) {
    return RestError(res, 409, "40001", "the consent changed meanwhile");
  }
  consents[id] = Consent{a["p_diagnostics"].get<bool>(), a["p_notice_version"].get<std::string>(),
                         a["p_analytics"].get<bool>(), a["p_replay"].get<bool>(), current + 1};
  SendJson(res, 200, ConsentJsonLocked(id));
}

namespace {

// Checks `p_owner` against the caller; false when the answer is already sent.
bool OwnerMatches(const json& owner, const std::string& caller, httplib::Response& res) {
  if (!owner.is_string() || !IsUuid(owner.get<std::string>())) {
    RestError(res, 400, "22P02", "invalid input syntax for type uuid");
    return false;
  }
  // The comparison ignores letter case, so upper- and lower-case spellings of the caller's id both
  // pass.
  if (Lower(owner.get<std::string>()) != Lower(caller)) {
    RestError(res, 403, "42501", "study data belongs to another account");
    return false;
  }
  return true;
}

}  // namespace

void AccountBackend::Impl::GetStudyData(const Caller& c, httplib::Response& res) {
  auto args = Args(c.req, res, "get_study_data", {"p_owner"});
  // Short-circuits, so OwnerMatches only runs when the arguments parsed, and each failure has
  // already sent its answer.
  if (!args || !OwnerMatches((*args)["p_owner"], c.user->user.id, res)) return;
  std::lock_guard<std::mutex> g(mu);
  auto& areas = StudyLocked(c.user->user.id);
  json list = json::array();
  for (const char* area : kStudyAreas) {
    // StudyLocked has filled in every area, so these lookups never add entries. The list follows
    // the order of kStudyAreas.
    list.push_back({{"area", area}, {"revision", areas[area].revision}, {"data", areas[area].data}});
  }
  SendJson(res, 200, list);
}

void AccountBackend::Impl::SaveStudyData(const Caller& c, httplib::Response& res) {
  auto args = Args(c.req, res, "save_study_data", {"p_owner", "p_area", "p_data", "p_revision", "p_mutation"});
  if (!args || !OwnerMatches((*args)["p_owner"], c.user->user.id, res)) return;
  const json& a = *args;
  const json& area = a["p_area"];
  if (!area.is_string() || std::none_of(std::begin(kStudyAreas), std::end(kStudyAreas),
                                        [&](const char* s) { return area.get<std::string>() == s; })) {
    return RestError(res, 400, "22023", "unknown study area");
  }
  // The limit applies to the compact re-serialization of p_data, not to the size of the request
  // body.
  if (!a["p_data"].is_object() || a["p_data"].dump().size() > kMaxAreaBytes) {
    return RestError(res, 400, "22023", "study data must be an object of at most 262144 bytes");
  }
  if (!IsCount(a["p_revision"])) return RestError(res, 400, "22023", "revision must be a non-negative integer");
  if (!a["p_mutation"].is_string() || !IsUuid(a["p_mutation"].get<std::string>())) {
    return RestError(res, 400, "22P02", "invalid input syntax for type uuid");
  }
  std::int64_t base = a["p_revision"].get<std::int64_t>();
  // The mutation id is lower-cased so that a resend in different case still matches the stored id.
  std::string mutation = Lower(a["p_mutation"].get<std::string>());
  std::lock_guard<std::mutex> g(mu);
  StudyArea& s = StudyLocked(c.user->user.id)[area.get<std::string>()];
  // Only the last accepted mutation per area is remembered. Example: at revision 4, mutation M
  // with base 4 yields revision 5. Resending M with base 4 returns ok with revision 5, as long as
  // no later save replaced M. After such a save, the resend falls through to the conflict branch.
  if (mutation == s.last_mutation && base == s.last_base) {
    // The same change sent again (its answer was lost): the first receipt once more.
    return SendJson(res, 200, {{"ok", true}, {"revision", s.revision}, {"data", s.data}});
  }
  // A stale base is answered with status 200, ok false and the current revision and data, so the
  // client can rebase instead of parsing an error.
  if (base != s.revision) return SendJson(res, 200, {{"ok", false}, {"revision", s.revision}, {"data", s.data}});
  // The new revision is the quoted base plus one, which equals the current revision plus one,
  // since the two matched just above.
  s.revision = base + 1;
  s.data = a["p_data"];
  s.last_mutation = mutation;
  s.last_base = base;
  SendJson(res, 200, {{"ok", true}, {"revision", s.revision}, {"data", s.data}});
}

void AccountBackend::Impl::DeleteOwnAccount(const Caller& c, httplib::Response& res) {
  auto args = Args(c.req, res, "delete_own_account_with_receipt", {"p_request_id"});
  if (!args) return;
  const json& request = (*args)["p_request_id"];
  if (!request.is_string() || !IsUuid(request.get<std::string>())) {
    return RestError(res, 400, "22P02", "invalid input syntax for type uuid");
  }
  std::lock_guard<std::mutex> g(mu);
  // The id is copied, not referenced, so it stays valid whatever RemoveUserLocked erases.
  const std::string id = c.user->user.id;
  // The receipt is stored with lower-cased ids before the user's data is removed. A repeated
  // request id is simply appended again.
  receipts.push_back(Receipt{Lower(request.get<std::string>()), Lower(id), clock.Now().wall});
  RemoveUserLocked(id);
  SendJson(res, 200, true);
}

void AccountBackend::Impl::DeletionReceipt(const Caller& c, httplib::Response& res) {
  auto args = Args(c.req, res, "account_deletion_receipt", {"p_request_id", "p_user_id"});
  if (!args) return;
  const json& request = (*args)["p_request_id"];
  const json& user = (*args)["p_user_id"];
  if (!request.is_string() || !user.is_string() || !IsUuid(request.get<std::string>()) ||
      !IsUuid(user.get<std::string>())) {
    return RestError(res, 400, "22P02", "invalid input syntax for type uuid");
  }
  std::lock_guard<std::mutex> g(mu);
  // Both arguments are lower-cased to match the stored receipt. The answer depends only on the
  // arguments, not on which caller asks.
  bool done = std::any_of(receipts.begin(), receipts.end(), [&](const Receipt& r) {
    return r.request_id == Lower(request.get<std::string>()) && r.user_id == Lower(user.get<std::string>());
  });
  SendJson(res, 200, done);
}

}  // namespace tav::testbed
