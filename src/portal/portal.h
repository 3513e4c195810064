// Portal utilities for the front end: the connection-test record and the floating navigation
// button that the application keeps in portal pages shown in its main window, which returns the
// student to the application and tells it whether the portal login succeeded.
#pragma once

#include <string>
#include <string_view>

#include "universitytime/universitytime.h"

namespace tav::portal {

// The outcome of a connection test: the clock checks' record (sent as universitytime::ToJson
// gives it), with the clock members left unset.
using Result = universitytime::Result;

// The script world in which the navigation button's script runs, apart from the page's scripts.
inline constexpr const char* kNavButtonWorld = "tavolenda-portal-nav";
// The URI scheme of the application's own pages (they lose the button); "localhost" pages too.
inline constexpr std::string_view kAppScheme = "tavolenda";
// Added to the return URL when the login succeeded.
inline constexpr std::string_view kLoginSuccessParam = "tavolenda_login_success=true";
// Element ids of the dock, the back button and an earlier version's capture button.
inline constexpr std::string_view kDockID = "tavolenda-nav-dock";
inline constexpr std::string_view kBackButtonID = "tavolenda-back-btn";
inline constexpr std::string_view kCaptureButtonID = "tavolenda-capture-btn";

// The button's label: for "en" (trimmed, any case) "Back to sign in" (sign-in variant) or "Back to
// app"; for every other language "Zurück zur Anmeldung" or "Zurück zur App".
std::string NavButtonLabel(std::string_view language, bool sign_in);

// The idempotent button script. Inserted as JSON: the return URL, the label, the portal origin
// (scheme, host and port: the login counts as succeeded only on a page of that origin) and the
// expired-session markers of lpissession. Evaluated again and again in the main window's current
// page: on the application's own pages it removes the dock; elsewhere it keeps one dock with one
// back button. A click returns to the return URL (with kLoginSuccessParam when the page is an
// authenticated-looking portal page: no password field, no marker in the lower-cased text or
// markup), or without one goes back to the start of the history.
std::string BuildInjectedNavButtonsJS(const std::string& return_url, const std::string& label,
                                      const std::string& portal_origin);

}  // namespace tav::portal
