#pragma once
// What two information services know of an address (provider, AS, location), with the
// router's own public address found through the echo services when no address is given; plus
// the records of the connection information built from them.
//
// Everything is best effort: no function here fails; a source that gives nothing lets the
// next one in a fixed order try.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "platform/context.hpp"
#include "platform/json/json.hpp"
#include "wan/discovery.hpp"

namespace tarnvale::wan {

// One side of a connection.
struct PeerInfo {
  std::string Status;  // "ok" or "unavailable"
  std::string IP;
  std::string ISP;
  std::string ASN;
  std::string Location;

  static constexpr auto kJsonFields = std::tuple{
      json::F("status", &PeerInfo::Status),
      json::F("ip", &PeerInfo::IP, json::kOmitEmpty),
      json::F("isp", &PeerInfo::ISP, json::kOmitEmpty),
      json::F("asn", &PeerInfo::ASN, json::kOmitEmpty),
      json::F("location", &PeerInfo::Location, json::kOmitEmpty),
  };
};

// Router model and firmware from the release file.
struct RouterInfo {
  std::string ModelName;
  std::string ModelType;
  std::string Version;
  std::string Firmware;

  static constexpr auto kJsonFields = std::tuple{
      json::F("model_name", &RouterInfo::ModelName, json::kOmitEmpty),
      json::F("model_type", &RouterInfo::ModelType, json::kOmitEmpty),
      json::F("version", &RouterInfo::Version, json::kOmitEmpty),
      json::F("firmware", &RouterInfo::Firmware, json::kOmitEmpty),
  };
};

// The WAN settings echoed from the configuration.
struct RouteInfo {
  std::string Interface;
  std::string BindIP;
  std::int64_t Mark = 0;
  bool Strict = false;
  std::string EgressIP;

  static constexpr auto kJsonFields = std::tuple{
      json::F("interface", &RouteInfo::Interface),
      json::F("bind_ip", &RouteInfo::BindIP, json::kOmitEmpty),
      json::F("mark", &RouteInfo::Mark),
      json::F("strict", &RouteInfo::Strict),
      json::F("egress_ip", &RouteInfo::EgressIP, json::kOmitEmpty),
  };
};

// The reply of /api/connection. AccessIP and RouterIP are per request, never cached.
struct ConnectionInfo {
  std::string Status;
  std::string UpdatedAt;
  std::int64_t CacheTTLSeconds = 0;
  RouterInfo Router;
  PeerInfo Client;
  PeerInfo Server;
  SelectedEndpoint Selected;
  RouteInfo Route;
  std::string AccessIP;
  std::string RouterIP;

  static constexpr auto kJsonFields = std::tuple{
      json::F("status", &ConnectionInfo::Status),
      json::F("updated_at", &ConnectionInfo::UpdatedAt),
      json::F("cache_ttl_seconds", &ConnectionInfo::CacheTTLSeconds),
      json::F("router", &ConnectionInfo::Router),
      json::F("client", &ConnectionInfo::Client),
      json::F("server", &ConnectionInfo::Server),
      json::F("selected_endpoint", &ConnectionInfo::Selected),
      json::F("route", &ConnectionInfo::Route),
      json::F("access_ip", &ConnectionInfo::AccessIP, json::kOmitEmpty),
      json::F("router_ip", &ConnectionInfo::RouterIP, json::kOmitEmpty),
  };
};

// The release file of the router firmware.
inline constexpr std::string_view kReleaseFile = "/etc/release";

// The router's public address and what is known of it (`ip` empty), or what is known of
// `ip` (trimmed; not validated). `ctx` bounds all requests; once it has ended every request
// fails at once. Up to 8 requests in sequence, each under its own 4 s limit. Never fails:
// status "ok" when a source answered or an address is known, else "unavailable".
PeerInfo FetchPeerInfo(const platform::Ctx& ctx, std::string_view ip, std::string_view iface,
                       std::int64_t mark);

// MODELNAME, MODELTYPE, VERSION and FIRMWARENAME of a KEY=value file; all empty when it
// cannot be read.
RouterInfo readRouterInfo(const std::string& path = std::string(kReleaseFile));

}  // namespace tarnvale::wan
