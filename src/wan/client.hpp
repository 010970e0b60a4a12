#pragma once
// Pinned HTTP clients of the WAN side and the request shape the measurement service expects.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/error.hpp"
#include "platform/fetch/fetch.hpp"
#include "wan/dialer.hpp"

namespace tarnvale::wan {

using platform::fetch::ClientPtr;

// User-Agent of every outbound request except the DNS-over-HTTPS queries.
inline constexpr std::string_view kUserAgent = "Tarnvale/1.1.0";

// A client on `dialer`'s driver whose connections leave as the dialer says. When `server_name`
// is set, TLS presents and verifies it on every connection; when `pin_address` is set too,
// connections for exactly that host name go to the pin address while TLS and Host keep the
// name. `timeout` bounds each request as a whole (zero: none). Never fails: problems show as
// failed requests. Safe for use by many threads at once; concurrent requests each get a
// connection of their own.
ClientPtr NewPinnedClient(const Dialer& dialer, std::string_view server_name,
                          std::string_view pin_address, std::chrono::milliseconds timeout);

// NewPinnedClient on a dialer of its own for `route`: one interface listing and one driver
// for this client alone. For tools and tests; a test or line makes its dialer once instead.
ClientPtr NewPinnedClientForInterface(std::string_view server_name, std::string_view pin_address,
                                      const Route& route, std::chrono::milliseconds timeout);

// A request to the measurement service: User-Agent, Accept "*/*" and Accept-Encoding
// "identity". Fails (kParse) when the method or URL cannot be used.
platform::Result<platform::fetch::Request> NewMeasurementRequest(std::string_view method,
                                                                 std::string_view url);

}  // namespace tarnvale::wan
