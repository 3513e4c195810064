/*
 * Drives a ReportCollector over real HTTPS that trusts only the test CA. Start brings up the CA
 * and the service, EnvelopeOf and Gzip build request bodies, and Post sends them through Fetch.
 * The table test sends ten requests in order to one service and checks each status and the running
 * count of stored events. The second test arms a fault that answers the first ingest request with
 * 429; the next request is accepted.
 */
#include "testbed/services/report_collector.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include "testbed/services/test_clients.h"
#include "testbed/tls/test_ca.h"

namespace tav::testbed {
namespace {

using json = nlohmann::json;
using testing::Fetch;
using testing::HttpAnswer;
using testing::HttpCall;

const char kKey[] = "eee65f53e9421ce50211670eae679f02";

struct Collector {
  TestCa ca;
  std::unique_ptr<ReportCollector> service;
};

// Hands the default test CA's server identity to the service as its TLS setting, so the service
// speaks HTTPS and Post can verify it against ca_cert.
Collector Start() {
  auto ca = EnsureDefaultTestCa();
  EXPECT_TRUE(ca.ok());
  ReportCollector::Options o;
  o.service.tls = ca->Server();
  auto s = ReportCollector::Start(o);
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return Collector{*ca, std::move(*s)};
}

// Builds a three-line envelope, each line ending in a newline: a header with the event's id, an
// item header of type "event", and the event JSON. With with_length false the item header omits
// "length", which the "item without length" case expects to be accepted.
std::string EnvelopeOf(const json& event, bool with_length = true) {
  const std::string payload = event.dump();
  json item = {{"type", "event"}};
  if (with_length) item["length"] = payload.size();
  return json{{"event_id", event["event_id"]}}.dump() + "\n" + item.dump() + "\n" + payload + "\n";
}

// Writes gzip framing: windowBits 16 + MAX_WBITS makes zlib emit a gzip header and trailer, not a
// raw zlib stream. The buffer is deflateBound plus slack, so one Z_FINISH call finishes; the
// result is then trimmed to total_out.
std::string Gzip(const std::string& in) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

HttpAnswer Post(const Collector& c, const std::string& path, const std::string& body,
                std::vector<std::string> headers) {
  HttpCall call;
  call.method = "POST";
  call.url = c.service->BaseUrl() + path;
  call.headers = std::move(headers);
  call.body = body;
  call.ca = c.ca.ca_cert;
  return Fetch(call);
}

TEST(ReportCollector, IngestTable) {
  Collector c = Start();
  const json event = {{"event_id", "0123456789abcdef0123456789abcdef"}, {"level", "error"}};
  const std::string auth = std::string("X-Sentry-Auth: Sentry sentry_version=7, sentry_key=") + kKey;
  const std::string ingest = c.service->IngestPath();
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    std::vector<std::string> headers;
    long status;
    std::size_t events_after;
  };
  // All cases share one service, so events_after is cumulative. The four accepted cases raise the
  // count from 1 to 4, and every rejected case leaves it at 4. Reordering rows means recomputing
  // these counts.
  const std::vector<Case> cases = {
      {"plain", ingest, EnvelopeOf(event), {auth}, 200, 1},
      {"gzip", ingest, Gzip(EnvelopeOf(event)), {auth, "Content-Encoding: gzip"}, 200, 2},
      {"item without length", ingest, EnvelopeOf(event, false), {auth}, 200, 3},
      {"key in the query", ingest + "?sentry_key=" + kKey, EnvelopeOf(event), {}, 200, 4},
      {"wrong key", ingest, EnvelopeOf(event), {"X-Sentry-Auth: Sentry sentry_key=other"}, 401, 4},
      {"no key", ingest, EnvelopeOf(event), {}, 401, 4},
      {"other project", "/api/4/envelope/", EnvelopeOf(event), {auth}, 404, 4},
      {"not gzip", ingest, EnvelopeOf(event), {auth, "Content-Encoding: gzip"}, 400, 4},
      {"broken envelope", ingest, "{\"event_id\":1}\n{\"type\":\"event\",\"length\":999}\n{}", {auth}, 400, 4},
      {"not json", ingest, "hello", {auth}, 400, 4},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    HttpAnswer a = Post(c, k.path, k.body, k.headers);
    EXPECT_EQ(a.code, CURLE_OK);
    EXPECT_EQ(a.status, k.status) << a.body;
    EXPECT_EQ(c.service->Events().size(), k.events_after);
  }
  // Every accepted case posted the same event, so the last stored event must equal it exactly.
  EXPECT_EQ(c.service->Events().back(), event);
  // Every request is kept with its raw body (the gzip one compressed).
  auto requests = c.service->Requests();
  ASSERT_EQ(requests.size(), cases.size());
  // Index 1 is the gzip case: the log holds the compressed bytes as sent, not the decompressed
  // envelope.
  EXPECT_EQ(requests[1].body, cases[1].body);
  EXPECT_EQ(HeaderValue(requests[1], "content-encoding"), "gzip");
  // Four events are already stored, so this returns true without waiting out the 10 ms.
  EXPECT_TRUE(c.service->AwaitEvents(4, std::chrono::milliseconds(10)));
}

TEST(ReportCollector, FaultsOnTheIngestPath) {
  Collector c = Start();
  c.service->ArmFault(c.service->IngestPath(), HttpFault{429, "{}", "application/json", {}, {}, false, 1});
  const std::string auth = std::string("X-Sentry-Auth: Sentry sentry_key=") + kKey;
  const json event = {{"event_id", "0123456789abcdef0123456789abcdef"}};
  EXPECT_EQ(Post(c, c.service->IngestPath(), EnvelopeOf(event), {auth}).status, 429);
  EXPECT_EQ(Post(c, c.service->IngestPath(), EnvelopeOf(event), {auth}).status, 200);
  // Only the second post reached normal handling, so exactly one event is stored.
  EXPECT_EQ(c.service->Events().size(), 1u);
  // The key sits in the user-info part and the default project "3" is the path.
  EXPECT_EQ(c.service->Endpoint(),
            "https://" + std::string(kKey) + "@127.0.0.1:" + std::to_string(c.service->Port()) + "/3");
}

}  // namespace
}  // namespace tav::testbed
