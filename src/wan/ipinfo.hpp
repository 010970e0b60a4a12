#pragma once
// What two information services know of an address (provider, AS, location), with the
// router's own public address found through the echo services when no address is given.
//
// Everything is best effort: no function here fails; a source that gives nothing lets the
// next one in a fixed order try.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/context.hpp"
#include "platform/json/json.hpp"
#include "wan/dialer.hpp"

namespace tarnvale::wan {

// One side of a connection.
struct PeerInfo {
  std::string Status;  // "ok" or "unavailable"
  std::string IP;
  std::string ISP;
  std::string ASN;
  std::string Location;

  static constexpr auto kJSONFields = std::tuple{
      platform::json::F("status", &PeerInfo::Status),
      platform::json::F("ip", &PeerInfo::IP, platform::json::kOmitEmpty),
      platform::json::F("isp", &PeerInfo::ISP, platform::json::kOmitEmpty),
      platform::json::F("asn", &PeerInfo::ASN, platform::json::kOmitEmpty),
      platform::json::F("location", &PeerInfo::Location, platform::json::kOmitEmpty),
  };
};

// The router's public address and what is known of it (`ip` empty), or what is known of
// `ip` (trimmed; not validated). `ctx` bounds all requests; once it has ended every request
// fails at once. Up to 8 requests in sequence, each under its own 4 s limit. Never fails:
// status "ok" when a source answered or an address is known, else "unavailable".
PeerInfo FetchPeerInfo(const platform::Ctx& ctx, std::string_view ip, const Dialer& dialer);

}  // namespace tarnvale::wan
