// The French legal-time style reference clock: HTTPS GET "/gettime.php?timer=ID" answers
// "ID SERVER_MS 2 0 37", five white-space separated fields: the request's id, the service's time
// in milliseconds since the Unix epoch, and three further numbers (the fourth is 0 or an instant
// in milliseconds; the third and fifth are only checked for being numbers). Its clock is the real
// time plus an adjustable offset; answers can be delayed and deliberately malformed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "testbed/services/common.h"

namespace tav::testbed {

// How the service answers. "kValid..." answers must be accepted by a correct client; every other
// one breaks one rule a client checks.
enum class ParisAnswer {
  kValid,
  kValidAgeZero,        // with the header "Age: 0"
  kValidPaddedTo512,    // trailing blanks make the body exactly 512 bytes
  kValidLeapAnnounced,  // field 4 is an instant inside [2000, 2100)
  kAgeNonZero,          // "Age: 3"
  kAgeNotDecimal,       // "Age: -0"
  kServerError,         // status 500 with a valid body
  kRedirect,            // 302 to the same path, with a valid body
  kOversize,            // a valid answer padded to 600 bytes
  kTooFewFields,        // four fields
  kTooManyFields,       // six fields
  kWrongId,             // field 1 differs from the timer sent
  kFieldNotNumber,      // field 3 is "x"
  kTimeBefore2000,      // field 2 = 946684799999
  kTimeFrom2100,        // field 2 = 4102444800000
  kField4OutOfRange,    // field 4 = 5
  kDropConnection,      // headers announce a body, then the connection is closed
  kSilent,              // no answer until the server stops
};

std::string_view ParisAnswerName(ParisAnswer a);
bool ParseParisAnswer(std::string_view name, ParisAnswer* out);

class ParisTimeService {
 public:
  // Starts the service; pass options.tls (the real service is HTTPS only).
  static Result<std::unique_ptr<ParisTimeService>> Start(ServiceOptions options);
  ~ParisTimeService();
  ParisTimeService(const ParisTimeService&) = delete;
  ParisTimeService& operator=(const ParisTimeService&) = delete;

  std::uint16_t Port() const;
  // "https://127.0.0.1:PORT" (or "http://..." without TLS).
  std::string BaseUrl() const;
  // BaseUrl() + "/gettime.php".
  std::string TimeUrl() const;

  void SetOffset(Duration offset);
  // Waits before reading the clock and after it, before answering.
  void SetDelay(Duration before_sample, Duration after_sample = Duration::zero());
  void SetAnswer(ParisAnswer answer);
  // Kinds used once each, in order, before the one set by SetAnswer applies again.
  void QueueAnswers(std::vector<ParisAnswer> answers);

  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();

  class Impl;

 private:
  explicit ParisTimeService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tav::testbed
