#include "wan/client.hpp"

#include <string>

namespace tarnvale::wan {

ClientPtr NewPinnedClientForInterface(std::string_view server_name, std::string_view pin_address,
                                      const Route& route, std::chrono::milliseconds timeout) {
  Dialer d = NewDialer(route);
  platform::fetch::ClientOptions o;
  o.ConnectTimeout = d.ConnectTimeout;
  o.KeepAlive = d.KeepAlive;
  o.LocalAddress = d.LocalAddress;
  if (d.HasSocketHook()) o.Mark = static_cast<std::uint32_t>(d.Mark);
  o.ServerName = std::string(server_name);
  o.PinAddress = std::string(pin_address);
  o.Timeout = timeout.count() > 0 ? timeout : std::chrono::milliseconds(0);
  o.MaxIdleConnections = 100;
  o.IdleTimeout = std::chrono::seconds(90);
  o.MaxRedirects = 10;
  // Transfer workers sharing a client are parallel flows, each on its own connection, as a
  // speed test's threads are; sequential requests still reuse idle connections.
  o.Multiplex = false;
  return platform::fetch::Client::New(std::move(o));
}

platform::Result<platform::fetch::Request> NewMeasurementRequest(std::string_view method,
                                                                 std::string_view url) {
  auto req = platform::fetch::NewRequest(method, url);
  if (!req) return req;
  req->SetHeader("User-Agent", kUserAgent);
  req->SetHeader("Accept", "*/*");
  req->SetHeader("Accept-Encoding", "identity");
  return req;
}

}  // namespace tarnvale::wan
