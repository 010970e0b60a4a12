#pragma once
// The files of web/ (the page), built into the executable.

#include <vector>

#include "platform/http/static_files.hpp"

namespace tarnvale::web {

// Generated at build time from web/ by cmake/embed.cmake, in file-name order.
const std::vector<platform::http::EmbeddedFile>& Files();

}  // namespace tarnvale::web
