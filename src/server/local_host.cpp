/*
 * Judges a parsed host by its spelling alone, with no name lookup.
 */
#include "server/local_host.hpp"

#include <algorithm>
#include <string_view>

namespace tarnvale::server {

bool IsLocalHost(const platform::net::HostName& host, std::span<const std::string> extra) {
  if (host.IP) return true;
  std::string_view name = host.Name;
  if (name.empty()) return false;
  if (name == "localhost" || name.find('.') == std::string_view::npos) return true;
  for (std::string_view suffix : {".lan", ".local", ".home.arpa", ".internal", ".localdomain"}) {
    // The strict size test refuses a bare suffix: "nas.lan" passes here, ".lan" does not and can
    // only match an entry of `extra`.
    if (name.size() > suffix.size() && name.ends_with(suffix)) return true;
  }
  return std::find(extra.begin(), extra.end(), name) != extra.end();
}

}  // namespace tarnvale::server
