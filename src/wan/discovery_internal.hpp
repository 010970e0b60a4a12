#pragma once
// Internals of endpoint discovery, declared for its tests and the fuzz targets: the resolvers,
// the reading of their answers, the probes and the order of the candidates.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "wan/discovery.hpp"

namespace tarnvale::wan::internal {

// A DNS-over-HTTPS JSON endpoint: "%s" in `url` is replaced by the host name verbatim.
struct DoHQuery {
  std::string_view URL;
  std::string_view Accept;  // empty: no Accept header
};

inline constexpr std::array<DoHQuery, 2> kDoHResolvers{{
    {"https://cloudflare-dns.com/dns-query?name=%s&type=A", "application/dns-json"},
    {"https://dns.alidns.com/resolve?name=%s&type=A&short=1", ""},
}};
// The same resolvers asked for AAAA records, for a test of family 6.
inline constexpr std::array<DoHQuery, 2> kDoHResolvers6{{
    {"https://cloudflare-dns.com/dns-query?name=%s&type=AAAA", "application/dns-json"},
    {"https://dns.alidns.com/resolve?name=%s&type=AAAA&short=1", ""},
}};

// Discovery probes each address it keeps, one after another: a hostile answer with thousands
// of addresses must not turn into thousands of probes and clients.
inline constexpr std::size_t kMaxResolvedAddresses = 16;

// Addresses of the dialer's family from the resolvers (queried all at once, 1.2 s each): the
// A records (kDoHResolvers) or for family 6 the AAAA records (kDoHResolvers6), without repeats,
// in the order the answers arrived, at most kMaxResolvedAddresses. Tests pass their own
// resolvers.
std::vector<std::string> ResolveDoH(const platform::Ctx& ctx, std::string_view host,
                                    const Dialer& dialer);
std::vector<std::string> ResolveDoH(const platform::Ctx& ctx, std::string_view host,
                                    const Dialer& dialer, std::span<const DoHQuery> resolvers);

// Addresses of `family` in one resolver answer: {"Answer":[{"data":...}]} or a list of texts,
// the first kMaxResolvedAddresses distinct ones. Names (CNAME data) and addresses of the other
// family are skipped. Never fails.
std::vector<std::string> ExtractIPs(std::string_view body, int family = 4);

// Trims each text, keeps addresses of `family` in their canonical text (family 4: IPv4 and
// IPv4-mapped ones in dotted decimal; family 6: IPv6 ones that are not IPv4-mapped, as RFC 5952
// writes them), drops repeats; the first occurrence keeps its place. Stops once `limit`
// addresses are kept.
std::vector<std::string> UniqueIPs(const std::vector<std::string>& list,
                                   std::size_t limit = SIZE_MAX, int family = 4);

// The first address of the dialer's family in the system resolver's answer (A or AAAA records
// only; resolver sockets bound and marked like the measurement), or "".
std::string ResolveSystem(const platform::Ctx& ctx, std::string_view host, const Dialer& dialer);

Candidate BuildCandidate(const platform::Ctx& ctx, std::string_view host,
                         std::string_view latency_url, std::string_view ip, const Dialer& dialer,
                         std::string_view source, bool describe);

// One timed GET of the latency URL through a client pinned to `ip`: milliseconds (see
// ProbeMillis), or an error whose message is the candidate's error text ("HTTP %d" for a
// status above 399).
platform::Result<double> ProbeEndpoint(const platform::Ctx& ctx, std::string_view host,
                                       std::string_view latency_url, std::string_view ip,
                                       const Dialer& dialer);

// Whole microseconds / 1000, times 100, rounded half away from zero, / 100, in that order of
// double operations: 12345 µs -> 12.35, 1005 µs -> 1.
double ProbeMillis(std::chrono::nanoseconds elapsed);

// Reachable candidates first, fastest first; ties and unreachable ones in discovery order.
std::vector<Candidate> OrderCandidates(const std::vector<Candidate>& list);

}  // namespace tarnvale::wan::internal
