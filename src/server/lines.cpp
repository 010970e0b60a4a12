// /api/wan/lines and /api/wan/egress: the WAN lines and where each one's traffic leaves.
#include <string>

#include "lan/lan.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "server/server.hpp"
#include "wan/lines.hpp"

namespace tarnvale::server {

wan::LineSet Server::lines() const {
  // The default lines are the interfaces the LAN ping would call WAN-side.
  return wan::CurrentLines(
      cfg_, [](std::string_view name) { return lan::SideOfInterfaceName(name) == "wan"; });
}

void Server::handleWanLines(http::ResponseWriter& w, http::Request&) {
  http::WriteJSON(w, 200, platform::json::Encode(lines()));
}

void Server::handleWanEgress(http::ResponseWriter& w, http::Request& r) {
  const std::string iface(platform::text::TrimSpace(r.Query("iface").value_or("")));
  if (iface.empty()) return http::WriteError(w, 400, R"({"error":"missing iface"})");
  const wan::LineSet set = lines();
  const wan::Line* line = set.Find(iface);
  if (!line) {
    return http::WriteError(
        w, 400, platform::json::Object().Put("error", "unknown line: " + iface).Encode());
  }
  http::WriteJSON(w, 200, platform::json::Encode(wan::LookupEgress(r.Context(), *line)));
}

}  // namespace tarnvale::server
