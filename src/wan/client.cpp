/*
 * Copies a dialer's socket settings, a TLS name and a pin address into fetch client options, and
 * separately builds the GET or other request that callers such as ProbeEndpoint pass to that
 * client.
 */
#include "wan/client.hpp"

#include <string>

namespace tarnvale::wan {

ClientPtr NewPinnedClient(const Dialer& dialer, std::string_view server_name,
                          std::string_view pin_address, std::chrono::milliseconds timeout) {
  platform::fetch::ClientOptions o;
  o.ConnectTimeout = dialer.ConnectTimeout;
  o.KeepAlive = dialer.KeepAlive;
  o.Family = dialer.Family;
  o.LocalAddress = dialer.LocalAddress;
  if (dialer.HasSocketHook()) o.Mark = dialer.Mark;
  o.ServerName = std::string(server_name);
  o.PinAddress = std::string(pin_address);
  // A negative timeout becomes zero, meaning no limit: -5 ms gives 0, 3000 ms stays 3000.
  o.Timeout = timeout.count() > 0 ? timeout : std::chrono::milliseconds(0);
  o.IdleTimeout = std::chrono::seconds(90);
  o.MaxRedirects = 10;
  // Clients of one dialer share its driver; without one, the options below match those NewDialer
  // gives its driver.
  if (dialer.Driver) return platform::fetch::Client::New(dialer.Driver, std::move(o));
  return platform::fetch::Client::New(std::move(o),
                                      {.MaxIdleConnections = 100, .Multiplex = false});
}

ClientPtr NewPinnedClientForInterface(std::string_view server_name, std::string_view pin_address,
                                      const Route& route, std::chrono::milliseconds timeout) {
  // No family is passed, so NewDialer's default of 4 applies and the client is IPv4 only.
  return NewPinnedClient(NewDialer(route), server_name, pin_address, timeout);
}

platform::Result<platform::fetch::Request> NewMeasurementRequest(std::string_view method,
                                                                 std::string_view url) {
  auto req = platform::fetch::NewRequest(method, url);
  if (!req) return req;
  req->SetHeader("User-Agent", kUserAgent);
  req->SetHeader("Accept", "*/*");
  // Asks for an uncompressed body, so compression does not shrink the bytes transferred.
  req->SetHeader("Accept-Encoding", "identity");
  return req;
}

}  // namespace tarnvale::wan
