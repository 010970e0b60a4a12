// The release file of the router firmware: KEY=value lines, read for /api/connection.
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/file/file.hpp"
#include "platform/text/text.hpp"
#include "server/connection_internal.hpp"

namespace tarnvale::server::internal {

using platform::text::TrimSpace;

// Collects the pairs of the whole file in a map, then picks four of them. A failed read, or one
// that yields no content, gives a default RouterInfo; a key that is absent gives an empty string.
RouterInfo ReadRouterInfo(const std::string& path) {
  const auto read = platform::file::ReadRegular(path);
  if (!read || !*read) return {};
  const std::string& content = **read;

  std::map<std::string, std::string, std::less<>> values;
  std::string_view rest = content;
  while (true) {
    const auto nl = rest.find('\n');
    // Without a further newline nl is npos and substr takes all that is left, so a last line with
    // no line end is still read before the loop stops.
    const std::string_view line = TrimSpace(rest.substr(0, nl));
    if (!line.empty() && line[0] != '#') {
      if (const auto eq = line.find('='); eq != std::string_view::npos) {
        // The key keeps any blank before "=", so "VERSION = 2" is not VERSION.
        std::string_view value = TrimSpace(line.substr(eq + 1));
        while (!value.empty() && value.front() == '"') value.remove_prefix(1);
        while (!value.empty() && value.back() == '"') value.remove_suffix(1);
        // A repeated key keeps its last value.
        values[std::string(line.substr(0, eq))] = std::string(value);
      }
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  auto get = [&](std::string_view key) {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  };
  return RouterInfo{get("MODELNAME"), get("MODELTYPE"), get("VERSION"), get("FIRMWARENAME")};
}

}  // namespace tarnvale::server::internal
