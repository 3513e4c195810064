// The catalog module's listing routes behind the run's Catalog interface.
#include "enroll/enroll.h"
#include "lvcatalog/lvcatalog.h"

namespace tav::enroll {

// Forwards unchanged to lvcatalog, so the run uses the catalog module's own test for listing URLs.
bool CatalogRoutes::IsListingURL(const std::string& url) { return lvcatalog::IsListingURL(url); }

bool CatalogRoutes::SameListing(const std::string& a, const std::string& b) { return lvcatalog::SameListing(a, b); }

Result<std::string> CatalogRoutes::ResolveListingURL(const Token& token, webfetch::Navigator& navigator,
                                                     const std::string& portal_url, const std::string& listing_url,
                                                     const std::string& fallback_plan) {
  // All five arguments pass through as given, and lvcatalog's URL or error is returned unchanged.
  return lvcatalog::ResolveListingURL(token, navigator, portal_url, listing_url, fallback_plan);
}

// Matches through Error::Is against the error value that lvcatalog::ErrUniversityLoginRequired()
// returns, not by comparing message text.
bool CatalogRoutes::IsLoginRequired(const Error& err) { return err.Is(lvcatalog::ErrUniversityLoginRequired()); }

}  // namespace tav::enroll
