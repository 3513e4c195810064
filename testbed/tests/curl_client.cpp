/*
 * Wraps one libcurl easy handle per Browser, so cookies, trusted CAs and connection settings carry
 * over between its requests, while each call sets only the URL and method it needs. Get, Post and
 * Send set request options and then call Perform, which points the body and header callbacks at a
 * new Reply, runs the transfer and reads back the status and final URL. Login chains these calls
 * with RefreshTarget and Resolve to get past a sign-on form and its interstitial page. Options
 * stay on the handle after a call, so Send clears its own once the transfer ends.
 */
#include "testbed/tests/curl_client.h"

#include <cctype>
#include <stdexcept>

#include "testbed/core/http_util.h"

namespace tav::testbed::testing {
namespace {

// Appends each chunk to the std::string given as WRITEDATA; returning the full byte count tells
// libcurl the chunk was taken, since any other count aborts the transfer.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Called once per header line, status lines included. "Retry-After: 30\r\n" becomes
// ("retry-after", "30"): the name is lower-cased, and leading spaces plus trailing CR, LF and
// spaces are cut from the value. Lines without a colon, such as the blank line that ends the head,
// are skipped.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();  // a new answer (after a redirect)
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string::npos) return size * n;
  std::string name = line.substr(0, colon);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ')) value.erase(value.begin());
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
  headers->emplace_back(name, value);
  return size * n;
}

// Works through the table in order; pos moves past each inserted text, so a replacement is not
// searched again within the same entity's pass.
std::string Unescape(std::string s) {
  static constexpr std::pair<const char*, const char*> kEntities[] = {
      {"&amp;", "&"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}};
  for (const auto& [from, to] : kEntities) {
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
      s.replace(pos, std::string(from).size(), to);
      pos += std::string(to).size();
    }
  }
  return s;
}

}  // namespace

// Linear search that returns the first match; callers must pass the name in lower case, and a
// missing header gives "", the same as an empty one.
std::string Reply::Header(const std::string& lower_name) const {
  for (const auto& [k, v] : headers) {
    if (k == lower_name) return v;
  }
  return "";
}

// Throws when no handle can be made, so every other method may use curl_ without checking it.
Browser::Browser() : curl_(curl_easy_init()) {
  if (curl_ == nullptr) throw std::runtime_error("curl_easy_init failed");
  curl_easy_setopt(curl_, CURLOPT_COOKIEFILE, "");  // in-memory cookie engine
  // NOSIGNAL keeps libcurl from using signals for its timeouts, each transfer is capped at 20
  // seconds, and NOPROXY "*" sends every request directly whatever proxy the environment names.
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 20000L);
  curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
}

Browser::~Browser() { curl_easy_cleanup(curl_); }

// The callbacks are set on each call because they point into this call's local Reply. When no
// answer arrives, code holds the error and status stays 0.
Reply Browser::Perform(bool follow) {
  Reply r;
  curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &r.headers);
  r.code = curl_easy_perform(curl_);
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &r.status);
  char* url = nullptr;
  curl_easy_getinfo(curl_, CURLINFO_EFFECTIVE_URL, &url);
  if (url != nullptr) r.url = url;
  return r;
}

Reply Browser::Get(const std::string& url, bool follow) {
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  // HTTPGET puts the handle back to GET after an earlier Post or Send.
  curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
  return Perform(follow);
}

// {{"a","1"},{"b","2"}} becomes "a=1&b=2", each name and value passed through core::QueryEncode.
// COPYPOSTFIELDS copies the body, so the local string may end before the transfer runs.
Reply Browser::Post(const std::string& url, const std::vector<std::pair<std::string, std::string>>& form, bool follow) {
  std::string body;
  for (const auto& [k, v] : form) {
    if (!body.empty()) body += "&";
    body += core::QueryEncode(k) + "=" + core::QueryEncode(v);
  }
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl_, CURLOPT_POST, 1L);
  curl_easy_setopt(curl_, CURLOPT_COPYPOSTFIELDS, body.c_str());
  return Perform(follow);
}

// Clearing CAPATH leaves the file as the only source of trusted authorities.
void Browser::TrustCa(const std::string& pem_file) {
  curl_easy_setopt(curl_, CURLOPT_CAINFO, pem_file.c_str());
  curl_easy_setopt(curl_, CURLOPT_CAPATH, nullptr);
}

// Both options stay on for every later request made by this Browser.
void Browser::FreshConnections() {
  curl_easy_setopt(curl_, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl_, CURLOPT_FORBID_REUSE, 1L);
}

// The size is set before COPYPOSTFIELDS so exactly body.size() bytes are copied; an empty body
// sends no data. Afterwards the method, header list and size are reset, so later Get and Post
// calls use their own method, headers and string length. The list is freed only once the handle no
// longer points to it.
Reply Browser::Send(const std::string& method, const std::string& url, const std::string& body,
                    const std::string& content_type) {
  curl_slist* headers = curl_slist_append(nullptr, ("Content-Type: " + content_type).c_str());
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl_, CURLOPT_COPYPOSTFIELDS, body.c_str());
  curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
  Reply r = Perform(false);
  curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, -1L);
  curl_slist_free_all(headers);
  return r;
}

// A line such as "host\tFALSE\t/\tFALSE\t0\tLPIS_SID\tabc" splits into seven fields and gives
// "LPIS_SID=abc"; the loop runs to i == size so the last field is kept, and lines with fewer
// fields are skipped.
std::vector<std::string> Browser::Cookies() {
  std::vector<std::string> out;
  curl_slist* list = nullptr;
  curl_easy_getinfo(curl_, CURLINFO_COOKIELIST, &list);
  for (curl_slist* p = list; p != nullptr; p = p->next) {
    // Netscape format: domain, flag, path, secure, expiry, name, value (tab-separated).
    std::string line = p->data;
    std::vector<std::string> f;
    size_t start = 0;
    for (size_t i = 0; i <= line.size(); ++i) {
      if (i == line.size() || line[i] == '\t') {
        f.push_back(line.substr(start, i - start));
        start = i + 1;
      }
    }
    if (f.size() >= 7) out.push_back(f[5] + "=" + f[6]);
  }
  curl_slist_free_all(list);
  return out;
}

// The form goes to /idp/login on the origin of the page reached after redirects. Any failed step
// returns a default Reply with status 0 and an empty body.
Reply Browser::Login(const std::string& signon_url, const std::string& login, const std::string& password) {
  Reply page = Get(signon_url);
  if (page.status != 200) return Reply{};
  std::string action = Resolve(page.url, "/idp/login");
  Reply inter = Post(action, {{"client_id", "bach-lpislg-prod"}, {"username", login}, {"password", password}});
  std::string target = RefreshTarget(inter.body);
  if (target.empty()) return Reply{};
  return Get(target);
}

// The marker must match this exact attribute text with double quotes, and "url=" is matched
// case-sensitively. content="0;url=/a?x=1&amp;y=2" yields "/a?x=1&y=2".
std::string RefreshTarget(const std::string& html) {
  const std::string marker = "http-equiv=\"refresh\" content=\"";
  size_t pos = html.find(marker);
  if (pos == std::string::npos) return "";
  pos += marker.size();
  size_t end = html.find('"', pos);
  std::string content = html.substr(pos, end - pos);
  size_t url = content.find("url=");
  if (url == std::string::npos) return "";
  return Unescape(content.substr(url + 4));
}

std::string Resolve(const std::string& page_url, const std::string& href) {
  std::string h = Unescape(href);
  if (h.rfind("http://", 0) == 0 || h.rfind("https://", 0) == 0) return h;
  size_t scheme = page_url.find("://");
  size_t path_start = page_url.find('/', scheme + 3);
  std::string origin = path_start == std::string::npos ? page_url : page_url.substr(0, path_start);
  if (!h.empty() && h[0] == '/') return origin + h;
  std::string path = path_start == std::string::npos ? "/" : page_url.substr(path_start);
  size_t q = path.find_first_of("?#");
  if (q != std::string::npos) path = path.substr(0, q);
  path = path.substr(0, path.rfind('/') + 1);
  return origin + path + h;
}

}  // namespace tav::testbed::testing
