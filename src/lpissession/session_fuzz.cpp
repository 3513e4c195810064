// Feeds arbitrary bytes, as a portal page, to the session recognition; the first line (when there
// is one) also serves as the page's URL.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lpissession/lpissession.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view html(reinterpret_cast<const char*>(data), size);
  const std::string_view portal = "https://lpis.wu.example/";
  std::string_view page_url = "https://lpis.wu.example/kdcs/bach-s/204312/SP";
  if (auto nl = html.find('\n'); nl != std::string_view::npos) page_url = html.substr(0, nl);
  (void)tav::lpissession::IsExpired(html);
  (void)tav::lpissession::AwaitingRedirect(html);
  (void)tav::lpissession::SameOrigin(page_url, portal);
  (void)tav::lpissession::Authenticated(html, page_url, portal);
  (void)tav::lpissession::SessionControlURL(html, page_url, portal, {"SP", "DSP", "AL"});
  (void)tav::lpissession::IsSessionPath(page_url);
  return 0;
}
