// /api/system: the router's CPU and memory.
#include "platform/json/json.hpp"
#include "server/server.hpp"

namespace tarnvale::server {

void Server::handleSystem(http::ResponseWriter& w, http::Request&) {
  w.Header().Set("Content-Type", "application/json");
  http::WriteJSON(w, 200, platform::json::Encode(system_sampler_.Read()));
}

}  // namespace tarnvale::server
