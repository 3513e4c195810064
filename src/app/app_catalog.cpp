// The catalog service: the course catalog held in memory, its loads and refreshes, and the
// arbitration between reads of the portal (campus reads) and plan starts, which share the one
// background portal browser and the one portal session.
#include <memory>
#include <utility>

#include "app/app.h"
#include "base/text/text.h"

namespace tav::app {

namespace {

// A copy of a catalog: courses and routes are values, so a copy shares nothing.
lvcatalog::CatalogResult Copy(const lvcatalog::CatalogResult& c) { return c; }

}  // namespace

Result<App::CampusRead> App::beginCampusRead(Duration limit) {
  // Held from here until the read ends: one campus read at a time.
  auto request = std::make_shared<std::unique_lock<std::mutex>>(catalogRequestMu_);
  auto [token, cancel] = WithTimeout(Token::Background(clock_), limit);
  auto start = std::make_shared<std::unique_lock<std::mutex>>();
  {
    std::lock_guard<std::mutex> g(catalogCancelMu_);
    catalogCancel_ = cancel;
    *start = plans.lockStart();  // waits for a plan start in progress
  }
  auto end = [this, cancel = cancel, request, start] {
    cancel();
    if (start->owns_lock()) start->unlock();
    {
      std::lock_guard<std::mutex> g(catalogCancelMu_);
      catalogCancel_ = nullptr;
    }
    if (request->owns_lock()) request->unlock();
  };
  if (plans.anyActive()) {
    end();
    return Error::New(kCampusReadWhileArmed);
  }
  return CampusRead{token, std::move(end)};
}

void App::cancelCourseCatalogRefresh() {
  std::lock_guard<std::mutex> g(catalogCancelMu_);
  if (catalogCancel_) catalogCancel_();
}

std::unique_lock<std::mutex> App::lockCampusStart() {
  std::lock_guard<std::mutex> g(catalogCancelMu_);
  if (catalogCancel_) catalogCancel_();
  return plans.lockStart();
}

lvcatalog::CatalogResult App::GetCourseCatalog() {
  std::lock_guard<std::mutex> g(catalogMu_);
  return Copy(courseCatalog_);
}

Result<lvcatalog::CatalogResult> App::LoadCourseCatalog() { return loadCourseCatalog(false); }

Result<lvcatalog::CatalogResult> App::RefreshCourseCatalog() { return loadCourseCatalog(true); }

std::string App::catalogCacheDir() const {
  if (catalogCacheDir_) return *catalogCacheDir_;
  auto dir = environment::DataDir(profile_);
  if (!dir.ok()) return "";  // no cache without a configuration folder
  return (*dir / "course-catalog").string();
}

std::shared_ptr<webfetch::Navigator> App::catalogNavigator() {
  if (catalogNavigator_) return catalogNavigator_;
  lpisbridge::LpisBridge* bridge = currentLPISBridge();
  if (!bridge) return nullptr;
  // The browser lives as long as the application; the pointer does not own it.
  return std::shared_ptr<webfetch::Navigator>(std::shared_ptr<void>(), bridge);
}

Result<lvcatalog::CatalogResult> App::loadCourseCatalog(bool refresh) {
  auto read = beginCampusRead(kCatalogReadLimit);
  if (!read.ok()) return read.error();
  struct EndRead {
    std::function<void()> end;
    ~EndRead() { end(); }
  } ending{read->end};

  std::lock_guard<std::mutex> g(catalogMu_);
  std::shared_ptr<webfetch::Navigator> navigator = catalogNavigator();
  if (!navigator) return Error::New(webfetch::kBrowserUnavailable);
  std::string start(text::TrimSpace(catalogRootURL_));
  if (start.empty()) start = profile_.LPISOrigin + "/";
  // A navigator of the caller's own is not the student's browser: no cache of the student's.
  const std::string cacheDir = catalogNavigator_ ? (catalogCacheDir_ ? *catalogCacheDir_ : "") : catalogCacheDir();
  webfetch::UninterruptedCatalogNavigator uninterrupted(navigator);
  auto loaded = lvcatalog::Load(read->token, uninterrupted, start, cacheDir, refresh, clock_.Now().wall);
  if (!loaded.ok()) return loaded.error();
  courseCatalog_ = Copy(*loaded);
  return Copy(courseCatalog_);
}

}  // namespace tav::app
