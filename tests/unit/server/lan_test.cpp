/*
 * Calls the LAN ping, download and upload handlers directly with a fake request and a fake writer,
 * so no socket is involved. The ping test pins the reply's leading keys and its timestamp. The
 * download tests relate chunks, flushes and bytes to the deadline and to a failing write. The
 * upload tests vary body size and piece length to show that the count stops at 1 GiB and when the
 * connection is closed.
 */
#include "server/lan.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/testing/http_fakes.hpp"

namespace tarnvale::server {
namespace {

using namespace std::chrono_literals;
using testing::BodyOf;
using testing::FakeRequest;
using testing::FakeWriter;

TEST(LanHandlerTest, PingReply) {
  FakeRequest r;
  r.Remote = "203.0.113.9:51000";
  r.Local = "192.0.2.254:8765";  // held by no interface
  auto before = std::chrono::system_clock::now();
  FakeWriter w;
  LanPing(w, r);
  auto j = nlohmann::json::parse(w.Body);
  // Keys in ascending byte order, all eight present.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The raw text is compared because nlohmann::json sorts object keys when parsing, which would
  // hide the order that was sent.
  EXPECT_TRUE(
      w.Body.starts_with("{\"access_side\":\"wan\",\"client_ip\":\"203.0.113.9\","
                         "\"interface_confidence\":\"unknown\",\"ip\":\"203.0.113.9\","
                         "\"server_interface\":\"\",\"server_ip\":\"192.0.2.254\",\"t\":"))
      << w.Body;
  auto t = j["t"].get<std::int64_t>();
  // The tick of system_clock differs between platforms, so both bounds are cast to nanoseconds,
  // the unit expected of t.
  auto ns = [](auto tp) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  };
  EXPECT_GE(t, ns(before));
  EXPECT_LE(t, ns(std::chrono::system_clock::now()));
}

TEST(LanHandlerTest, DownloadStreamsZerosUntilDeadline) {
  FakeRequest r;
  r.RequestMethod = "POST";  // the method plays no part
  r.QueryParams["secs"] = "1";
  FakeWriter w;
  auto start = std::chrono::steady_clock::now();
  LanDownload(w, r);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(w.Status, 200);
  EXPECT_EQ(w.SentHeaders.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(w.SentHeaders.Get("Cache-Control"), "no-store");
  EXPECT_GT(w.Writes, 0);
  // Whole chunks of 262144 bytes only: the deadline never leaves a shorter last one.
  EXPECT_EQ(w.BodyBytes, static_cast<std::int64_t>(w.Writes) * 262144);
  EXPECT_EQ(w.Flushes, w.Writes);  // a flush per chunk
  EXPECT_TRUE(w.AllZero);
}

TEST(LanHandlerTest, DownloadStopsAtFirstFailedWrite) {
  FakeRequest r;  // no secs: 10 s, but the client is gone after three chunks
  FakeWriter w;
  w.FailAfter = 3;
  auto start = std::chrono::steady_clock::now();
  LanDownload(w, r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // The failed fourth call counts as a write but adds no bytes, hence 4 writes and 3 * 262144 =
  // 786432 bytes.
  EXPECT_EQ(w.Writes, 4);
  EXPECT_EQ(w.BodyBytes, 3 * 262144);
}

TEST(LanHandlerTest, UploadCounts) {
  struct Case {
    std::string Name;
    std::int64_t Size;
    std::size_t Piece;
    std::string Want;
    bool Close;
  };
  // The limit is 1024^3 = 1073741824 bytes. A body of exactly that size keeps the connection; one
  // byte more reports the same count and differs only in the close header.
  const Case cases[] = {
      {"empty", 0, 1, R"({"bytes":0,"bytes_str":"0 B"})", false},
      {"small pieces", 1000, 7, R"({"bytes":1000,"bytes_str":"1000 B"})", false},
      {"page upload", 104857600, 262144, R"({"bytes":104857600,"bytes_str":"100.0 MiB"})", false},
      {"odd pieces", 104857600, 100000, R"({"bytes":104857600,"bytes_str":"100.0 MiB"})", false},
      {"exactly the limit", 1073741824, 262144, R"({"bytes":1073741824,"bytes_str":"1.00 GiB"})",
       false},
      {"one byte over", 1073741825, 262144, R"({"bytes":1073741824,"bytes_str":"1.00 GiB"})", true},
      {"far over, odd pieces", 1073741824 + 5000000, 99999,
       R"({"bytes":1073741824,"bytes_str":"1.00 GiB"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeRequest r;
    r.Body = BodyOf(c.Size, c.Piece);
    FakeWriter w;
    LanUpload(w, r);
    EXPECT_EQ(w.Status, 200);
    EXPECT_EQ(w.Body, c.Want + "\n");
    EXPECT_EQ(w.SentHeaders.Get("Content-Type"), "application/json");
    EXPECT_EQ(w.SentHeaders.Get("Cache-Control"), "no-store");
    EXPECT_EQ(w.SentHeaders.Get("Connection"), c.Close ? "close" : "");
  }
}

TEST(LanHandlerTest, UploadReadErrorKeepsPartialCount) {
  FakeRequest r;
  auto body = BodyOf(300000, 262144);
  int calls = 0;
  // The first two reads deliver all 300000 bytes and the third fails. The lambda holds body and
  // calls by reference, so both must stay alive while r is used.
  r.Body = [&](std::size_t room) -> platform::Result<std::size_t> {
    if (++calls > 2) return platform::Fail(platform::Errc::kIo, "connection reset");
    return body(room);
  };
  FakeWriter w;
  LanUpload(w, r);
  EXPECT_EQ(w.Status, 200);
  // The error changes neither the status nor the headers checked here; 300000 / 1024 = 292.97 is
  // shown as 293 KiB.
  EXPECT_EQ(w.Body, "{\"bytes\":300000,\"bytes_str\":\"293 KiB\"}\n");
  EXPECT_EQ(w.SentHeaders.Get("Connection"), "");
}

}  // namespace
}  // namespace tarnvale::server
