#pragma once
// What went wrong in a failed phase, as the service knows it: each failing worker's (or
// probe's) HTTP status and short text, gathered while the phase runs and told once it ends.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/json.hpp"

namespace tarnvale::wan {

// One failed worker or probe: the HTTP status it got (0: no usable answer) and a short text.
struct Failure {
  int Status = 0;
  std::string Error;
};

// The failure of an answer of status `status` (400 or more): "HTTP 413".
Failure StatusFailure(int status);

// The failure of a request that got no usable answer, worded from the error it ended with;
// `limit` is the request's own time limit, which a deadline error names.
Failure TransportFailure(const platform::Error& e, std::chrono::milliseconds limit);

// The service's short text of a request error: "connection reset by peer", "timed out after
// 15 s", "TLS: certificate verify failed", ...; the error's own text (without the method and
// URL it starts with) when no shorter one fits.
std::string ShortErrorText(const platform::Error& e, std::chrono::milliseconds limit);

// Failures of the workers of one phase, in the order they happened. Thread-safe.
class FailureLog {
 public:
  void Add(Failure f);
  std::vector<Failure> Take();

 private:
  std::mutex mu_;
  std::vector<Failure> failures_;  // Guarded by mu_.
};

// Payload of the "fault" event, told after the last event of a phase that failed.
struct FaultReport {
  std::string Phase;
  int Status = 0;  // the status most failures had (of a tie, the first to get there); 0: transport
  std::string Error;
  std::int64_t Workers = 0;
  std::int64_t WorkersFailed = 0;

  static constexpr auto kJSONFields = std::tuple{
      platform::json::F("phase", &FaultReport::Phase),
      platform::json::F("status", &FaultReport::Status),
      platform::json::F("error", &FaultReport::Error),
      platform::json::F("workers", &FaultReport::Workers),
      platform::json::F("workers_failed", &FaultReport::WorkersFailed),
  };
};

// The report of `phase` from its failures (in order) among `workers` workers or probes; the
// error is the first failure's text, and an upload refused as too large says which setting
// mends it.
FaultReport ReportFault(std::string_view phase, std::int64_t workers,
                        const std::vector<Failure>& failures);

}  // namespace tarnvale::wan
