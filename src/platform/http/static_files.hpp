#pragma once
// Files built into the executable and the handler that serves them.

#include <string_view>
#include <vector>

#include "platform/http/http.hpp"

namespace tarnvale::platform::http {

struct EmbeddedFile {
  std::string_view Name;  // file name within the folder, e.g. "app.js"
  std::string_view Data;
};

// Serves `files` at the root: "/" answers index.html, "/NAME" answers NAME with the content
// type of its extension, a path ending in "/index.html" redirects to its folder, anything
// else is 404 "404 page not found".
Handler StaticHandler(const std::vector<EmbeddedFile>& files);

}  // namespace tarnvale::platform::http
