/*
 * Defines the navigator errors, the course-number rule and the catalog wrapper that shields loads
 * from cancellation. Each sentinel is a function-local static, so every call returns the same
 * object, and errors wrapped with %w still match it through Is().
 */
#include "webfetch/webfetch.h"

namespace tav::webfetch {

const Error& ErrPortalRefused() {
  static const Error kErr = Error::New("portal refused requests (HTTP 403, 429 or 503)");
  return kErr;
}

const Error& ErrFormChanged() {
  static const Error kErr = Error::New("live registration form changed before click");
  return kErr;
}

Error PortalRefused(int status) { return Errorf("%w: HTTP %s", ErrPortalRefused(), std::to_string(status)); }

Error FormChanged(const std::string& reason) { return Errorf("%w: %s", ErrFormChanged(), reason); }

Error InvalidCourseNumber() { return Errorf("%w: invalid course number", ErrFormChanged()); }

bool ValidCourseNumber(const std::string& course_number) {
  // Empty is valid because the form is then identified by index.
  if (course_number.empty()) return true;
  if (course_number.size() != 4) return false;
  for (char c : course_number) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<Page> UninterruptedCatalogNavigator::LoadPage(const Token& token, const std::string& url) {
  if (token.Done()) return token.Err();
  // The inner token ignores the caller's cancellation and has its own kLoadLimit deadline; release
  // is called as soon as the inner load returns.
  auto [inner_token, release] = WithTimeout(WithoutCancel(token), kLoadLimit);
  Result<Page> result = inner_->LoadPage(inner_token, url);
  release();
  // The second check drops a page that arrived after the caller was cancelled and returns the
  // caller's error instead.
  if (token.Done()) return token.Err();
  return result;
}

Result<Page> UninterruptedCatalogNavigator::SubmitFormByHint(const Token& token, const FormHint& hint) {
  return inner_->SubmitFormByHint(token, hint);
}

}  // namespace tav::webfetch
