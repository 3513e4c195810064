// The shared table of browser cases (cases.json) and the scripts built for it, used by the
// WebKitGTK test and by the script printer that the Chromium test runs.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/errors/errors.h"

namespace tav::pagescripts::browsertest {

inline constexpr std::uint64_t kNavigationID = 41;
inline constexpr std::uint64_t kStaleDocumentID = 40;
inline constexpr std::uint64_t kEvaluation = 7;
// Navigation id of the report a document attempts while it is still loading.
inline constexpr std::uint64_t kEarlyNavigationID = 5;

// The case table.
Result<nlohmann::json> LoadCases();

// Every script the engines run, built from the table:
// {"document_start": [prelude, readiness, page start, early report], "documentReady": ...,
//  "wrappers": [one per case], "fetch": [one per fetch request, against base_url]}.
// Deadlines ("past": one millisecond before now, "future": ten minutes after) are taken from
// the system clock now.
Result<nlohmann::json> BuildScripts(const nlohmann::json& cases, const std::string& fetch_base_url);

// Bytes of the /echo answer of the fetch case.
std::string EchoBody(std::size_t length);

}  // namespace tav::pagescripts::browsertest
