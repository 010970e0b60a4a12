/*
 * Turns HTTP statuses and transport errors into short texts and sums up the failures of a phase. A
 * transport error is judged by its code first and then by phrases in its message, with the
 * specific phrases tested before the general ones. FailureLog gathers failures from several
 * threads under its mutex, and Take hands them over as a vector in the form ReportFault reads.
 * ReportFault relies on the order of that vector, both for its error text and for settling ties
 * between statuses.
 */
#include "wan/fault.hpp"

#include <cmath>
#include <map>
#include <optional>

#include "platform/text/text.hpp"

namespace tarnvale::wan {
namespace {

bool has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Rounds to whole seconds, half away from zero: 10001 ms gives "10 s" and 1500 ms gives "2 s".
std::string secondsText(std::chrono::milliseconds d) {
  const auto s = static_cast<long long>(std::llround(static_cast<double>(d.count()) / 1000));
  return std::to_string(s) + " s";
}

// "... after 10001 milliseconds ..." in curl's time-out texts.
std::optional<std::chrono::milliseconds> curlAfter(std::string_view text) {
  // Expects lower-case text, as ShortErrorText passes it.
  const auto at = text.find("after ");
  if (at == std::string_view::npos) return std::nullopt;
  auto n = platform::text::LeadingInt(text.substr(at + 6));
  // The unit must follow the number's position, so "after 5 seconds" is not taken for 5 ms.
  if (!n || *n < 0 || !has(text.substr(at), "millisecond")) return std::nullopt;
  return std::chrono::milliseconds(*n);
}

// The error's text without the 'Get "https://…": ' that the fetch layer starts it with.
std::string_view ownText(std::string_view message) {
  if (auto q = message.find("\": "); q != std::string_view::npos && message.find(" \"") < q) {
    return message.substr(q + 3);
  }
  return message;
}

constexpr std::string_view kUploadCapHint = "; the sink caps request bodies: set WAN_UL_CHUNK";

}  // namespace

Failure StatusFailure(int status) { return {status, "HTTP " + std::to_string(status)}; }

Failure TransportFailure(const platform::Error& e, std::chrono::milliseconds limit) {
  return {0, ShortErrorText(e, limit)};
}

std::string ShortErrorText(const platform::Error& e, std::chrono::milliseconds limit) {
  using platform::Errc;
  // The code settles these two cases whatever the message says.
  if (e.Code == Errc::kDeadline) return "timed out after " + secondsText(limit);
  if (e.Code == Errc::kCancelled) return "cancelled";
  const std::string_view own = ownText(e.Message);
  const std::string t = platform::text::AsciiLower(own);
  // Must come before the general "ssl" and "tls" test below, which would call a certificate error
  // a failed handshake.
  if (has(t, "certificate") || has(t, "ssl peer") || has(t, "self-signed") ||
      has(t, "self signed")) {
    return "TLS: certificate verify failed";
  }
  // This phrase matches neither time-out test below, so without this line it would end as a failed
  // handshake.
  if (has(t, "ssl connection timeout")) return "TLS: handshake timed out";
  if (has(t, "timed out") || has(t, "timeout was reached")) {
    // Prefers the time the message itself reports and falls back to the request's limit when it
    // has none.
    return "timed out after " + secondsText(curlAfter(t).value_or(limit));
  }
  if (has(t, "reset by peer") || has(t, "connection reset") || has(t, "connection died")) {
    return "connection reset by peer";
  }
  if (has(t, "stream") && (has(t, "not closed cleanly") || has(t, "reset"))) {
    return "stream reset by peer";
  }
  if (has(t, "connection refused")) return "connection refused";
  if (has(t, "empty reply")) return "empty reply from server";
  if (has(t, "could not resolve") || has(t, "couldn't resolve")) return "could not resolve host";
  // Stands after the reset, refusal and time-out tests, so "SSL_connect: connection reset by peer"
  // is told as a reset.
  if (has(t, "ssl") || has(t, "tls")) return "TLS: handshake failed";
  if (has(t, "couldn't connect") || has(t, "failed to connect")) return "could not connect";
  // Only the matching used the lower-cased copy; the text returned keeps its case.
  return std::string(own);
}

void FailureLog::Add(Failure f) {
  std::lock_guard lock(mu_);
  failures_.push_back(std::move(f));
}

std::vector<Failure> FailureLog::Take() {
  std::lock_guard lock(mu_);
  // The move leaves failures_ empty, so a second Take returns just what was added in between. The
  // lock is held until the result has been built.
  return std::move(failures_);
}

FaultReport ReportFault(std::string_view phase, std::int64_t workers,
                        const std::vector<Failure>& failures) {
  FaultReport r;
  r.Phase = std::string(phase);
  r.Workers = workers;
  r.WorkersFailed = static_cast<std::int64_t>(failures.size());
  // The most frequent status; of a tie, the one that got there first.
  std::map<int, std::size_t> count;
  std::size_t best = 0;
  for (const auto& f : failures) {
    // Strictly greater keeps the earlier leader on a tie: for 503, 413, 413, 503 the status is
    // 413, which reached two first.
    if (++count[f.Status] > best) {
      best = count[f.Status];
      r.Status = f.Status;
    }
  }
  // The text is the first failure's even when the status comes from later, more frequent ones.
  if (!failures.empty()) r.Error = failures.front().Error;
  if (phase == "upload" && r.Status == 413) r.Error += kUploadCapHint;
  return r;
}

}  // namespace tarnvale::wan
