// The network half of discovery: resolvers, probes and the whole DiscoverEndpoint.
#include <mutex>
#include <set>
#include <thread>

#include "platform/dns/dns.hpp"
#include "platform/fetch/fetch.hpp"
#include "platform/thread.hpp"
#include "wan/client.hpp"
#include "wan/dialer.hpp"
#include "wan/discovery.hpp"
#include "wan/discovery_internal.hpp"
#include "wan/ipinfo_internal.hpp"

namespace tarnvale::wan {
namespace {

namespace fetch = platform::fetch;
using namespace std::chrono_literals;
using platform::Context;
using platform::ScopedCancel;

constexpr auto kDoHQueryLimit = 1200ms;
constexpr auto kDoHClientTimeout = 4s;
constexpr auto kProbeLimit = 3s;
// A resolver answer is a few hundred bytes (a DNS message is at most 64 KiB); anything past
// this is no answer, and reading on would let one resolver fill the router's memory.
constexpr std::size_t kDoHBodyLimit = 1 << 20;
constexpr std::string_view kDoHUserAgent = "Tarnvale";

// One resolver query; the addresses of a 200 answer, or nothing.
std::vector<std::string> queryResolver(const platform::Ctx& ctx, fetch::Client& client,
                                       const internal::DoHQuery& q, std::string_view host,
                                       int family) {
  ScopedCancel query(Context::WithTimeout(ctx, kDoHQueryLimit));
  std::string url(q.URL);
  url.replace(url.find("%s"), 2, host);  // verbatim, no escaping
  auto req = fetch::NewRequest("GET", url);
  if (!req) return {};
  if (!q.Accept.empty()) req->SetHeader("Accept", q.Accept);
  req->SetHeader("User-Agent", kDoHUserAgent);

  std::string body;
  bool too_large = false;
  auto res = client.Do(query, *req, [&](const fetch::ResponseHead& head, std::span<const char> b) {
    if (head.Status != 200) return fetch::Flow::kStop;  // closed unread
    if (body.size() + b.size() > kDoHBodyLimit) {
      too_large = true;
      return fetch::Flow::kStop;
    }
    body.append(b.data(), b.size());
    return fetch::Flow::kContinue;
  });
  if (!res || res->Status != 200 || res->BodyError || too_large) return {};
  return internal::ExtractIPs(body, family);
}

}  // namespace

namespace internal {

std::vector<std::string> ResolveDoH(const platform::Ctx& ctx, std::string_view host,
                                    const Dialer& dialer) {
  if (dialer.Family == 6) return ResolveDoH(ctx, host, dialer, kDoHResolvers6);
  return ResolveDoH(ctx, host, dialer, kDoHResolvers);
}

std::vector<std::string> ResolveDoH(const platform::Ctx& ctx, std::string_view host,
                                    const Dialer& dialer, std::span<const DoHQuery> resolvers) {
  auto client = NewPinnedClient(dialer, "", "", kDoHClientTimeout);
  std::mutex mu;
  std::set<std::string> seen;       // Guarded by mu.
  std::vector<std::string> result;  // Guarded by mu.
  auto task = [&](const DoHQuery& q) {
    const auto ips = queryResolver(ctx, *client, q, host, dialer.Family);
    std::lock_guard lock(mu);
    for (const auto& ip : ips) {
      if (result.size() >= kMaxResolvedAddresses) break;
      if (seen.insert(ip).second) result.push_back(ip);
    }
  };
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(resolvers.size());
    for (const auto& q : resolvers) {
      // A resolver whose task cannot start adds nothing, like one that does not answer.
      if (auto t = platform::StartThread("tv-doh", [&task, &q] { task(q); })) {
        tasks.push_back(std::move(*t));
      }
    }
  }  // all joined here
  return result;
}

std::string ResolveSystem(const platform::Ctx& ctx, std::string_view host, const Dialer& dialer) {
  platform::dns::Options opts;
  opts.Dialer = dialer.ForDNS();
  auto ips = platform::dns::Lookup(ctx, host, dialer.Family, opts);
  if (!ips || ips->empty()) return "";
  return ips->front().String();
}

platform::Result<double> ProbeEndpoint(const platform::Ctx& ctx, std::string_view host,
                                       std::string_view latency_url, std::string_view ip,
                                       const Dialer& dialer) {
  auto client = NewPinnedClient(dialer, host, ip, kProbeLimit);
  ScopedCancel probe(Context::WithTimeout(ctx, kProbeLimit));
  auto req = NewMeasurementRequest("GET", latency_url);
  if (!req) return std::unexpected(req.error());

  const auto start = platform::Clock::now();
  // The body is read to its end and dropped; read errors do not fail the probe. A failing
  // status leaves its body unread.
  auto res = client->Do(probe, *req, [](const fetch::ResponseHead& head, std::span<const char>) {
    return head.Status > 399 ? fetch::Flow::kStop : fetch::Flow::kContinue;
  });
  if (!res) return std::unexpected(res.error());
  if (res->Status > 399) {
    return platform::Fail(platform::Errc::kNetwork, "HTTP " + std::to_string(res->Status));
  }
  return ProbeMillis(platform::Clock::now() - start);
}

Candidate BuildCandidate(const platform::Ctx& ctx, std::string_view host,
                         std::string_view latency_url, std::string_view ip, const Dialer& dialer,
                         std::string_view source, bool describe) {
  Candidate c;
  c.IP = ip;
  c.Source = source;
  c.Status = "degraded";
  if (describe) c.Description = FetchIPDesc(ctx, ip, dialer);
  auto rtt = ProbeEndpoint(ctx, host, latency_url, ip, dialer);
  if (!rtt) {
    c.Error = rtt.error().Message;
  } else {
    c.RTTMs = *rtt;
    c.Status = "ok";
  }
  return c;
}

}  // namespace internal

DiscoveryResult DiscoverEndpoint(const platform::Ctx& ctx, std::string_view download_url,
                                 std::string_view upload_url, std::string_view latency_url,
                                 const Dialer& dialer, bool describe) {
  DiscoveryResult r;
  r.Host = HostFromURL(download_url);
  // Byte comparison: hosts differing only in letter case count as different.
  if (r.Host.empty() || HostFromURL(upload_url) != r.Host || HostFromURL(latency_url) != r.Host) {
    r.DefaultDNS = true;
    r.Selected = kDefaultEndpoint;
    r.Warnings.emplace_back(kWarnHostMismatch);
    return r;
  }

  const auto ips = internal::ResolveDoH(ctx, r.Host, dialer);
  if (!ips.empty()) {
    std::vector<Candidate> built;
    built.reserve(ips.size());
    for (const auto& ip : ips) {
      built.push_back(
          internal::BuildCandidate(ctx, r.Host, latency_url, ip, dialer, "doh", describe));
    }
    r.Candidates = internal::OrderCandidates(built);
    for (const auto& c : *r.Candidates) {
      if (c.Status == "ok") {
        r.Selected = SelectedEndpoint::From(c);
        return r;
      }
    }
    // Still pinned to the first address: the measurement may work where the probe did not.
    r.Selected = SelectedEndpoint::From(r.Candidates->front());
    r.Warnings.emplace_back(kWarnProbesFailed);
    return r;
  }

  if (auto ip = internal::ResolveSystem(ctx, r.Host, dialer); !ip.empty()) {
    auto c = internal::BuildCandidate(ctx, r.Host, latency_url, ip, dialer, "system_dns", describe);
    r.Selected = SelectedEndpoint::From(c);
    r.Candidates = std::vector<Candidate>{std::move(c)};
    return r;
  }

  r.DefaultDNS = true;
  r.Selected = kDefaultEndpoint;
  r.Warnings.emplace_back(kWarnNothingResolved);
  return r;
}

}  // namespace tarnvale::wan
