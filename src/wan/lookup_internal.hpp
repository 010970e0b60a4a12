#pragma once
// The requests of the address lookups, shared by the echo and the information services:
// every one goes through a client bound to the caller's interface and mark, one after
// another, each under its own 4-second limit.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/fetch/fetch.hpp"
#include "wan/dialer.hpp"

namespace tarnvale::wan::internal {

// A client for the lookups: unpinned, leaving by `dialer`, 5 s per request.
platform::fetch::ClientPtr NewLookupClient(const Dialer& dialer);

struct LookupAnswer {
  int Status = 0;
  std::string Body;  // at most the limit asked for
  bool ReadOk = false;
};

// One GET of `url` under its own 4-second limit. The body is read up to `limit` bytes (cut
// there without an error), and only for a 200 answer unless `any_status`. Fails when no
// answer head arrived.
platform::Result<LookupAnswer> LookupGet(const platform::Ctx& ctx, platform::fetch::Client& client,
                                         std::string_view url, std::size_t limit, bool any_status);

}  // namespace tarnvale::wan::internal
