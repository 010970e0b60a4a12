#pragma once
// LAN measurement endpoints: the browser times its own path to the router.
//
// Download streams zeros for a chosen number of seconds, Upload swallows and counts a body of
// up to 1 GiB, and Ping answers a small JSON object that also says from which side (WAN, LAN,
// the router itself) the client reached the router. The handlers need no server object and
// share nothing; any number may run at once, on any request thread. None of them throws.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/http.hpp"

namespace tarnvale::lan {

namespace http = platform::http;

// Size of every download write and upload read.
inline constexpr std::size_t kTransferChunk = 262144;
// The most body bytes an upload reads and counts.
inline constexpr std::int64_t kUploadLimit = 1073741824;

// /api/lan/download: zeros for `secs` seconds (1..120, else 10), in chunks of kTransferChunk,
// flushed one by one. Returns at the deadline or at the first failed write.
void Download(http::ResponseWriter& w, http::Request& r);

// /api/lan/upload: reads the body through the 1 GiB limit and answers
// {"bytes":N,"bytes_str":"..."}. A longer body is counted as the limit and the reply carries
// Connection: close. A failed read still answers 200 with the bytes counted so far.
void Upload(http::ResponseWriter& w, http::Request& r);

// /api/lan/ping: the connection's addresses, the router interface that owns the address the
// client reached, the access side with its note, and the time in Unix nanoseconds.
void Ping(http::ResponseWriter& w, http::Request& r);

// The side of the router an interface's name stands for (blanks trimmed, case-insensitive):
// "wan" for wan*, "lan" for lan*, "local" for lo, "" for any other name. The default WAN lines
// are the interfaces it calls "wan".
std::string_view SideOfInterfaceName(std::string_view iface);

}  // namespace tarnvale::lan
