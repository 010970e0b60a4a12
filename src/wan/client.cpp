#include "wan/client.hpp"

#include <string>

namespace tarnvale::wan {

ClientPtr NewPinnedClientForInterface(std::string_view server_name, std::string_view pin_address,
                                      const Route& route, std::chrono::milliseconds timeout) {
  Dialer d = newDialer(route);
  platform::fetch::ClientOptions o;
  o.connect_timeout = d.connect_timeout;
  o.keep_alive = d.keep_alive;
  o.local_address = d.local_address;
  if (d.HasSocketHook()) o.mark = static_cast<std::uint32_t>(d.mark);
  o.server_name = std::string(server_name);
  o.pin_address = std::string(pin_address);
  o.timeout = timeout.count() > 0 ? timeout : std::chrono::milliseconds(0);
  o.max_idle_connections = 100;
  o.idle_timeout = std::chrono::seconds(90);
  o.max_redirects = 10;
  // Transfer workers sharing a client are parallel flows, each on its own connection, as a
  // speed test's threads are; sequential requests still reuse idle connections.
  o.multiplex = false;
  return platform::fetch::Client::New(std::move(o));
}

platform::Result<platform::fetch::Request> newMeasurementRequest(std::string_view method,
                                                                 std::string_view url) {
  auto req = platform::fetch::NewRequest(method, url);
  if (!req) return req;
  req->SetHeader("User-Agent", kUserAgent);
  req->SetHeader("Accept", "*/*");
  req->SetHeader("Accept-Encoding", "identity");
  return req;
}

}  // namespace tarnvale::wan
