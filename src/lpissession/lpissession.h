// Recognises the state of the student's portal session from a page's HTML and URL: an
// authenticated portal page, an expired or duplicate session (or the sign-on service's login
// page), the sign-on service's redirect page, and links to session control pages. Pure
// functions: no state, no I/O.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tav::lpissession {

// True when the page shows an expired, invalid or duplicate session or the sign-on service's
// login form (marker search in the lower-cased whole document, markup included).
bool IsExpired(std::string_view html);

// True when the page is the sign-on service's interstitial page announcing the redirection to
// the portal (no form, no password field, a redirect phrase in the visible body text).
bool AwaitingRedirect(std::string_view html);

// Same scheme, host (ignoring case) and port (default 443 for https, else 80). Both must parse,
// have a host and no user information; b's scheme must be http or https.
bool SameOrigin(std::string_view a, std::string_view b);

// True when the page is an authenticated portal page: same origin as the portal, not expired,
// no password field, and a logout link or a portal navigation link into the session's pages.
bool Authenticated(std::string_view html, std::string_view page_url, std::string_view portal_url);

// The absolute URL of the first link to one of the named session control pages ("SP", "DSP",
// "AL"), tried in the given order per link; empty when none or when the page is not
// authenticated.
std::string SessionControlURL(std::string_view html, std::string_view page_url, std::string_view portal_url,
                              const std::vector<std::string>& names);

// The expired-session markers, in search order (shared with the portal's navigation buttons).
const std::vector<std::string>& ExpiredMarkers();

// Whether a URL path is one of the portal's per-session page paths (/kdcs/<seg>/<n>/<page>).
bool IsSessionPath(std::string_view path);

}  // namespace tav::lpissession
