#pragma once
// Endpoint discovery: which IPv4 addresses serve the measurement host, how quickly each
// answers one small request, and which one to pin the measurement to.
//
// Every problem is reported as data (status words, warning texts), never as an error.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/json/json.hpp"

namespace tarnvale::wan {

namespace json = platform::json;

// One probed address.
struct Candidate {
  std::string IP;
  std::string Description;
  std::optional<double> RTTMs;  // present exactly when the probe succeeded
  std::string Source;           // "doh" or "system_dns"
  std::string Status;           // "ok" or "degraded"
  std::string Error;

  static constexpr auto kJsonFields = std::tuple{
      json::F("ip", &Candidate::IP),
      json::F("description", &Candidate::Description, json::kOmitEmpty),
      json::F("rtt_ms", &Candidate::RTTMs, json::kOmitEmpty),
      json::F("source", &Candidate::Source),
      json::F("status", &Candidate::Status),
      json::F("error", &Candidate::Error, json::kOmitEmpty),
  };
};

// The chosen address; empty IP with source "default_dns" means "measure unpinned".
struct SelectedEndpoint {
  std::string IP;
  std::string Description;
  std::optional<double> RTTMs;
  std::string Source;
  std::string Status;

  static constexpr auto kJsonFields = std::tuple{
      json::F("ip", &SelectedEndpoint::IP, json::kOmitEmpty),
      json::F("description", &SelectedEndpoint::Description, json::kOmitEmpty),
      json::F("rtt_ms", &SelectedEndpoint::RTTMs, json::kOmitEmpty),
      json::F("source", &SelectedEndpoint::Source, json::kOmitEmpty),
      json::F("status", &SelectedEndpoint::Status),
  };

  // The first five fields of a candidate; its error is not carried over.
  static SelectedEndpoint From(const Candidate& c) {
    return SelectedEndpoint{c.IP, c.Description, c.RTTMs, c.Source, c.Status};
  }
};

// {"source":"default_dns","status":"degraded"}
inline const SelectedEndpoint kDefaultEndpoint{"", "", std::nullopt, "default_dns", "degraded"};

struct DiscoveryResult {
  std::string Host;
  // nullopt (written as null) when no candidate was built.
  std::optional<std::vector<Candidate>> Candidates;
  SelectedEndpoint Selected;
  bool DefaultDNS = false;
  std::vector<std::string> Warnings;  // at most one

  static constexpr auto kJsonFields = std::tuple{
      json::F("host", &DiscoveryResult::Host),
      json::F("candidates", &DiscoveryResult::Candidates),
      json::F("selected_endpoint", &DiscoveryResult::Selected),
      json::F("default_dns", &DiscoveryResult::DefaultDNS),
      json::F("warnings", &DiscoveryResult::Warnings, json::kOmitEmpty),
  };
};

// The warnings (the commas are U+FF0C).
inline constexpr std::string_view kWarnHostMismatch =
    "测速 URL host 不一致或不可解析，使用系统默认 DNS";
inline constexpr std::string_view kWarnProbesFailed = "候选节点探测不可用，仍固定到首个候选 IP";
inline constexpr std::string_view kWarnNothingResolved =
    "DoH 与系统 DNS 均未解析到可用节点，使用默认 DNS";

// A DNS-over-HTTPS JSON endpoint: "%s" in `url` is replaced by the host name verbatim.
struct DoHQuery {
  std::string_view url;
  std::string_view accept;  // empty: no Accept header
};

inline constexpr std::array<DoHQuery, 2> kDoHResolvers{{
    {"https://cloudflare-dns.com/dns-query?name=%s&type=A", "application/dns-json"},
    {"https://dns.alidns.com/resolve?name=%s&type=A&short=1", ""},
}};

// Finds, probes and orders the addresses of the measurement host and selects one. `ctx`
// bounds all network work; once it has ended the remaining candidates fail at once and still
// appear. `mark` <= 0 sets no mark. Never fails. Thread-safe (no shared state).
DiscoveryResult DiscoverEndpoint(const platform::Ctx& ctx, std::string_view download_url,
                                 std::string_view upload_url, std::string_view latency_url,
                                 std::int64_t mark, std::string_view iface, bool describe);

// The host of a URL's authority: no port, no IPv6 brackets, case kept, percent-decoded. ""
// when the text is not a URL or has no authority.
std::string HostFromURL(std::string_view url);

// --- Internal to the wan package; declared here for tests. ---

// Discovery probes each address it keeps, one after another: a hostile answer with thousands
// of addresses must not turn into thousands of probes and clients.
inline constexpr std::size_t kMaxResolvedAddresses = 16;

// IPv4 addresses of the resolvers (queried all at once, 1.2 s each), without repeats, in the
// order the answers arrived, at most kMaxResolvedAddresses. Tests pass their own resolvers.
std::vector<std::string> resolveDoH(const platform::Ctx& ctx, std::string_view host,
                                    std::string_view iface, std::int64_t mark,
                                    std::span<const DoHQuery> resolvers = kDoHResolvers);

// IPv4 addresses of one resolver answer: {"Answer":[{"data":...}]} or a list of texts, the
// first kMaxResolvedAddresses distinct ones. Names (CNAME data) and IPv6 addresses are
// skipped. Never fails.
std::vector<std::string> extractIPs(std::string_view body);

// Trims each text, keeps IPv4 (and IPv4-mapped) addresses in dotted decimal, drops repeats;
// the first occurrence keeps its place. Stops once `limit` addresses are kept.
std::vector<std::string> uniqueIPs(const std::vector<std::string>& list,
                                   std::size_t limit = SIZE_MAX);

// The first IPv4 address of the system resolver's answer (resolver sockets bound and marked
// like the measurement), or "".
std::string resolveSystem(const platform::Ctx& ctx, std::string_view host, std::string_view iface,
                          std::int64_t mark);

Candidate buildCandidate(const platform::Ctx& ctx, std::string_view host,
                         std::string_view latency_url, std::string_view ip, std::int64_t mark,
                         std::string_view iface, std::string_view source, bool describe);

// One timed GET of the latency URL through a client pinned to `ip`: milliseconds (see
// probeMillis), or an error whose message is the candidate's error text ("HTTP %d" for a
// status above 399).
platform::Result<double> probeEndpoint(const platform::Ctx& ctx, std::string_view host,
                                       std::string_view latency_url, std::string_view ip,
                                       std::int64_t mark, std::string_view iface);

// Whole microseconds / 1000, times 100, rounded half away from zero, / 100, in that order of
// double operations: 12345 µs -> 12.35, 1005 µs -> 1.
double probeMillis(std::chrono::nanoseconds elapsed);

// Reachable candidates first, fastest first; ties and unreachable ones in discovery order.
std::vector<Candidate> orderCandidates(const std::vector<Candidate>& list);

}  // namespace tarnvale::wan
