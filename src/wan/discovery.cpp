// The pure half of discovery: URL hosts, resolver answers, ordering and rounding. The network
// half is in discovery_net.cpp; keeping these apart lets the fuzz targets build them alone.
#include <utility>

#include <boost/url/parse.hpp>

#include "platform/netif/netif.hpp"
#include "platform/text/text.hpp"
#include "wan/discovery.hpp"
#include "wan/discovery_internal.hpp"
#include "wan/latency.hpp"

namespace tarnvale::wan {
namespace {

struct DohAnswer {
  std::string Data;
  static constexpr auto kJSONFields = std::tuple{json::F("data", &DohAnswer::Data)};
};

struct DohResponse {
  std::vector<DohAnswer> Answer;
  static constexpr auto kJSONFields = std::tuple{json::F("Answer", &DohResponse::Answer)};
};

// For family 4: IPv4 or IPv4-mapped IPv6 text as dotted decimal; for family 6: IPv6 text that
// is not IPv4-mapped, as RFC 5952 writes it; nullopt for anything else.
std::optional<std::string> canonicalIP(std::string_view text, int family) {
  // The address parser stops at a NUL byte, which would let "1.2.3.4\0junk" through.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  auto addr = platform::netif::ParseAddr(text);
  if (!addr) return std::nullopt;
  if (family == 6) {
    if (!addr->Is6() || addr->Is4In6()) return std::nullopt;
    return addr->String();
  }
  if (!(addr->Is4() || addr->Is4In6())) return std::nullopt;
  return addr->Unmap().String();
}

}  // namespace

std::string HostFromURL(std::string_view url) {
  // A reference rather than a URI: "//host/x" has an authority too, "host/x" has none.
  auto u = boost::urls::parse_uri_reference(url);
  if (!u || !u->has_authority()) return "";
  // Boost.URL 1.81 lets a path follow the authority without a "/", so "h:80x/" would read as
  // port 80 and path "x/"; such a port is invalid.
  if (auto path = u->encoded_path(); !path.empty() && path.front() != '/') return "";
  return u->host_address();
}

namespace internal {

std::vector<std::string> UniqueIPs(const std::vector<std::string>& list, std::size_t limit,
                                   int family) {
  std::vector<std::string> out;
  for (const auto& item : list) {
    if (out.size() >= limit) break;
    auto ip = canonicalIP(platform::text::TrimSpace(item), family);
    if (!ip) continue;
    if (std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(std::move(*ip));
  }
  return out;
}

std::vector<std::string> ExtractIPs(std::string_view body, int family) {
  auto value = json::ParseWhole(body);
  if (!value) return {};
  DohResponse r;
  if (json::Decode(*value, r) && !r.Answer.empty()) {
    std::vector<std::string> data;
    data.reserve(r.Answer.size());
    for (auto& a : r.Answer) data.push_back(std::move(a.Data));
    return UniqueIPs(data, kMaxResolvedAddresses, family);
  }
  std::vector<std::string> texts;
  if (!json::Decode(*value, texts)) return {};
  return UniqueIPs(texts, kMaxResolvedAddresses, family);
}

double ProbeMillis(std::chrono::nanoseconds elapsed) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  const double ms = static_cast<double>(us) / 1000;
  return RoundHundredths(ms);
}

std::vector<Candidate> OrderCandidates(const std::vector<Candidate>& list) {
  auto before = [](const Candidate& a, const Candidate& b) {
    const bool a_ok = a.Status == "ok";
    const bool b_ok = b.Status == "ok";
    if (a_ok != b_ok) return a_ok;
    if (!a_ok) return false;
    if (!a.RTTMs || !b.RTTMs) return false;
    return *a.RTTMs < *b.RTTMs;
  };
  // An "ok" candidate without a time is unordered against every other "ok" one, so the rule
  // is no strict weak order and std::stable_sort would be undefined; an insertion sort is
  // stable and well defined for any rule (and the lists are short).
  std::vector<Candidate> out = list;
  for (std::size_t i = 1; i < out.size(); ++i) {
    for (std::size_t j = i; j > 0 && before(out[j], out[j - 1]); --j) std::swap(out[j], out[j - 1]);
  }
  return out;
}

}  // namespace internal

}  // namespace tarnvale::wan
