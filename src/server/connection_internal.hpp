#pragma once
// Internals of /api/connection, declared for its tests: the reader of the release file.

#include <string>
#include <string_view>

#include "server/connection.hpp"

namespace tarnvale::server::internal {

// The release file of the router firmware.
inline constexpr std::string_view kReleaseFile = "/etc/release";

// MODELNAME, MODELTYPE, VERSION and FIRMWARENAME of a KEY=value file; all empty when it
// cannot be read.
RouterInfo ReadRouterInfo(const std::string& path = std::string(kReleaseFile));

}  // namespace tarnvale::server::internal
