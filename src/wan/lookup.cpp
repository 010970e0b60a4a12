/*
 * Makes the client the address lookups share and runs one GET through it, gathering the body piece
 * by piece into a string that never grows past the caller's limit.
 */
#include <algorithm>
#include <chrono>
#include <span>

#include "wan/client.hpp"
#include "wan/lookup_internal.hpp"

namespace tarnvale::wan::internal {
namespace {

namespace fetch = platform::fetch;
using namespace std::chrono_literals;

constexpr auto kRequestLimit = 4s;
// One second above kRequestLimit, so the limit on the request's context is the one that ends a
// slow lookup.
constexpr auto kClientTimeout = 5s;

}  // namespace

fetch::ClientPtr NewLookupClient(const Dialer& dialer) {
  return NewPinnedClient(dialer, "", "", kClientTimeout);
}

platform::Result<LookupAnswer> LookupGet(const platform::Ctx& ctx, fetch::Client& client,
                                         std::string_view url, std::size_t limit, bool any_status) {
  platform::ScopedCancel request(platform::Context::WithTimeout(ctx, kRequestLimit));
  auto req = fetch::NewRequest("GET", url);
  if (!req) return std::unexpected(req.error());
  req->SetHeader("User-Agent", kUserAgent);
  LookupAnswer a;
  auto res =
      client.Do(request, *req, [&](const fetch::ResponseHead& head, std::span<const char> b) {
        if (!any_status && head.Status != 200) return fetch::Flow::kStop;  // closed unread
        // Cannot wrap, since each append stops at the limit: with limit 64 and 60 bytes held, a
        // 10-byte piece adds 4 and stops.
        const std::size_t room = limit - a.Body.size();
        a.Body.append(b.data(), std::min(room, b.size()));
        return a.Body.size() < limit ? fetch::Flow::kContinue : fetch::Flow::kStop;
      });
  if (!res) return std::unexpected(res.error());
  a.Status = res->Status;
  // A body that broke off still returns its status and the bytes that came.
  a.ReadOk = !res->BodyError.has_value();
  return a;
}

}  // namespace tarnvale::wan::internal
