#pragma once
// Endpoint discovery: which IPv4 addresses serve the measurement host, how quickly each
// answers one small request, and which one to pin the measurement to.
//
// Every problem is reported as data (status words, warning texts), never as an error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/json/json.hpp"
#include "wan/dialer.hpp"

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

  static constexpr auto kJSONFields = std::tuple{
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

  static constexpr auto kJSONFields = std::tuple{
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

  static constexpr auto kJSONFields = std::tuple{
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

// Finds, probes and orders the addresses of the measurement host and selects one. `ctx`
// bounds all network work; once it has ended the remaining candidates fail at once and still
// appear. Every socket leaves by `dialer`. Never fails. Thread-safe (no shared state).
DiscoveryResult DiscoverEndpoint(const platform::Ctx& ctx, std::string_view download_url,
                                 std::string_view upload_url, std::string_view latency_url,
                                 const Dialer& dialer, bool describe);

// The host of a URL's authority: no port, no IPv6 brackets, case kept, percent-decoded. ""
// when the text is not a URL or has no authority.
std::string HostFromURL(std::string_view url);

}  // namespace tarnvale::wan
