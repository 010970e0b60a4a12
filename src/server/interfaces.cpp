// /api/interfaces: the interfaces that look like WAN uplinks, each with its first IPv4 address.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/netif/netif.hpp"
#include "platform/text/text.hpp"
#include "server/server.hpp"

namespace tarnvale::server {
namespace {

namespace json = platform::json;
namespace netif = platform::netif;

// One entry of the reply. An interface without an IPv4 address is listed by name alone.
struct IfaceItem {
  std::string Name;
  std::string IP;

  static constexpr auto kJSONFields = std::tuple{json::F("name", &IfaceItem::Name),
                                                 json::F("ip", &IfaceItem::IP, json::kOmitEmpty)};
};

// Keep these in lower case, as they are compared with a lowered name. The array size must match
// the list: a spare element would be an empty prefix, which every name starts with.
constexpr std::array<std::string_view, 7> kUplinkPrefixes = {"wan",   "eth",  "ens",   "enp",
                                                             "pppoe", "bond", "br-wan"};

// "WAN2" is lowered to "wan2" and passes by "wan"; "br-lan" matches no prefix.
bool looksLikeUplink(std::string_view name) {
  const std::string lower = platform::text::AsciiLower(name);
  for (auto p : kUplinkPrefixes) {
    if (std::string_view(lower).starts_with(p)) return true;
  }
  return false;
}

}  // namespace

void Server::handleInterfaces(http::ResponseWriter& w, http::Request&) {
  w.Header().Set("Content-Type", "application/json");
  auto list = netif::List();
  if (!list) {
    // A failed listing is answered as an empty list with status 200, not as an error.
    http::WriteJSON(w, 200, R"({"interfaces":[]})");
    return;
  }
  // Stays unset (null on the wire) until an interface passes; the page treats both alike.
  std::optional<std::vector<IfaceItem>> items;
  for (const auto& i : *list) {
    // An interface that is down is left out even when its name fits.
    if (!looksLikeUplink(i.Name) || !i.Up) continue;
    IfaceItem item{i.Name, ""};
    if (auto a = netif::FirstIPv4(i)) item.IP = a->String();
    if (!items) items.emplace();
    items->push_back(std::move(item));
  }
  http::WriteJSON(w, 200, json::Object().Put("interfaces", items).Encode());
}

}  // namespace tarnvale::server
