#include "platform/json/json.hpp"
#include "platform/timefmt/timefmt.hpp"
#include "server/server.hpp"

namespace tarnvale::server {
namespace {

// A record rather than an ad-hoc object: written straight through, keys in ascending order.
struct StatusReply {
  bool Running = false;
  std::string Status;
  std::string Time;
  std::int64_t WanThreads = 0;

  static constexpr auto kJSONFields = std::tuple{
      platform::json::F("running", &StatusReply::Running),
      platform::json::F("status", &StatusReply::Status),
      platform::json::F("time", &StatusReply::Time),
      platform::json::F("wan_threads", &StatusReply::WanThreads),
  };
};

}  // namespace

void Server::handleStatus(http::ResponseWriter& w, http::Request&) {
  const StatusReply reply{wan_test_.Running(), "ok", platform::timefmt::NowRfc3339(),
                          cfg_.WanThreads};
  http::WriteJSON(w, 200, platform::json::Encode(reply));
}

}  // namespace tarnvale::server
