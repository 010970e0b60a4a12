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
  std::string RequestMethod = "GET";
  std::string RequestPath = "/";
  std::string RequestTarget = "/";
  std::map<std::string, std::string> QueryParams;
  http::Headers Headers;
  std::string Remote = "192.0.2.7:40000";
  std::string Local = "192.0.2.1:8765";
  platform::Ctx Ctx = platform::Context::Background();
  // Body source: given the room offered, returns how many bytes it delivers (or an error).
  // The bytes themselves are not written, so large bodies cost nothing.
  std::function<platform::Result<std::size_t>(std::size_t)> Body =
      [](std::size_t) -> platform::Result<std::size_t> { return 0; };

  const std::string& Method() const override { return RequestMethod; }
  const std::string& Path() const override { return RequestPath; }
  const std::string& Target() const override { return RequestTarget; }
  std::optional<std::string> Query(std::string_view key) const override {
    auto it = QueryParams.find(std::string(key));
    if (it == QueryParams.end()) return std::nullopt;
    return it->second;
  }
  const http::Headers& Header() const override { return Headers; }
  const std::string& RemoteAddr() const override { return Remote; }
  const std::string& LocalAddr() const override { return Local; }
  const platform::Ctx& Context() const override { return Ctx; }
  platform::Result<std::size_t> ReadBody(std::span<char> buf) override { return Body(buf.size()); }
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
  http::Headers Headers;
  http::Headers SentHeaders;
  int Status = 0;
  std::string Body;  // kept only up to 4 KiB
  std::int64_t BodyBytes = 0;
  int Writes = 0;
  int Flushes = 0;
  int FailAfter = -1;  // writes that succeed before every later one fails
  bool AllZero = true;

  http::Headers& Header() override { return Headers; }
  void WriteHeader(int s) override {
    if (Status != 0) return;
    Status = s;
    SentHeaders = Headers;
  }
  bool Write(std::string_view data) override {
    WriteHeader(200);
    ++Writes;
    if (FailAfter >= 0 && Writes > FailAfter) return false;
    BodyBytes += static_cast<std::int64_t>(data.size());
    if (Body.size() < 4096) Body.append(data.substr(0, 4096 - Body.size()));
    if (AllZero) AllZero = std::all_of(data.begin(), data.end(), [](char c) { return c == 0; });
    return true;
  }
  bool Flush() override {
    ++Flushes;
    return FailAfter < 0 || Writes <= FailAfter;
  }
};

}  // namespace tarnvale::testing
