// /api/wan/nodes: one endpoint discovery for the interface the page has chosen.
#include <chrono>

#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "server/server.hpp"
#include "wan/discovery.hpp"

namespace tarnvale::server {

void Server::handleWanNodes(http::ResponseWriter& w, http::Request& r) {
  using namespace std::chrono_literals;
  w.Header().Set("Content-Type", "application/json");
  platform::ScopedCancel ctx(platform::Context::WithTimeout(r.Context(), 12s));
  const std::string param = r.Query("iface").value_or("");
  std::string iface(platform::text::TrimSpace(param));
  // Only the exact word "auto" means the configured interface; "AUTO" is a name.
  if (iface.empty() || iface == "auto") iface = cfg_.WanInterface;
  const auto found =
      wan::DiscoverEndpoint(ctx, cfg_.WanDownloadURL, cfg_.WanUploadURL, cfg_.WanLatencyURL,
                            wan::NewDialer(wan::Route{iface, cfg_.WanMark}),
                            /*describe=*/true);
  http::WriteJSON(w, 200, platform::json::Encode(found));
}

}  // namespace tarnvale::server
