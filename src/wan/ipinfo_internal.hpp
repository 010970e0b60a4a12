#pragma once
// Internals of the information services, declared for the wan module's own use (discovery
// describes its candidates with FetchIPDesc) and its tests: the services, their answers, the
// requests and the texts made from them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/context.hpp"
#include "platform/json/json.hpp"
#include "wan/ipinfo.hpp"

namespace tarnvale::wan::internal {

namespace json = platform::json;

inline constexpr std::string_view kBaiduURL =
    "https://opendata.baidu.com/api.php?co=&resource_id=6006&oe=utf8";
inline constexpr std::string_view kIPApiBase = "http://ip-api.com/json/";
inline constexpr std::string_view kIPApiFields =
    "?fields=status,message,country,regionName,city,district,isp,as,query";

struct BaiduData {
  std::string Location;
  std::string OrigIP;
  std::string OriginQuery;
  static constexpr auto kJSONFields = std::tuple{
      json::F("location", &BaiduData::Location),
      json::F("origip", &BaiduData::OrigIP),
      json::F("OriginQuery", &BaiduData::OriginQuery),
  };
};

struct BaiduIPResponse {
  std::string Status;
  std::vector<BaiduData> Data;
  static constexpr auto kJSONFields = std::tuple{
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
  static constexpr auto kJSONFields = std::tuple{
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

// A short description of `ip`: Baidu's location, else ip-api's CompactNodeDesc, else "".
std::string FetchIPDesc(const platform::Ctx& ctx, std::string_view ip, const Dialer& dialer);

// Status "-1" with no data on any failure.
BaiduIPResponse FetchBaiduIPInfo(const platform::Ctx& ctx, std::string_view ip,
                                 const Dialer& dialer);
// nullopt unless the service answered status "success".
std::optional<IPApiResponse> FetchIPApiInfo(const platform::Ctx& ctx, std::string_view ip,
                                            const Dialer& dialer);

// The request URLs: `ip` escaped as a query component (space as "+") or as a path segment
// (space as "%20"; "$&+:=@" kept).
std::string BaiduURL(std::string_view ip);
std::string IPApiURL(std::string_view ip);

// "Country Region City District", the empty ones left out.
std::string IPApiLocation(const IPApiResponse& r);
// "Provider (AS label) · City, Country"; "" when all inputs are empty.
std::string CompactNodeDesc(std::string_view isp, std::string_view as, std::string_view city,
                            std::string_view region_name, std::string_view country);
PeerInfo PeerInfoFromIPApi(std::string_view ip, const IPApiResponse& r);

}  // namespace tarnvale::wan::internal
