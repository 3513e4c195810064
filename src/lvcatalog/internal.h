// Helpers shared by the catalog's routes, discovery and cache (not part of the module's API):
// portal URL pieces, the portal query, and the page readers over an already parsed document so
// that one crawled page is parsed once for all of them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/html/html.h"
#include "base/timeutil/timeutil.h"
#include "base/url/url.h"
#include "lvcatalog/lvcatalog.h"

namespace tav::lvcatalog::internal {

// The last segment of the URL's path as a path "base" operation gives it: trailing slashes
// removed, "." for an empty path, "/" for a path of only slashes.
std::string Endpoint(const url::URL& u);
// "/kdcs/<segment>/<number>/" at the start of the URL's path, or empty.
std::string SessionPrefix(const url::URL& u);
// Two digit groups joined by "_".
bool IsPlanId(std::string_view value);
// The parameters of a portal query in order (";" separates like "&"); pairs that do not decode
// are left out.
std::vector<std::pair<std::string, std::string>> PortalQuery(std::string_view raw_query);

std::string DocSessionPrefix(const html::Node& doc, std::string_view page_url);
StudyPlans DocStudyPlans(const html::Node& doc, std::string_view page_url, std::string_view prefix);
std::vector<std::string> DocCrawlLinks(const html::Node& doc, std::string_view page_url, std::string_view prefix);
std::string DocCacheScope(const html::Node& doc, std::string_view portal_url, WallTime now);

// The plan currently selected on a page: the plan of its selected study-plan URL, else of the
// page URL itself.
std::string SelectedPlan(const StudyPlans& plans, std::string_view page_url);

}  // namespace tav::lvcatalog::internal
