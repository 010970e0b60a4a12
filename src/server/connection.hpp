/*
 * Plain records that the connection handler fills and encodes as one JSON reply. ConnectionInfo
 * holds the other two, along with the WAN lookups' results; the server caches it whole and hands
 * out copies. Each record's kJSONFields table sets its names on the wire, so a new member reaches
 * the client only once it is listed there.
 */
#pragma once
// The records of /api/connection: the router, the route and the whole reply.

#include <cstdint>
#include <string>
#include <tuple>

#include "platform/json/json.hpp"
#include "wan/discovery.hpp"
#include "wan/ipinfo.hpp"

namespace tarnvale::server {

// Router model and firmware from the release file.
struct RouterInfo {
  std::string ModelName;
  std::string ModelType;
  std::string Version;
  std::string Firmware;

  // A release file that cannot be read leaves all four empty, so none of them is sent.
  static constexpr auto kJSONFields = std::tuple{
      platform::json::F("model_name", &RouterInfo::ModelName, platform::json::kOmitEmpty),
      platform::json::F("model_type", &RouterInfo::ModelType, platform::json::kOmitEmpty),
      platform::json::F("version", &RouterInfo::Version, platform::json::kOmitEmpty),
      platform::json::F("firmware", &RouterInfo::Firmware, platform::json::kOmitEmpty),
  };
};

// The WAN settings echoed from the configuration.
struct RouteInfo {
  std::string Interface;
  std::string BindIP;
  std::uint32_t Mark = 0;
  bool Strict = false;
  // Not a setting, unlike the members above: it is copied from Client.IP, the address the lookup
  // found.
  std::string EgressIP;

  // mark and strict are sent even when 0 and false; only the two addresses are left out when
  // empty.
  static constexpr auto kJSONFields = std::tuple{
      platform::json::F("interface", &RouteInfo::Interface),
      platform::json::F("bind_ip", &RouteInfo::BindIP, platform::json::kOmitEmpty),
      platform::json::F("mark", &RouteInfo::Mark),
      platform::json::F("strict", &RouteInfo::Strict),
      platform::json::F("egress_ip", &RouteInfo::EgressIP, platform::json::kOmitEmpty),
  };
};

// The reply of /api/connection. AccessIP and RouterIP are per request, never cached.
struct ConnectionInfo {
  // "ok" or "degraded", decided by the client lookup alone. The cache takes an empty Status as no
  // record, so a stored one must have it set.
  std::string Status;
  std::string UpdatedAt;
  std::int64_t CacheTTLSeconds = 0;
  RouterInfo Router;
  wan::PeerInfo Client;
  // With no endpoint address selected, its status is "unavailable" and no lookup is made for it.
  wan::PeerInfo Server;
  wan::SelectedEndpoint Selected;
  RouteInfo Route;
  std::string AccessIP;
  std::string RouterIP;

  static constexpr auto kJSONFields = std::tuple{
      platform::json::F("status", &ConnectionInfo::Status),
      platform::json::F("updated_at", &ConnectionInfo::UpdatedAt),
      platform::json::F("cache_ttl_seconds", &ConnectionInfo::CacheTTLSeconds),
      platform::json::F("router", &ConnectionInfo::Router),
      platform::json::F("client", &ConnectionInfo::Client),
      platform::json::F("server", &ConnectionInfo::Server),
      platform::json::F("selected_endpoint", &ConnectionInfo::Selected),
      platform::json::F("route", &ConnectionInfo::Route),
      platform::json::F("access_ip", &ConnectionInfo::AccessIP, platform::json::kOmitEmpty),
      platform::json::F("router_ip", &ConnectionInfo::RouterIP, platform::json::kOmitEmpty),
  };
};

}  // namespace tarnvale::server
