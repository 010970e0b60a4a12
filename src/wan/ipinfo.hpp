#pragma once
// Public IP and address information: the router's own public address (three echo services)
// and what two information services know of an address; plus the records of the connection
// information built from them.
//
// Everything is best effort: no function here fails; a source that gives nothing lets the
// next one in a fixed order try.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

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

// The services. The four Tencent tries share one host.
inline constexpr std::array<std::string_view, 4> kTencentChecktimeURLs{
    "https://vv.video.qq.com/checktime?otype=ojson",
    "http://vv.video.qq.com/checktime?otype=ojson",
    "https://vv.video.qq.com/checktime?otype=json",
    "https://vv.video.qq.com/checktime",
};
inline constexpr std::string_view kLeTVURL = "https://g3.letv.com/r?format=1";
inline constexpr std::string_view kQQIP2CityURL = "https://r.inews.qq.com/api/ip2city";
inline constexpr std::string_view kBaiduURL =
    "https://opendata.baidu.com/api.php?co=&resource_id=6006&oe=utf8";
inline constexpr std::string_view kIPApiBase = "http://ip-api.com/json/";
inline constexpr std::string_view kIPApiFields =
    "?fields=status,message,country,regionName,city,district,isp,as,query";

// Echo bodies are cut here, so a misbehaving service cannot make the router read much.
inline constexpr std::size_t kSmallBodyLimit = 8192;

// The release file of the router firmware.
inline constexpr std::string_view kReleaseFile = "/etc/release";

// The router's public IPv4 address as the first of the three echo services that answers
// reports it, or "". Same limits as FetchPeerInfo.
std::string FetchPublicIP(const platform::Ctx& ctx, std::string_view iface, std::int64_t mark);

// The router's public address and what is known of it (`ip` empty), or what is known of
// `ip` (trimmed; not validated). `ctx` bounds all requests; once it has ended every request
// fails at once. Up to 8 requests in sequence, each under its own 4 s limit. Never fails:
// status "ok" when a source answered or an address is known, else "unavailable".
PeerInfo FetchPeerInfo(const platform::Ctx& ctx, std::string_view ip, std::string_view iface,
                       std::int64_t mark);

// --- Internal to the wan package; declared here for tests. ---

struct BaiduData {
  std::string Location;
  std::string OrigIP;
  std::string OriginQuery;
  static constexpr auto kJsonFields = std::tuple{
      json::F("location", &BaiduData::Location),
      json::F("origip", &BaiduData::OrigIP),
      json::F("OriginQuery", &BaiduData::OriginQuery),
  };
};

struct BaiduIPResponse {
  std::string Status;
  std::vector<BaiduData> Data;
  static constexpr auto kJsonFields = std::tuple{
      json::F("status", &BaiduIPResponse::Status),
      json::F("data", &BaiduIPResponse::Data),
  };
};

struct IPApiResponse {
  std::string Status;
  std::string Message;
  std::string Country;
  std::string RegionName;
  std::string City;
  std::string District;
  std::string ISP;
  std::string AS;
  std::string Query;
  static constexpr auto kJsonFields = std::tuple{
      json::F("status", &IPApiResponse::Status),
      json::F("message", &IPApiResponse::Message),
      json::F("country", &IPApiResponse::Country),
      json::F("regionName", &IPApiResponse::RegionName),
      json::F("city", &IPApiResponse::City),
      json::F("district", &IPApiResponse::District),
      json::F("isp", &IPApiResponse::ISP),
      json::F("as", &IPApiResponse::AS),
      json::F("query", &IPApiResponse::Query),
  };
};

// A short description of `ip`: Baidu's location, else ip-api's compactNodeDesc, else "".
std::string fetchIPDesc(const platform::Ctx& ctx, std::string_view ip, std::string_view iface,
                        std::int64_t mark);

// The router's public IPv4 address as each echo service reports it, or "".
std::string fetchTencentChecktimeIP(const platform::Ctx& ctx, std::string_view iface,
                                    std::int64_t mark);
std::string fetchLeTVIPv4(const platform::Ctx& ctx, std::string_view iface, std::int64_t mark);
std::string fetchQQIP2CityIPv4(const platform::Ctx& ctx, std::string_view iface, std::int64_t mark);

// The first 8192 bytes of a 200 answer to a GET of `url`; "" on any failure.
std::string fetchSmallBody(const platform::Ctx& ctx, std::string_view iface, std::int64_t mark,
                           std::string_view url);

// Status "-1" with no data on any failure.
BaiduIPResponse fetchBaiduIPInfo(const platform::Ctx& ctx, std::string_view ip,
                                 std::string_view iface, std::int64_t mark);
// nullopt unless the service answered status "success".
std::optional<IPApiResponse> fetchIPApiInfo(const platform::Ctx& ctx, std::string_view ip,
                                            std::string_view iface, std::int64_t mark);

// The request URLs: `ip` escaped as a query component (space as "+") or as a path segment
// (space as "%20"; "$&+:=@" kept).
std::string baiduURL(std::string_view ip);
std::string ipApiURL(std::string_view ip);

// Dotted-decimal IPv4 or "": trims, cuts at the first blank, accepts IPv4 and IPv4-mapped
// IPv6 only.
std::string normalizeIPv4(std::string_view text);
// The first run of digits and points that normalizeIPv4 accepts, or "".
std::string extractFirstIPv4(std::string_view text);
// Whole body as JSON {"ip"}, then the text between the first "{" and the last "}", then the
// markers "ip":" and <ip>; "" when none gives an address.
std::string extractIPFromTencentBody(std::string_view body);
// JSON {"host","remote"} (host first), else the digit scan of the whole body.
std::string ipFromLeTVBody(std::string_view body);
// JSON {"ip"}, else the digit scan of the whole body.
std::string ipFromQQBody(std::string_view body);

// "Country Region City District", the empty ones left out.
std::string ipApiLocation(const IPApiResponse& r);
// "Provider (AS label) · City, Country"; "" when all inputs are empty.
std::string compactNodeDesc(std::string_view isp, std::string_view as, std::string_view city,
                            std::string_view region_name, std::string_view country);
PeerInfo peerInfoFromIPApi(std::string_view ip, const IPApiResponse& r);

// MODELNAME, MODELTYPE, VERSION and FIRMWARENAME of a KEY=value file; all empty when it
// cannot be read.
RouterInfo readRouterInfo(const std::string& path = std::string(kReleaseFile));

}  // namespace tarnvale::wan
