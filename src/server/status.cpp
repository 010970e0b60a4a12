#include "platform/json/json.hpp"
#include "platform/timefmt/timefmt.hpp"
#include "server/server.hpp"

namespace tarnvale::server {

void Server::handleStatus(http::ResponseWriter& w, http::Request&) {
  platform::json::Object o;
  o.Put("running", wan_test_.Running());
  o.Put("status", std::string("ok"));
  o.Put("time", platform::timefmt::NowRfc3339());
  o.Put("wan_threads", cfg_.WanThreads);
  http::WriteJSON(w, 200, o.Encode());
}

}  // namespace tarnvale::server
