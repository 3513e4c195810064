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

Result<App::CampusRead> App::BeginCampusRead(Duration limit) {
  // Held from here until the read ends: one campus read at a time.
  auto request = std::make_shared<std::unique_lock<std::mutex>>(catalog_request_mu_);
  auto [token, cancel] = WithTimeout(Token::Background(clock_), limit);
  auto start = std::make_shared<std::unique_lock<std::mutex>>();
  {
    std::lock_guard<std::mutex> g(catalog_cancel_mu_);
    catalog_cancel_ = cancel;
    *start = plans.LockStart();  // waits for a plan start in progress
  }
  auto end = [this, cancel = cancel, request, start] {
    cancel();
    if (start->owns_lock()) start->unlock();
    {
      std::lock_guard<std::mutex> g(catalog_cancel_mu_);
      catalog_cancel_ = nullptr;
    }
    if (request->owns_lock()) request->unlock();
  };
  if (plans.AnyActive()) {
    end();
    return Error::New(kCampusReadWhileArmed);
  }
  return CampusRead{token, std::move(end)};
}

void App::CancelCourseCatalogRefresh() {
  std::lock_guard<std::mutex> g(catalog_cancel_mu_);
  if (catalog_cancel_) catalog_cancel_();
}

std::unique_lock<std::mutex> App::LockCampusStart() {
  std::lock_guard<std::mutex> g(catalog_cancel_mu_);
  if (catalog_cancel_) catalog_cancel_();
  return plans.LockStart();
}

lvcatalog::CatalogResult App::GetCourseCatalog() {
  std::lock_guard<std::mutex> g(catalog_mu_);
  return Copy(course_catalog_);
}

Result<lvcatalog::CatalogResult> App::LoadCourseCatalog() { return LoadCourseCatalog(false); }

Result<lvcatalog::CatalogResult> App::RefreshCourseCatalog() { return LoadCourseCatalog(true); }

std::string App::CatalogCacheDir() const {
  if (catalog_cache_dir_) return *catalog_cache_dir_;
  auto dir = environment::CatalogCacheDir(profile_, env_);
  if (!dir.ok()) return "";  // no cache without a configuration folder
  return dir->string();
}

std::shared_ptr<webfetch::Navigator> App::CatalogNavigator() {
  if (catalog_navigator_) return catalog_navigator_;
  lpisbridge::LpisBridge* bridge = CurrentLPISBridge();
  if (!bridge) return nullptr;
  // The browser lives as long as the application; the pointer does not own it.
  return std::shared_ptr<webfetch::Navigator>(std::shared_ptr<void>(), bridge);
}

Result<lvcatalog::CatalogResult> App::LoadCourseCatalog(bool refresh) {
  auto read = BeginCampusRead(kCatalogReadLimit);
  if (!read.ok()) return read.error();
  struct EndRead {
    std::function<void()> end;
    ~EndRead() { end(); }
  } ending{read->end};

  std::lock_guard<std::mutex> g(catalog_mu_);
  std::shared_ptr<webfetch::Navigator> navigator = CatalogNavigator();
  if (!navigator) return Error::New(webfetch::kBrowserUnavailable);
  std::string start(text::TrimSpace(catalog_root_url_));
  if (start.empty()) start = profile_.lpis_origin + "/";
  // A navigator of the caller's own is not the student's browser: no cache of the student's.
  const std::string cache_dir =
      catalog_navigator_ ? (catalog_cache_dir_ ? *catalog_cache_dir_ : "") : CatalogCacheDir();
  webfetch::UninterruptedCatalogNavigator uninterrupted(navigator);
  auto loaded = lvcatalog::Load(read->token, uninterrupted, start, cache_dir, refresh, clock_.Now().wall);
  if (!loaded.ok()) return loaded.error();
  course_catalog_ = Copy(*loaded);
  return Copy(course_catalog_);
}

}  // namespace tav::app
