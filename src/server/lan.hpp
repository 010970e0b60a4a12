#pragma once
// The LAN measurement endpoints, over the rules of lan/. They need no server object and share
// nothing; any number may run at once, on any request thread. None of them throws.

#include "platform/http/http.hpp"

namespace tarnvale::server {

namespace http = platform::http;

// /api/lan/download: zeros for `secs` seconds (1..120, else 10), in chunks of
// lan::kTransferChunk, flushed one by one. Returns at the deadline or at the first failed write.
void LanDownload(http::ResponseWriter& w, http::Request& r);

// /api/lan/upload: reads the body through the 1 GiB limit and answers
// {"bytes":N,"bytes_str":"..."}. A longer body is counted as the limit and the reply carries
// Connection: close. A failed read still answers 200 with the bytes counted so far.
void LanUpload(http::ResponseWriter& w, http::Request& r);

// /api/lan/ping: the connection's addresses, the router interface that owns the address the
// client reached, the access side with its note, and the time in Unix nanoseconds.
void LanPing(http::ResponseWriter& w, http::Request& r);

}  // namespace tarnvale::server
