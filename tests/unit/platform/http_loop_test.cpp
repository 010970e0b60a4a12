// The server's event loops: the bounds on connections and running handlers, hang-ups seen by
// the loop, and file-backed writes (sendfile and its copy fallback).

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/testing/http_wire.hpp"

namespace tarnvale::platform::http {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

using testing::ServerThread;
using testing::WireClient;

std::string get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

// Holds handlers until opened, and counts those waiting.
struct Gate {
  std::mutex Mu;
  std::condition_variable Cv;
  bool IsOpen = false;
  int Waiting = 0;

  void Pass() {
    std::unique_lock lock(Mu);
    ++Waiting;
    Cv.notify_all();
    Cv.wait_for(lock, 10s, [&] { return IsOpen; });
    --Waiting;
  }
  bool AwaitWaiting(int n) {
    std::unique_lock lock(Mu);
    return Cv.wait_for(lock, 5s, [&] { return Waiting >= n; });
  }
  void Open() {
    std::lock_guard lock(Mu);
    IsOpen = true;
    Cv.notify_all();
  }
};

// ---------------------------------------------------------------------------------------------
// Bounds: what the client beyond a cap sees

TEST(HTTPBoundsTest, WhatTheClientBeyondACapSees) {
  enum class Activity { kIdle, kMidRequest, kInHandler };
  enum class Outcome {
    kServedOldestIdleClosed,  // served at once; the connection idle the longest was closed
    kWaitsUntilOneIsIdle,     // no answer while every connection is busy; served after
    kBusy,                    // 503 {"error":"server busy"}, the connection kept
    kBusyClosed,              // the same, then closed (its body was never read)
    kServedOnTheLoop,         // a handler that never blocks needs no pool thread
  };
  struct Case {
    const char* Name;
    std::size_t MaxConnections;
    std::size_t MaxHandlers;
    int Others;  // clients before the one that matters
    Activity Doing;
    std::string Request;
    Outcome Sees;
  } cases[] = {
      {"connections at the cap, the others idle", 3, 256, 3, Activity::kIdle, get("/fast"),
       Outcome::kServedOldestIdleClosed},
      {"connections at the cap, none idle", 3, 256, 3, Activity::kMidRequest, get("/fast"),
       Outcome::kWaitsUntilOneIsIdle},
      {"handlers at the cap", 16, 2, 2, Activity::kInHandler, get("/block"), Outcome::kBusy},
      {"handlers at the cap, a request with a body", 16, 2, 2, Activity::kInHandler,
       "POST /block HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc", Outcome::kBusyClosed},
      {"handlers at the cap, a handler that never blocks", 16, 2, 2, Activity::kInHandler,
       get("/fast"), Outcome::kServedOnTheLoop},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    auto gate = std::make_shared<Gate>();
    ServerOptions opt;
    opt.MaxConnections = tc.MaxConnections;
    opt.MaxHandlers = tc.MaxHandlers;
    opt.NeverBlocks = [](const Request& r) { return r.Path() == "/fast"; };
    ServerThread srv(
        [gate](ResponseWriter& w, Request& r) {
          if (r.Path() == "/block") gate->Pass();
          w.Write(r.Path());
        },
        opt);

    std::vector<std::unique_ptr<WireClient>> others;
    for (int i = 0; i < tc.Others; ++i) {
      others.push_back(std::make_unique<WireClient>(srv.Addr()));
      WireClient& o = *others.back();
      switch (tc.Doing) {
        case Activity::kIdle:
          o.Send(get("/fast"));
          ASSERT_EQ(o.ReadReply().Status, 200);
          std::this_thread::sleep_for(20ms);  // one after the other, so the first is the oldest
          break;
        case Activity::kMidRequest:
          o.Send("GET /fast HTTP/1.1\r\nHost: t\r\n");
          break;
        case Activity::kInHandler:
          o.Send(get("/block"));
          break;
      }
    }
    if (tc.Doing == Activity::kInHandler) {
      ASSERT_TRUE(gate->AwaitWaiting(tc.Others));
    }
    std::this_thread::sleep_for(50ms);

    WireClient next(srv.Addr());  // connects even at the cap: the kernel's backlog takes it
    ASSERT_TRUE(next.Send(tc.Request));
    switch (tc.Sees) {
      case Outcome::kServedOldestIdleClosed: {
        WireClient::Reply r = next.ReadReply();
        EXPECT_EQ(r.Status, 200);
        EXPECT_EQ(r.Body, "/fast");
        EXPECT_TRUE(others[0]->WaitClosed(2s));
        for (std::size_t i = 1; i < others.size(); ++i) {
          others[i]->Send(get("/fast"));
          EXPECT_EQ(others[i]->ReadReply().Status, 200) << "client " << i;
        }
        break;
      }
      case Outcome::kWaitsUntilOneIsIdle: {
        EXPECT_EQ(next.ReadReply(300ms).Status, 0);  // waits in the backlog
        others[1]->Send("\r\n");                     // one request completes: that one goes idle
        EXPECT_EQ(others[1]->ReadReply().Status, 200);
        EXPECT_TRUE(others[1]->WaitClosed(2s));  // and makes room, being the only idle one
        WireClient::Reply r = next.ReadReply();
        EXPECT_EQ(r.Status, 200);
        EXPECT_EQ(r.Body, "/fast");
        break;
      }
      case Outcome::kBusy:
      case Outcome::kBusyClosed: {
        WireClient::Reply r = next.ReadReply();
        EXPECT_EQ(r.Status, 503);
        EXPECT_EQ(r.Body, "{\"error\":\"server busy\"}\n");
        EXPECT_TRUE(r.Has("Content-Type: text/plain; charset=utf-8\r\n"));
        EXPECT_TRUE(r.Has("X-Content-Type-Options: nosniff\r\n"));
        if (tc.Sees == Outcome::kBusyClosed) {
          EXPECT_TRUE(r.Has("Connection: close\r\n"));
          EXPECT_TRUE(next.WaitClosed(2s));
        } else {
          EXPECT_FALSE(r.Has("Connection:"));
          gate->Open();
          for (auto& o : others) EXPECT_EQ(o->ReadReply().Body, "/block");
          std::this_thread::sleep_for(50ms);  // their threads are back in the pool
          next.Send(get("/block"));           // room again, on the same connection
          EXPECT_EQ(next.ReadReply().Body, "/block");
          others.clear();
        }
        break;
      }
      case Outcome::kServedOnTheLoop: {
        WireClient::Reply r = next.ReadReply();
        EXPECT_EQ(r.Status, 200);
        EXPECT_EQ(r.Body, "/fast");
        break;
      }
    }
    gate->Open();
    if (tc.Doing == Activity::kInHandler) {
      for (auto& o : others) EXPECT_EQ(o->ReadReply().Body, "/block");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Hang-ups

TEST(HTTPLoopTest, HangupOfAStreamingClientSeenWithin50ms) {
  struct Probe {
    std::mutex Mu;
    std::condition_variable Cv;
    bool Streaming = false;
    std::optional<SteadyClock::time_point> Ended;
  };
  // The best of a few tries: one try can lose its core to a busy machine for longer than that.
  std::chrono::microseconds best = 1h;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto probe = std::make_shared<Probe>();
    ServerThread srv(
        [probe](ResponseWriter& w, Request& r) {
          const Ctx& ctx = r.Context();
          const auto on_done = ctx->OnDone([probe] {
            std::lock_guard lock(probe->Mu);
            probe->Ended = SteadyClock::now();
            probe->Cv.notify_all();
          });
          // An event stream: a line, then a wait on the context, as the WAN test does.
          for (int i = 0; i < 100 && !ctx->Done(); ++i) {
            w.Write("data: tick\n\n");
            w.Flush();
            {
              std::lock_guard lock(probe->Mu);
              probe->Streaming = true;
              probe->Cv.notify_all();
            }
            ctx->WaitFor(200ms);
          }
          // The wait can end, and the registration go, before the cancelling thread gets to
          // the callback (which then never runs): the handler's own wake-up counts too.
          if (ctx->Done()) {
            std::lock_guard lock(probe->Mu);
            if (!probe->Ended) probe->Ended = SteadyClock::now();
            probe->Cv.notify_all();
          }
        },
        {});
    WireClient c(srv.Addr());
    c.Send(get("/events"));
    {
      std::unique_lock lock(probe->Mu);
      ASSERT_TRUE(probe->Cv.wait_for(lock, 5s, [&] { return probe->Streaming; }));
    }
    std::this_thread::sleep_for(20ms);  // the handler is inside its wait now
    const auto closed = SteadyClock::now();
    c.Close();
    std::unique_lock lock(probe->Mu);
    ASSERT_TRUE(probe->Cv.wait_for(lock, 5s, [&] { return probe->Ended.has_value(); }));
    best = std::min(best,
                    std::chrono::duration_cast<std::chrono::microseconds>(*probe->Ended - closed));
  }
  EXPECT_LE(best, 50ms);
}

// ---------------------------------------------------------------------------------------------
// File-backed writes

// A memfd holding `prefix` then `data`.
int memfdWith(const std::string& prefix, const std::string& data) {
  int fd = memfd_create("http-test", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  std::string all = prefix + data;
  EXPECT_EQ(pwrite(fd, all.data(), all.size(), 0), static_cast<ssize_t>(all.size()));
  return fd;
}

TEST(HTTPLoopTest, FileBackedWritesSendTheSameBytesEveryWay) {
  std::string data(600 * 1024, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7) % 26);
  const std::string prefix(4096 + 17, 'x');  // the bytes start at an odd offset
  const std::string_view all(data);
  // Two pieces from the file with held bytes around them, a piece too small for the file,
  // one that crosses pages, and a last piece left for the end of the reply.
  auto stream = [all, off = prefix.size()](ResponseWriter& w, int fd) {
    w.Write("before ");
    EXPECT_TRUE(w.WriteFromFile(all.substr(0, 100000), fd, off));
    w.Write(" between ");
    EXPECT_TRUE(w.WriteFromFile(all.substr(100000, 300000), fd, off + 100000));
    EXPECT_TRUE(w.Flush());
    EXPECT_TRUE(w.WriteFromFile(all.substr(400000, 100), fd, off + 400000));
    EXPECT_TRUE(w.WriteFromFile(all.substr(400100, 200000), fd, off + 400100));
  };
  const std::string want =
      "before " + data.substr(0, 100000) + " between " + data.substr(100000, 500100);

  struct Way {
    const char* Name;
    bool Sendfile;
    bool Pipe;  // a descriptor sendfile refuses
  } ways[] = {{"sendfile", true, false},
              {"copy, as configured", false, false},
              {"copy, the kernel refuses", true, true}};
  struct Framing {
    const char* Name;
    std::string Request;
    bool Declared;  // the handler announces the length
  } framings[] = {
      {"chunked", get("/", "Connection: close\r\n"), false},
      {"declared length", get("/", "Connection: close\r\n"), true},
      {"HTTP/1.0, until the close", "GET / HTTP/1.0\r\n\r\n", false},
  };
  for (const auto& f : framings) {
    SCOPED_TRACE(f.Name);
    std::vector<std::string> bodies;
    for (const auto& way : ways) {
      SCOPED_TRACE(way.Name);
      int fd = memfdWith(prefix, data);
      int pipe_fds[2] = {-1, -1};
      if (way.Pipe) {
        ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
      }
      const int source = way.Pipe ? pipe_fds[0] : fd;
      ServerOptions opt;
      opt.Sendfile = way.Sendfile;
      ServerThread srv(
          [&, source](ResponseWriter& w, Request&) {
            if (f.Declared) w.Header().Set("Content-Length", std::to_string(want.size()));
            stream(w, source);
          },
          opt);
      WireClient c(srv.Addr());
      c.Send(f.Request);
      std::string got = c.ReadToClose();
      auto head_end = got.find("\r\n\r\n");
      ASSERT_NE(head_end, std::string::npos);
      std::string body = got.substr(head_end + 4);
      // The body as sent, framing included.
      bodies.push_back(body);
      if (f.Request.find("HTTP/1.0") == std::string::npos && !f.Declared) {
        // Decoded, the chunks give the bytes written.
        std::string decoded;
        std::size_t p = 0;
        for (;;) {
          std::size_t eol = body.find("\r\n", p);
          ASSERT_NE(eol, std::string::npos);
          std::size_t size = std::stoul(body.substr(p, eol - p), nullptr, 16);
          if (size == 0) break;
          decoded += body.substr(eol + 2, size);
          ASSERT_EQ(body.substr(eol + 2 + size, 2), "\r\n");
          p = eol + 4 + size;
        }
        EXPECT_TRUE(decoded == want);
      } else {
        EXPECT_TRUE(body == want);
      }
      close(fd);
      if (way.Pipe) {
        close(pipe_fds[0]);
        close(pipe_fds[1]);
      }
    }
    ASSERT_EQ(bodies.size(), std::size(ways));
    EXPECT_TRUE(bodies[0] == bodies[1]) << "sendfile and the configured copy differ";
    EXPECT_TRUE(bodies[0] == bodies[2]) << "sendfile and the refused copy differ";
  }
}

TEST(HTTPLoopTest, FileBackedWritesToHeadAndToAGoneClient) {
  std::string data(256 * 1024, 'z');
  int fd = memfdWith("", data);
  auto result = std::make_shared<std::promise<std::pair<bool, bool>>>();
  ServerThread srv(
      [&, fd, result](ResponseWriter& w, Request& r) {
        if (r.Method() == "HEAD") {
          // As with Write: a HEAD reply holds what a buffered reply would, no more.
          EXPECT_FALSE(w.WriteFromFile(data, fd, 0));
          return;
        }
        bool ok = true;
        for (int n = 0; n < 100000 && ok; ++n) ok = w.WriteFromFile(data, fd, 0) && w.Flush();
        result->set_value({ok, w.WriteFromFile(data, fd, 0)});
      },
      {});
  {
    WireClient c(srv.Addr());
    c.Send("HEAD / HTTP/1.1\r\nHost: t\r\n\r\n");
    WireClient::Reply r = c.ReadReply(5s, /*head=*/true);
    EXPECT_EQ(r.Status, 200);
  }
  WireClient c(srv.Addr());
  c.Send(get("/"));
  c.ReadReply(200ms);  // some of the stream
  linger lg{1, 0};     // a reset rather than a polite close
  setsockopt(c.Fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  c.Close();
  auto fut = result->get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto [ok, later] = fut.get();
  EXPECT_FALSE(ok);
  EXPECT_FALSE(later);  // stays failed
  close(fd);
}

}  // namespace
}  // namespace tarnvale::platform::http
