#pragma once
// The history record of a WAN test the service ran itself (a comparison's line, a scheduled
// run), laid out as the page writes its own tests' records.

#include <optional>
#include <string>

#include "history/store.hpp"
#include "wan/runner.hpp"

namespace tarnvale::server {

// The automatic line as the records name it.
inline constexpr std::string_view kAutoLine = "自动";

// The record of `res` on `line` ("自动" for the automatic one, which then also names the
// interface the traffic left through), by `source`, with the line's ISP from its egress lookup
// (may be ""). nullopt when every phase the test ran failed: such a test measured nothing.
std::optional<history::Record> WanTestRecord(std::string line, const wan::WanTestResult& res,
                                             std::string source, std::string egress_isp);

}  // namespace tarnvale::server
