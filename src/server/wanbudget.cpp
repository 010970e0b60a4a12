#include <string>

#include "cfg/cfg.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "server/server.hpp"

namespace tarnvale::server {

// The page tells the budget before a test starts; 0 and "" when there is none.
void Server::handleWanBudget(http::ResponseWriter& w, http::Request&) {
  platform::json::Object o;
  o.Put("budget_bytes", cfg_.WanBudgetBytes);
  o.Put("budget_str",
        cfg_.WanBudgetBytes > 0 ? platform::text::HumanBytes(cfg_.WanBudgetBytes) : "");
  http::WriteJSON(w, 200, o.Encode());
}

}  // namespace tarnvale::server
