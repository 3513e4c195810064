// The small scripts the background portal browser places into portal pages: two that run at
// the start of every document (readiness, page start), the request a document answers when its
// content has loaded, the registration click with its document and deadline guards, and the
// in-page request. Values are always inserted as JSON literals (never pasted as raw text), with
// '<', '>', '&', U+2028 and U+2029 escaped so that no value can end a string, a script element
// or a line of script.
//
// How the scripts reach the native side. They call the native functions as plain globals of the
// page's window: `__tavolendaPageLoaded`, `__tavolendaWindowsDocumentReady`,
// `__tavolendaWindowsSubmitFailed` and `deliverFetchResult` (and, not called by these scripts,
// `__tavolendaNavigationFailed`), each with the arguments in the documented order. Engines that
// bind native functions directly as globals need nothing else. In WebKit a native function is a
// script message handler, reached as `window.webkit.messageHandlers.<name>.postMessage(value)`;
// for it, `NativeBindingPrelude()` is added as the very first document-start script (in the same
// script world as the others) and defines each of those globals, when a handler of that name is
// registered, as a function that posts its arguments as one array, so the handler receives
// `[arg1, arg2, ...]`. A prelude instead of a per-builder calling convention keeps one script
// text for every engine: the same text runs in WebKit and in Chromium, and the tests check
// exactly the text that ships. In WebKit the scripts, the prelude and the handlers live in an
// isolated script world, so the portal's own scripts can neither see nor replace these globals.
//
// WebKit's navigation timing has no `responseStatus`: there the readiness script reports status
// 0 and the native side takes the status from the main resource's response.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "webfetch/webfetch.h"

namespace tav::pagescripts {

// Native functions bound into every page (global names; WebKit message handler names).
inline constexpr std::string_view kPageLoaded = "__tavolendaPageLoaded";              // (url)
inline constexpr std::string_view kNavigationFailed = "__tavolendaNavigationFailed";  // (message)
// (navigation id as decimal text, url, html, http status or 0)
inline constexpr std::string_view kWindowsDocumentReady = "__tavolendaWindowsDocumentReady";
// (document id as decimal text, evaluation number as decimal text, message)
inline constexpr std::string_view kWindowsSubmitFailed = "__tavolendaWindowsSubmitFailed";
// (request id, status, final url, base64 body, headers as JSON text, error text)
inline constexpr std::string_view kDeliverFetchResult = "deliverFetchResult";
inline constexpr std::array<std::string_view, 5> kNativeBindings = {kDeliverFetchResult, kNavigationFailed, kPageLoaded,
                                                                    kWindowsDocumentReady, kWindowsSubmitFailed};

// The message every page-side submit failure caused by a passed deadline carries.
inline constexpr std::string_view kDeadlineExpired = "submission deadline expired";

// Document-start script for engines whose native functions are message handlers
// (`window.webkit.messageHandlers`): defines the globals of kNativeBindings as forwarders. Does
// nothing where no such handlers exist. Add it before the readiness script.
std::string_view NativeBindingPrelude();

// Document-start script, added first: captures the document-ready binding, the performance
// lookup and the response-status getter, defines `__tavolendaPageReady` (does nothing) and
// `__tavolendaNavigationReady(id)` (reports the document unless it is still loading, and
// remembers the id in `__tavolendaNativeDocumentID`).
std::string_view ReadinessScript();

// Document-start script, added second: in the top window only, tells `__tavolendaPageLoaded`
// the location, and hands URL and HTML to `__tavolendaPageReady` once the content has loaded.
std::string_view PageStartScript();

// Asks the document of navigation `navigation_id` to report itself.
std::string DocumentReadyRequest(std::uint64_t navigation_id);

// Runs `inner` only while the page clock (milliseconds since 1970-01-01 UTC) is before
// `deadline_unix_ms`; otherwise reports "submission deadline expired" through
// `__tavolendaSubmitFailed`.
std::string DeadlineGuard(std::int64_t deadline_unix_ms, std::string_view submit_script);

// Runs `submit_script` only in the document that reported itself under `document_id`, with
// `__tavolendaSubmitFailed(message)` defined as a report of (document id, evaluation, message)
// to `__tavolendaWindowsSubmitFailed`; behind the deadline guard when a deadline is given.
std::string SubmissionWrapper(std::uint64_t document_id, std::uint64_t evaluation,
                              std::optional<std::int64_t> deadline_unix_ms, std::string_view submit_script);

// The registration click for `hint`: finds the form (by course number, else by index among the
// forms with the hint's action), then its registration or waiting-list control, and clicks it;
// every mismatch is reported through `__tavolendaSubmitFailed` with a reason beginning
// "form changed before submit:" and clicks nothing.
// Fails before building with webfetch::InvalidCourseNumber() when the course number is neither
// empty nor four digits, and with an ErrFormChanged error when the action is not UTF-8 text.
Result<std::string> SubmitScript(const webfetch::FormHint& hint);

// An in-page request with the page's cookies, answered through `deliverFetchResult`. `headers`
// may be empty; `body` is absent for requests without one. Fails when a value is not UTF-8.
Result<std::string> FetchScript(std::string_view request_id, std::string_view method, std::string_view url,
                                const std::map<std::string, std::string>& headers,
                                const std::optional<std::string>& body);

}  // namespace tav::pagescripts
