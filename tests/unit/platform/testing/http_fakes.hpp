#pragma once
// An in-memory request and response writer of platform/http, for driving handlers without
// sockets.

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/http/http.hpp"

namespace tarnvale::testing {

namespace http = platform::http;

class FakeRequest : public http::Request {
 public:
  std::string method = "GET";
  std::string path = "/";
  std::string target = "/";
  std::map<std::string, std::string> query;
  http::Headers headers;
  std::string remote = "192.0.2.7:40000";
  std::string local = "192.0.2.1:8765";
  platform::Ctx ctx = platform::Context::Background();
  // Body source: given the room offered, returns how many bytes it delivers (or an error).
  // The bytes themselves are not written, so large bodies cost nothing.
  std::function<platform::Result<std::size_t>(std::size_t)> body =
      [](std::size_t) -> platform::Result<std::size_t> { return 0; };

  const std::string& Method() const override { return method; }
  const std::string& Path() const override { return path; }
  const std::string& Target() const override { return target; }
  std::optional<std::string> Query(std::string_view key) const override {
    auto it = query.find(std::string(key));
    if (it == query.end()) return std::nullopt;
    return it->second;
  }
  const http::Headers& Header() const override { return headers; }
  const std::string& RemoteAddr() const override { return remote; }
  const std::string& LocalAddr() const override { return local; }
  const platform::Ctx& Context() const override { return ctx; }
  platform::Result<std::size_t> ReadBody(std::span<char> buf) override { return body(buf.size()); }
};

// A body of `size` bytes delivered in pieces of at most `piece` bytes.
inline std::function<platform::Result<std::size_t>(std::size_t)> BodyOf(std::int64_t size,
                                                                        std::size_t piece) {
  auto left = std::make_shared<std::int64_t>(size);
  return [left, piece](std::size_t room) -> platform::Result<std::size_t> {
    auto n = std::min<std::int64_t>(
        {*left, static_cast<std::int64_t>(room), static_cast<std::int64_t>(piece)});
    *left -= n;
    return static_cast<std::size_t>(n);
  };
}

class FakeWriter : public http::ResponseWriter {
 public:
  http::Headers headers;
  http::Headers sent_headers;
  int status = 0;
  std::string body;  // kept only up to 4 KiB
  std::int64_t body_bytes = 0;
  int writes = 0;
  int flushes = 0;
  int fail_after = -1;  // writes that succeed before every later one fails
  bool all_zero = true;

  http::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    if (status != 0) return;
    status = s;
    sent_headers = headers;
  }
  bool Write(std::string_view data) override {
    WriteHeader(200);
    ++writes;
    if (fail_after >= 0 && writes > fail_after) return false;
    body_bytes += static_cast<std::int64_t>(data.size());
    if (body.size() < 4096) body.append(data.substr(0, 4096 - body.size()));
    if (all_zero) all_zero = std::all_of(data.begin(), data.end(), [](char c) { return c == 0; });
    return true;
  }
  bool Flush() override {
    ++flushes;
    return fail_after < 0 || writes <= fail_after;
  }
};

}  // namespace tarnvale::testing
