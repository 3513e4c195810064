// The PTB-style reference clock: a WebSocket service on path "/time" that negotiates the
// sub-protocol "time" and answers each request {"c": id} with {"c": id, "s": milliseconds since
// the Unix epoch, "e": error estimate in ms, "l": leap indicator}. Its clock is the real time
// plus an adjustable offset; answers can be delayed and deliberately malformed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "testbed/services/common.h"

namespace tav::testbed {

// How the service answers. The "kValid..." answers must be accepted by a correct client; every
// other one breaks exactly one of the rules a client checks.
enum class PtbAnswer {
  kValid,                 // {"c","s","e","l"}, s with a millisecond fraction
  kValidWithoutOptional,  // {"c","s"}: e and l are optional
  kValidNumbersAsText,    // s and e as JSON strings that hold numbers
  kValidLeapEmptyText,    // l is the empty JSON string
  kValidPaddedTo1024,     // white space pads the message to exactly 1024 bytes
  kNoSubprotocol,         // the handshake does not negotiate "time" (answers stay valid)
  kBinaryFrame,           // a valid answer sent as a binary message
  kOversize,              // a valid answer padded beyond 1024 bytes (1100)
  kNotJson,               // text that is not JSON
  kNotObject,             // a JSON array
  kMissingC,
  kCNotText,  // c as a number
  kWrongC,    // c differs from the id sent
  kMissingS,
  kSNotNumber,   // s is "soon"
  kSNotFinite,   // s is the text "NaN"
  kSBefore2000,  // s = 946684799999
  kSFrom2100,    // s = 4102444800000
  kENegative,    // e = -0.5
  kEAbove1000,   // e = 1000.5
  kEAtLimit,     // e = 1000: within range, but e plus half of any round trip exceeds 1000
  kLOutOfRange,  // l = 3
  kLNotInteger,  // l = 1.5
  kClose,        // the connection is closed instead of answering
  kSilent,       // no answer at all
};

// The name of an answer kind ("valid", "no_subprotocol", ...), for logs and scenario files.
std::string_view PtbAnswerName(PtbAnswer a);
// The kind with that name; false when unknown.
bool ParsePtbAnswer(std::string_view name, PtbAnswer* out);

class PtbTimeService {
 public:
  // Starts the service (TLS, i.e. "wss", when options.tls is set).
  static Result<std::unique_ptr<PtbTimeService>> Start(ServiceOptions options);
  ~PtbTimeService();
  PtbTimeService(const PtbTimeService&) = delete;
  PtbTimeService& operator=(const PtbTimeService&) = delete;

  std::uint16_t Port() const;
  // "wss://127.0.0.1:PORT" (or "ws://..." without TLS).
  std::string BaseUrl() const;
  // BaseUrl() + "/time".
  std::string TimeUrl() const;

  // The service's clock reads real time + offset.
  void SetOffset(Duration offset);
  // Waits before reading the clock and after it, before sending. Equal halves make a symmetric
  // path, for which a half-round-trip correction is exact.
  void SetDelay(Duration before_sample, Duration after_sample = Duration::zero());
  // The answer kind used from now on.
  void SetAnswer(PtbAnswer answer);
  // Kinds used once each, in order, before the one set by SetAnswer applies again (a handshake
  // uses up a queued kNoSubprotocol; a message uses up any other kind).
  void QueueAnswers(std::vector<PtbAnswer> answers);
  // The error estimate sent as "e" by valid answers (default 1 ms).
  void SetErrorEstimateMs(double e);

  // Handshake requests (GET "/time") and messages (method "WS"), in arrival order.
  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();

  class Impl;

 private:
  explicit PtbTimeService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tav::testbed
