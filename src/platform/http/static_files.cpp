/*
 * Answers requests from a table of in-memory files: the index redirect is tried first, then an
 * exact, case-sensitive name lookup, and whatever matches neither falls through to the 404.
 */
#include "platform/http/static_files.hpp"

#include <string>

#include "platform/http/detail.hpp"

namespace tarnvale::platform::http {

namespace {

constexpr std::string_view kIndexSuffix = "/index.html";

// The last dot decides, so "app.min.js" counts as ".js"; a name without a dot gets the binary
// default.
std::string_view contentType(std::string_view name) {
  auto dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".png") return "image/png";
  return "application/octet-stream";
}

}  // namespace

Handler StaticHandler(const std::vector<EmbeddedFile>& files) {
  // The table is copied: the views point into storage that lives as long as the program.
  return [files](ResponseWriter& w, Request& r) {
    const std::string& path = r.Path();
    // The cut keeps the slash: "/docs/index.html" has 16 characters, 16 - 11 + 1 = 6, giving
    // "/docs/".
    if (path.ends_with(kIndexSuffix)) {
      // Serve the page under its folder's name only, so it has one URL.
      std::string location =
          detail::EscapePath(path.substr(0, path.size() - kIndexSuffix.size() + 1));
      auto q = r.Target().find('?');
      // A query is carried over with its '?'; a bare trailing '?' is dropped.
      if (q != std::string::npos && q + 1 < r.Target().size()) location += r.Target().substr(q);
      Redirect(w, r, location, 301);
      return;
    }
    std::string_view name =
        path == "/" ? std::string_view("index.html") : std::string_view(path).substr(1);
    for (const auto& f : files) {
      // Without the slash test "xapp.js" would match "app.js", as the first character is cut
      // unseen.
      if (!path.empty() && path[0] == '/' && f.Name == name) {
        w.Header().Set("Content-Type", contentType(f.Name));
        w.Header().Set("Content-Length", std::to_string(f.Data.size()));
        w.WriteHeader(200);
        w.Write(f.Data);
        return;
      }
    }
    WriteError(w, 404, "404 page not found");
  };
}

}  // namespace tarnvale::platform::http
