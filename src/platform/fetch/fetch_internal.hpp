#pragma once
// Internals of the fetch layer, declared for its tests: the one place where curl's result
// codes become errors. Not for callers of fetch.hpp.

#include <curl/curl.h>

#include <string_view>

#include "platform/error.hpp"

namespace tarnvale::platform::fetch::internal {

// The kind of failure a curl easy code stands for: kParse for a URL curl refuses, kIo for a
// body callback that failed, kOther for a fault on our side (an option this libcurl lacks or
// refuses, out of memory), kNetwork for everything that went wrong on the way to the peer.
// Meaningless for CURLE_OK.
Errc ErrcOf(CURLcode code);

// Nothing for CURLE_OK / CURLM_OK; otherwise an Error whose text is "WHAT: " followed by
// curl's description of the code, of ErrcOf(code) for an easy code and kOther for a multi code
// (a multi handle fails only through misuse or exhausted resources).
Result<void> Check(CURLcode code, std::string_view what);
Result<void> Check(CURLMcode code, std::string_view what);

// Test seam: while set, every new client finds curl_multi_init failed (out of memory).
void SetMultiInitFailsForTest(bool fails);

}  // namespace tarnvale::platform::fetch::internal
