/*
 * Runs real servers and checks what a client on a plain socket gets back, from request parsing and
 * reply framing to time-outs, body limits, routing, logging and listening. Typically a test gives
 * ServerThread a handler, sends raw text through WireClient and reads the reply, while promises,
 * atomics or a locked struct carry what the handler saw back to the test thread. Such state is
 * often held by shared_ptr, because a handler can still be running when the test body ends. Lower
 * time bounds sit a little under the configured time-out, since client and server do not start
 * their clocks at the same moment. CleanPath and Headers are tested directly, without a server.
 */
#include "platform/http/http.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/static_files.hpp"
#include "platform/testing/http_wire.hpp"

namespace tarnvale::platform::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using SteadyClock = std::chrono::steady_clock;

using testing::Response;
using testing::ServerThread;
using testing::WireClient;

// Builds a GET as raw text. The last CRLF is the empty line that ends the head, so `extra` has to
// be whole header lines, each with its own CRLF. Without one, the server would read the next
// request on the connection as more of this head.
std::string get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

// ---------------------------------------------------------------------------------------------
// Pure helpers

TEST(CleanPathTest, ShortestRootedFormWithTrailingSlashKept) {
  struct Case {
    const char* In;
    const char* Want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"/a/b", "/a/b"},
      {"/a//b", "/a/b"},
      {"//", "/"},
      {"/a/./b", "/a/b"},
      {"/./", "/"},
      {"/.", "/"},
      {"/a/../b", "/b"},
      {"/../a", "/a"},
      {"/a/..", "/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/b/", "/a/b/"},
      {"/abc/def/../../..", "/"},
      {"/abc/def/../../../ghi/jkl/../../../mno", "/mno"},
      {"/...", "/..."},
      {"/a/..b/.c", "/a/..b/.c"},
      {"/api/status/", "/api/status/"},
      {"/api//status", "/api/status"},
  };
  // A ".." removes the element before it and has no effect at the root:
  // "/abc/def/../../../ghi/jkl/../../../mno" climbs past the root twice and ends as "/mno".
  // Elements such as "..." and "..b" are ordinary names. A trailing slash stays only if the input
  // ends in one, so "/a/b/../" gives "/a/" but "/a/b/.." gives "/a".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(CleanPath(c.In), c.Want);
  }
}

TEST(HeadersTest, NamesMatchWithoutCaseAndKeepOrder) {
  // Get returns an empty string for a missing name, so Has is what tells missing from empty. The
  // count shows which calls append: one Set and three Adds give 4 fields, as Add never merges
  // "X-Multi" with "x-multi". The later Set folds those two into one, giving 3, and Del leaves 2.
  Headers h;
  EXPECT_EQ(h.Get("X"), "");
  EXPECT_FALSE(h.Has("X"));
  h.Set("content-type", "text/plain");
  h.Add("X-Multi", "1");
  h.Add("x-multi", "2");
  h.Add("Via", "a");
  EXPECT_EQ(h.Get("Content-Type"), "text/plain");
  EXPECT_EQ(h.Get("X-MULTI"), "1");
  EXPECT_TRUE(h.Has("VIA"));
  ASSERT_EQ(h.Fields().size(), 4u);
  EXPECT_EQ(h.Fields()[0].first, "Content-Type");  // conventional spelling on the wire

  h.Set("X-MULTI", "3");  // replaces both, at the first one's place
  ASSERT_EQ(h.Fields().size(), 3u);
  EXPECT_EQ(h.Fields()[1].second, "3");
  EXPECT_EQ(h.Fields()[2].first, "Via");

  h.Del("x-multi");
  EXPECT_FALSE(h.Has("X-Multi"));
  EXPECT_EQ(h.Fields().size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// The request as handlers see it

TEST(HTTPServerTest, RequestFieldsDecodePathAndQuery) {
  struct Seen {
    std::mutex Mu;  // the reply reaching the client is no ordering the race checker sees
    std::string Method, Path, Target, Remote, Local, Header;
    std::optional<std::string> A, B, C, D, Plus;
  };
  // The handler runs on a server thread and holds its own reference, so the struct lives as long
  // as the handler may use it. The test takes the same lock before it reads the fields.
  auto seen = std::make_shared<Seen>();
  ServerThread srv([seen](ResponseWriter& w, Request& r) {
    std::lock_guard lock(seen->Mu);
    seen->Method = r.Method();
    seen->Path = r.Path();
    seen->Target = r.Target();
    seen->Remote = r.RemoteAddr();
    seen->Local = r.LocalAddr();
    seen->Header = r.Header().Get("x-custom");
    seen->A = r.Query("a");
    seen->B = r.Query("b");
    seen->C = r.Query("c");
    seen->D = r.Query("d");
    seen->Plus = r.Query("p q");
    w.Write("ok");
  });
  WireClient c(srv.Addr());
  // Path and query decode by different rules. In the path "%20" becomes a space and "%C3%A9" the
  // two bytes of one UTF-8 letter. In the query "+" is also a space, in names as well as values:
  // "p+q=%2B" is found under "p q" with the value "+". Target() must still give this text back
  // undecoded.
  const std::string target = "/x%20y/%C3%A9?a=1+2%26&a=second&b=%zz&b=ok&c&p+q=%2B";
  c.Send("PATCH " + target + " HTTP/1.1\r\nHost: t\r\nX-CUSTOM: v\r\n\r\n");
  Response r = c.Read();
  EXPECT_EQ(r.Status, 200);
  std::lock_guard lock(seen->Mu);
  EXPECT_EQ(seen->Method, "PATCH");
  EXPECT_EQ(seen->Path, "/x y/\xC3\xA9");
  EXPECT_EQ(seen->Target, target);
  EXPECT_EQ(seen->Header, "v");
  EXPECT_EQ(seen->A, "1 2&");  // first value, "+" is a space
  EXPECT_EQ(seen->B, "ok");    // a pair with a bad escape is skipped, not the whole query
  EXPECT_EQ(seen->C, "");      // present without a value
  EXPECT_EQ(seen->D, std::nullopt);
  EXPECT_EQ(seen->Plus, "+");
  EXPECT_EQ(seen->Remote, c.LocalAddr());
  EXPECT_EQ(seen->Local, srv.Addr());
}

// Port 0 lets the kernel pick a free port, which Addr() then reports. An empty Addr() is taken to
// mean that the machine has no IPv6 loopback, and the test is skipped rather than failed. The
// reply is compared with the client's own view of both ends, so brackets and ports must agree on
// the two sides.
TEST(HTTPServerTest, IPv6AddressesInBrackets) {
  ServerThread srv(
      [](ResponseWriter& w, Request& r) { w.Write(r.RemoteAddr() + " " + r.LocalAddr()); }, {},
      "[::1]:0");
  if (srv.Addr().empty()) GTEST_SKIP() << "no IPv6 loopback";
  EXPECT_THAT(srv.Addr(), MatchesRegex(R"(\[::1\]:[0-9]+)"));
  WireClient c(srv.Addr());
  c.Send(get("/"));
  EXPECT_EQ(c.Read().Body, c.LocalAddr() + " " + srv.Addr());
}

// ---------------------------------------------------------------------------------------------
// Connection handling

TEST(HTTPServerTest, KeepAliveAndPipelinedRequestsAnsweredInOrder) {
  ServerThread srv([](ResponseWriter& w, Request& r) { w.Write(r.Path()); });
  WireClient c(srv.Addr());
  // All four requests leave in one send, so the server has the later ones in hand while it answers
  // the first. The handler never reads the POST body; the server has to step over "xyz" itself, or
  // those three bytes would be taken for the start of the next request line.
  c.Send(get("/a") + get("/b") + "POST /c HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nxyz" +
         get("/d"));
  for (const char* want : {"/a", "/b", "/c", "/d"}) {
    SCOPED_TRACE(want);
    Response r = c.Read();
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, want);
    EXPECT_FALSE(r.Has("connection"));
  }
  // Still open for a later request.
  std::this_thread::sleep_for(50ms);
  c.Send(get("/e"));
  EXPECT_EQ(c.Read().Body, "/e");
}

TEST(HTTPServerTest, BodyFramingFollowsWhatTheHandlerDid) {
  // Each path drives the writer in a different way, and the table below says which framing must
  // result. A reply that is still held back when the handler returns gets a Content-Length; one
  // that outgrew the buffer or was flushed earlier goes out in chunks, unless the handler declared
  // a length. "/empty" matches no branch, so it is a handler that does nothing and still yields a
  // 200 of length 0.
  ServerThread srv([](ResponseWriter& w, Request& r) {
    const std::string& p = r.Path();
    if (p == "/small") {
      w.Write("hello");
    } else if (p == "/big") {
      w.Write(std::string(10000, 'b'));
    } else if (p == "/many") {
      for (int i = 0; i < 100; ++i) w.Write(std::string(100, 'm'));
    } else if (p == "/declared") {
      // The declared length has to equal what is written, here 10 writes of 1000 bytes. It is what
      // keeps this reply unchunked, although "/big" and "/many" send the same 10000 bytes in
      // chunks.
      w.Header().Set("Content-Length", "10000");
      for (int i = 0; i < 10; ++i) w.Write(std::string(1000, 'd'));
    } else if (p == "/nocontent") {
      // A 204 has no body, so Write refuses the byte and returns false. Had it been sent, the
      // client would read it as the start of the next reply on this shared connection.
      w.WriteHeader(204);
      EXPECT_FALSE(w.Write("x"));
    } else if (p == "/flushed") {
      w.Write("abc");
      w.Flush();
    } else if (p == "/status") {
      w.Header().Set("X-Late", "no");
      w.WriteHeader(409);
      w.Header().Set("X-Later", "no");  // too late: the header is fixed at WriteHeader
      w.Write("teapot");
    }
  });
  struct Case {
    const char* Path;
    int Status;
    bool Chunked;
    std::string Body;
  } cases[] = {
      {"/small", 200, false, "hello"},
      {"/empty", 200, false, ""},
      {"/big", 200, true, std::string(10000, 'b')},
      {"/many", 200, true, std::string(10000, 'm')},
      {"/declared", 200, false, std::string(10000, 'd')},
      {"/nocontent", 204, false, ""},
      {"/flushed", 200, true, "abc"},
      {"/status", 409, false, "teapot"},
  };
  WireClient c(srv.Addr());  // one connection: a framing error would derail the next case
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Path);
    c.Send(get(tc.Path));
    Response r = c.Read();
    EXPECT_EQ(r.Status, tc.Status);
    EXPECT_EQ(r.Chunked, tc.Chunked);
    EXPECT_EQ(r.Body, tc.Body);
    EXPECT_FALSE(r.Get("date").empty());
    // A 204 carries no length at all, not even 0, which sets it apart from the "/empty" case with
    // its "Content-Length: 0".
    if (tc.Status == 204) {
      EXPECT_FALSE(r.Has("content-length"));
    } else if (!tc.Chunked) {
      EXPECT_EQ(r.Get("content-length"), std::to_string(tc.Body.size()));
    } else {
      EXPECT_FALSE(r.Has("content-length"));
    }
  }
  c.Send(get("/status"));
  Response r = c.Read();
  EXPECT_EQ(r.Reason, "Conflict");
  EXPECT_FALSE(r.Has("x-later"));
}

// The status line and fields exactly as sent: repeated names kept together where the name first
// appears, values cut at no line break and trimmed, names that are no tokens left out. The Date
// value varies and is compared as "D".
TEST(HTTPServerTest, ResponseHeadsByteForByte) {
  // The cases show where the server puts its own fields: after the handler's, Content-Length first
  // and then Date. A Date set by the handler is kept in the handler's place and no second one is
  // added, as "/unknown" shows.
  ServerThread srv([](ResponseWriter& w, Request& r) {
    const std::string& p = r.Path();
    Headers& h = w.Header();
    if (p == "/repeated") {
      h.Add("x-b", "1");
      // The second cookie is added after X-A but must be sent right behind the first one. On the
      // wire the order is X-B, Set-Cookie, Set-Cookie, X-A, and the names given in lower case come
      // out in their conventional spelling.
      h.Add("Set-Cookie", "a=1");
      h.Add("X-A", "2");
      h.Add("set-cookie", "c=3");
      w.Write("x");
    } else if (p == "/values") {
      h.Set("X-Split", " a\r\nb \t");
      // CR and LF each turn into one space and the ends are trimmed, so this value is sent as "a
      // b" with two spaces. A line break passed through unchanged would end the field early and
      // make "b" a header line of its own.
      h.Set("X-Empty", "  ");
      h.Set("Bad Name", "dropped");
      h.Set("Connection", "close");
      w.WriteHeader(404);
    } else if (p == "/unknown") {
      h.Set("Date", "mine");
      w.WriteHeader(299);
      w.Write("ok");
    } else if (p == "/huge") {
      h.Set("X-Huge", std::string(70000, 'h'));  // beyond what a field may hold here
      w.Write("lost");
    }
  });
  struct Case {
    const char* Path;
    std::string Head;
  } cases[] = {
      {"/repeated",
       "HTTP/1.1 200 OK\r\nX-B: 1\r\nSet-Cookie: a=1\r\nSet-Cookie: c=3\r\nX-A: 2\r\n"
       "Content-Length: 1\r\nDate: D\r\n\r\n"},
      {"/unknown", "HTTP/1.1 299 status code 299\r\nDate: mine\r\nContent-Length: 2\r\n\r\n"},
      {"/values",
       "HTTP/1.1 404 Not Found\r\nX-Split: a  b\r\nX-Empty: \r\nConnection: close\r\n"
       "Content-Length: 0\r\nDate: D\r\n\r\n"},
      {"/huge", ""},  // the reply fails: the connection closes with nothing sent
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Path);
    WireClient c(srv.Addr());
    c.Send(get(tc.Path));
    std::string head;
    // An empty expected head marks the case whose reply cannot be built. The client must then see
    // a close with no bytes before it, not a partial head or an error page.
    if (tc.Head.empty()) {
      EXPECT_TRUE(c.WaitClosed(5s));
      EXPECT_EQ(c.Pending(), "");
      continue;
    }
    ASSERT_TRUE(c.WaitFor("\r\n\r\n", 5s));
    head = c.Pending().substr(0, c.Pending().find("\r\n\r\n") + 4);
    // "Date: Wed, 16 Dec 2026 06:15:00 GMT"
    if (auto at = head.find("\r\nDate: "); at != std::string::npos) {
      // The match starts at the CRLF before the name, and "\r\nDate: " is 8 characters long, so
      // the value begins at `at + 8`. The search for its end starts at `at + 2` to step over that
      // same CRLF. Only a value of 29 characters ending in GMT is replaced; the handler's "mine"
      // has 4 and stays for the comparison.
      const auto value = head.substr(at + 8, head.find("\r\n", at + 2) - at - 8);
      if (value.size() == 29 && value.ends_with(" GMT")) head.replace(at + 8, 29, "D");
    }
    EXPECT_EQ(head, tc.Head);
  }
}

TEST(HTTPServerTest, EachFlushReachesTheClientAsOneChunk) {
  // The promise makes the handler wait in the middle of its reply. If Flush held data back, the
  // client would never see the first event, the release would come late, and both waits of 5 s
  // would report it.
  auto first_seen = std::make_shared<std::promise<void>>();
  auto fut = first_seen->get_future().share();
  ServerThread srv([fut](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    // Two writes before one flush share a chunk: "event: a" with its newline is 9 bytes, and
    // "data: 1" with its two newlines is 9 more. Together that is 18, which is the hexadecimal
    // chunk size 12 the client looks for.
    w.Write("event: a\n");
    w.Write("data: 1\n\n");
    EXPECT_TRUE(w.Flush());
    // Holds the rest until the client confirms the first chunk arrived.
    EXPECT_EQ(fut.wait_for(5s), std::future_status::ready);
    w.Write("event: b\ndata: 2\n\n");
    EXPECT_TRUE(w.Flush());
  });
  WireClient c(srv.Addr());
  c.Send(get("/"));
  // The first event arrives while the handler still waits, as a chunk of its own.
  EXPECT_TRUE(c.WaitFor("\r\n\r\n12\r\nevent: a\ndata: 1\n\n\r\n", 5s));
  first_seen->set_value();
  Response r = c.Read();
  EXPECT_TRUE(r.Chunked);
  EXPECT_THAT(r.Chunks, ::testing::ElementsAre("event: a\ndata: 1\n\n", "event: b\ndata: 2\n\n"));
}

TEST(HTTPServerTest, HeadGetsLengthWithoutBody) {
  // The handler writes the same body for GET and HEAD and need not know the difference. Without a
  // declared length the server counts the 11 bytes of "hello world" itself; with one it passes the
  // handler's value on. The GET that follows on the same connection would be misread if any of
  // those bytes had been sent.
  ServerThread srv([](ResponseWriter& w, Request& r) {
    if (r.Path() == "/declared") w.Header().Set("Content-Length", "11");
    w.Write("hello world");
  });
  WireClient c(srv.Addr());
  for (const char* path : {"/", "/declared"}) {
    SCOPED_TRACE(path);
    c.Send(std::string("HEAD ") + path + " HTTP/1.1\r\nHost: t\r\n\r\n");
    Response h = c.Read(/*head=*/true);
    EXPECT_EQ(h.Status, 200);
    EXPECT_EQ(h.Get("content-length"), "11");
    // The next response starts right after the header: no body bytes were sent.
    c.Send(get(path));
    Response g = c.Read();
    EXPECT_EQ(g.Body, "hello world");
  }
}

TEST(HTTPServerTest, ExpectContinueAnsweredOnFirstBodyRead) {
  ServerThread srv([](ResponseWriter& w, Request& r) {
    if (r.Path() == "/ignore") {
      w.Write("not reading");
      return;
    }
    // This read is what makes the server send "100 Continue"; the client in the first block holds
    // its body back until then. A handler that returns without reading never causes it, so the
    // second client gets the final status at once.
    auto body = r.ReadAll(1 << 20);
    w.Write(body ? "got " + *body : "error " + body.error().Message);
  });
  {
    SCOPED_TRACE("handler reads");
    WireClient c(srv.Addr());
    c.Send("PUT /read HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    Response cont = c.Read();
    EXPECT_EQ(cont.Status, 100);
    c.Send("hello");
    Response r = c.Read();
    EXPECT_EQ(r.Body, "got hello");
    c.Send(get("/read"));  // still usable
    EXPECT_EQ(c.Read().Body, "got ");
  }
  {
    SCOPED_TRACE("handler ignores the body");
    WireClient c(srv.Addr());
    // The client announces 5 bytes but never sends them. After a final answer without a 100, the
    // server cannot tell whether the next bytes would be that body or a new request, so the
    // connection cannot be reused and the reply says "close".
    c.Send("PUT /ignore HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    Response r = c.Read();
    EXPECT_EQ(r.Status, 200);  // no 100 Continue before it
    EXPECT_EQ(r.Body, "not reading");
    EXPECT_EQ(r.Get("connection"), "close");
    EXPECT_TRUE(c.WaitClosed(2s));
  }
}

TEST(HTTPServerTest, BadRequestsAnsweredAndClosed) {
  ServerOptions opt;
  opt.HeaderLimit = 1024;
  // Counts handler runs over all cases. It has to stay 0, because the server answers these
  // requests from the parser, before a handler is chosen.
  auto called = std::make_shared<std::atomic<int>>(0);
  ServerThread srv(
      [called](ResponseWriter& w, Request&) {
        ++*called;
        w.Write("x");
      },
      opt);
  struct Case {
    const char* Name;
    std::string Request;
    int Status;
  } cases[] = {
      {"header over the limit",
       "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n", 431},
      {"field without colon", "GET / HTTP/1.1\r\nHost t\r\n\r\n", 400},
      {"no version", "GET /\r\n\r\n", 400},
      {"bad escape in path", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"bad content length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n", 400},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    WireClient c(srv.Addr());
    c.Send(tc.Request);
    Response r = c.Read();
    EXPECT_EQ(r.Status, tc.Status);
    EXPECT_EQ(r.Get("connection"), "close");
    EXPECT_EQ(r.Get("content-type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(c.WaitClosed(2s));
  }
  EXPECT_EQ(*called, 0);
}

TEST(HTTPServerTest, ReadDeadlineCutsTricklingClients) {
  ServerOptions opt;
  opt.ReadTimeout = 400ms;
  // A promise can be fulfilled once only, and that holds here because a single request reaches the
  // handler, the one in the "body" block. The "headers" client never completes its head and the
  // silent client sends nothing. Another block whose request gets as far as the handler would need
  // a promise of its own.
  auto body_error = std::make_shared<std::promise<std::string>>();
  ServerThread srv(
      [body_error](ResponseWriter& w, Request& r) {
        auto b = r.ReadAll(1 << 20);
        body_error->set_value(b ? "no error" : b.error().Message);
        w.Write("x");
      },
      opt);
  // Sends one byte about every 50 ms, the poll serving as the pause, and stops early once there is
  // something to read, a close included. The slow head is 228 bytes and would take over 11 s, so a
  // deadline of 400 ms counted from the start falls after about 8 bytes. One that restarted with
  // each byte would never fall, and the 5 s stop would then exceed the 3 s bound.
  auto trickle = [](WireClient& c, const std::string& text) {
    const auto start = SteadyClock::now();
    for (char ch : text) {
      if (!c.Send(std::string(1, ch))) break;
      pollfd p{c.Fd(), POLLIN, 0};
      if (poll(&p, 1, 50) > 0) break;  // the server answered or closed
      if (SteadyClock::now() - start > 5s) break;
    }
    EXPECT_TRUE(c.WaitClosed(3s));
    return SteadyClock::now() - start;
  };
  {
    SCOPED_TRACE("headers");
    WireClient c(srv.Addr());
    auto took = trickle(c, "GET / HTTP/1.1\r\nX-Slow: " + std::string(200, 'a') + "\r\n\r\n");
    // Cut at the deadline counted from the start of the request, not from the last byte.
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(c.Pending(), "");  // closed without a reply
  }
  {
    SCOPED_TRACE("body");
    WireClient c(srv.Addr());
    c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n");
    trickle(c, std::string(1000, 'z'));
    auto fut = body_error->get_future();
    ASSERT_EQ(fut.wait_for(3s), std::future_status::ready);
    EXPECT_THAT(fut.get(), HasSubstr("timeout"));
  }
  {
    SCOPED_TRACE("silent connection");
    WireClient c(srv.Addr());
    const auto start = SteadyClock::now();
    EXPECT_TRUE(c.WaitClosed(3s));
    // A client that sends nothing at all is under the read time-out too, although no request has
    // begun. The bound of 350 ms also shows that the connection is not dropped at once.
    EXPECT_GE(SteadyClock::now() - start, 350ms);
  }
}

TEST(HTTPServerTest, IdleKeptAliveConnectionIsClosed) {
  ServerOptions opt;
  opt.IdleTimeout = 200ms;
  ServerThread srv([](ResponseWriter& w, Request&) { w.Write("x"); }, opt);
  WireClient c(srv.Addr());
  c.Send(get("/"));
  EXPECT_EQ(c.Read().Body, "x");
  // The client's clock starts after it has read the reply, a little later than the server's idle
  // time can begin. The bound is therefore 150 ms for a time-out of 200 ms.
  const auto start = SteadyClock::now();
  EXPECT_TRUE(c.WaitClosed(3s));
  EXPECT_GE(SteadyClock::now() - start, 150ms);
}

// Each connection gets its own idle time from its last reply, however the others come and go.
TEST(HTTPServerTest, IdleConnectionsCloseInTurnWhileBusyOnesStay) {
  ServerOptions opt;
  opt.IdleTimeout = 400ms;
  opt.LoopThreads = 1;  // all three on one loop's idle list
  ServerThread srv([](ResponseWriter& w, Request&) { w.Write("x"); }, opt);
  // When the server closes `c` (its own thread reads it from now on).
  auto closed_at = [](WireClient& c) {
    // Returns the time of the close, or time_point::max() if none came within 5 s, which the test
    // checks before it does arithmetic with it. The task holds a reference to the client. The
    // futures are declared after the clients and so are destroyed first, and destroying one waits
    // for its task, so the reference stays valid even if an assertion leaves the test early.
    return std::async(std::launch::async, [&c] {
      return c.WaitClosed(5s) ? SteadyClock::now() : SteadyClock::time_point::max();
    });
  };
  WireClient first(srv.Addr()), busy(srv.Addr()), second(srv.Addr());
  first.Send(get("/"));
  EXPECT_EQ(first.Read().Body, "x");
  const auto first_done = SteadyClock::now();
  auto first_closed = closed_at(first);
  busy.Send(get("/"));
  EXPECT_EQ(busy.Read().Body, "x");
  std::this_thread::sleep_for(200ms);
  second.Send(get("/"));
  EXPECT_EQ(second.Read().Body, "x");
  const auto second_done = SteadyClock::now();
  auto second_closed = closed_at(second);
  // The busy one asks every 100 ms for longer than two idle times.
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(busy.Send(get("/")));
    ASSERT_EQ(busy.Read().Body, "x") << "request " << i;
  }
  // The first client went idle about 200 ms before the second, so the closes are expected near 400
  // ms and 600 ms, in that order. The busy client's requests fall in between and must neither
  // delay these closes nor bring its own forward.
  const auto t1 = first_closed.get(), t2 = second_closed.get();
  ASSERT_NE(t1, SteadyClock::time_point::max());
  ASSERT_NE(t2, SteadyClock::time_point::max());
  EXPECT_GE(t1 - first_done, 350ms);
  EXPECT_GE(t2 - second_done, 350ms);
  EXPECT_LT(t1, t2);
  busy.Send(get("/"));
  EXPECT_EQ(busy.Read().Body, "x");
  const auto busy_done = SteadyClock::now();
  EXPECT_TRUE(busy.WaitClosed(3s));
  EXPECT_GE(SteadyClock::now() - busy_done, 350ms);
}

TEST(HTTPServerTest, WriteDeadlineEndsAResponseNobodyReads) {
  ServerOptions opt;
  opt.WriteTimeout = 300ms;
  auto result = std::make_shared<std::promise<std::chrono::milliseconds>>();
  ServerThread srv(
      [result](ResponseWriter& w, Request&) {
        const auto start = SteadyClock::now();
        const std::string block(256 * 1024, 'w');
        // The write is part of the loop condition, so the loop ends at the first write that fails.
        // Nobody reads the reply: the socket buffers fill up, a write blocks, and the write
        // time-out of 300 ms ends it. The handler's own clock then shows that it waited and did
        // not fail at once.
        for (int i = 0; i < 4096 && w.Write(block);) ++i;  // up to 1 GiB
        EXPECT_FALSE(w.Write("more"));                     // stays failed
        EXPECT_FALSE(w.Flush());
        result->set_value(
            std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start));
      },
      opt);
  WireClient c(srv.Addr());
  int small = 4096;
  // A small receive buffer makes the client's side fill up early, so the server's writes block
  // after little data and the time measured is mostly the time-out itself.
  setsockopt(c.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  c.Send(get("/"));
  auto fut = result->get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_GE(fut.get(), 250ms);
}

TEST(HTTPServerTest, UnreadBodiesAreDrainedOrTheConnectionCloses) {
  ServerThread srv([](ResponseWriter& w, Request&) { w.Write("ignored"); });
  {
    SCOPED_TRACE("small body: drained, connection reused");
    WireClient c(srv.Addr());
    c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'q'));
    Response r = c.Read();
    EXPECT_EQ(r.Body, "ignored");
    EXPECT_FALSE(r.Has("connection"));
    c.Send("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    EXPECT_EQ(c.Read().Body, "ignored");
    c.Send(get("/"));
    EXPECT_EQ(c.Read().Body, "ignored");
  }
  {
    SCOPED_TRACE("large body: closed after the reply");
    WireClient c(srv.Addr());
    c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000\r\n\r\n");
    // The sender needs its own thread. The server may stop reading this body, and a blocking send
    // of 1 MiB could then stall while the reply waits unread. Only about a tenth of the declared
    // 10000000 bytes is ever sent, so a server that tried to drain the whole body would wait for
    // bytes that never come.
    std::thread sender([&] { c.Send(std::string(1 << 20, 'q')); });
    Response r = c.Read();
    EXPECT_EQ(r.Body, "ignored");
    EXPECT_EQ(r.Get("connection"), "close");
    sender.join();
    EXPECT_TRUE(c.WaitClosed(3s));
  }
}

TEST(HTTPServerTest, HandlerConnectionCloseEndsTheConnection) {
  ServerThread srv([](ResponseWriter& w, Request&) {
    w.Header().Set("Connection", "close");
    w.Write("bye");
  });
  WireClient c(srv.Addr());
  c.Send(get("/"));
  Response r = c.Read();
  EXPECT_EQ(r.Body, "bye");
  EXPECT_EQ(r.Get("connection"), "close");
  EXPECT_TRUE(c.WaitClosed(2s));
}

TEST(HTTPServerTest, HTTP10GetsLengthAndClosesUnlessKeptAlive) {
  ServerThread srv([](ResponseWriter& w, Request& r) {
    w.Write("hi");
    // Flushing sends the head before the size of the body is known. HTTP/1.0 has no chunks to mark
    // the end instead, so for "/stream" the close is the end of the body. The plain path is held
    // back until the handler returns, gets a length, and can keep the connection when the client
    // asks for that.
    if (r.Path() == "/stream") w.Flush();
  });
  {
    WireClient c(srv.Addr());
    c.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    Response r = c.Read();
    EXPECT_EQ(r.Get("content-length"), "2");
    EXPECT_EQ(r.Get("connection"), "keep-alive");
    c.Send("GET /stream HTTP/1.0\r\n\r\n");  // no chunks in 1.0: the close ends the body
    r = c.Read();
    EXPECT_FALSE(r.Chunked);
    EXPECT_EQ(r.Body, "hi");
    EXPECT_TRUE(c.WaitClosed(2s));
  }
}

TEST(HTTPServerTest, RequestContextEndsOnHangupAndOnReturn) {
  // Lets the test thread follow one waiting request: Started once the handler has its context,
  // Ended with the length of its wait, and Ctx for a look at the context from outside. Promises
  // work once, so each case makes a new Probe. Ctx is written before Started is fulfilled and read
  // after it, which orders the two threads without a lock.
  struct Probe {
    std::promise<void> Started;
    std::promise<std::chrono::milliseconds> Ended;
    platform::Ctx Ctx;
  };
  struct Case {
    const char* Name;
    std::string Requests;
    int RepliesBefore;  // answered before the waiting request
  } cases[] = {
      {"request without body", get("/wait"), 0},
      {"after reading a body", "POST /wait HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nbody",
       0},
      {"after a request whose unread body was drained",
       "POST /skip HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nbody" + get("/wait"), 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    auto probe = std::make_shared<Probe>();
    ServerThread srv([probe](ResponseWriter& w, Request& r) {
      if (r.Path() == "/skip") {
        w.Write("skipped");
        return;
      }
      // The body is read to its end before the context is asked for, since the cases include a
      // request that has one. "/skip" has returned by now without reading, which leaves its 4
      // bytes for the server to drain before "/wait" begins on the same connection.
      if (!r.ReadAll(100).has_value()) return;
      probe->Ctx = r.Context();
      probe->Started.set_value();
      const auto start = SteadyClock::now();
      r.Context()->WaitFor(10s);
      probe->Ended.set_value(
          std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start));
      w.Write("late");
    });
    WireClient c(srv.Addr());
    c.Send(tc.Requests);
    for (int i = 0; i < tc.RepliesBefore; ++i) EXPECT_EQ(c.Read().Body, "skipped");
    auto started = probe->Started.get_future();
    ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
    // The context must still be live while the client is connected. Body bytes read or drained
    // earlier on this connection must not be taken for a hang-up.
    EXPECT_FALSE(probe->Ctx->Done());
    c.Close();
    auto ended = probe->Ended.get_future();
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
    EXPECT_LT(ended.get(), 2s);
    EXPECT_EQ(probe->Ctx->Reason(), Errc::kCancelled);
  }
  {
    // The watch starts when the handler first asks for its context; a client already gone by
    // then still ends it.
    SCOPED_TRACE("hang-up before the context is asked for");
    // Three promises fix the order: the handler is running, the client closes, and only then does
    // the handler ask for its context. The pause of 50 ms before `gone` gives the close time to
    // reach the server. WaitFor returns true when the context ended, so true means that the
    // earlier hang-up was noticed.
    auto running = std::make_shared<std::promise<void>>();
    auto gone = std::make_shared<std::promise<void>>();
    auto ended = std::make_shared<std::promise<bool>>();
    ServerThread srv([running, gone, ended](ResponseWriter& w, Request& r) {
      running->set_value();
      gone->get_future().wait();
      ended->set_value(r.Context()->WaitFor(2s));
      w.Write("late");
    });
    WireClient c(srv.Addr());
    c.Send(get("/wait"));
    ASSERT_EQ(running->get_future().wait_for(5s), std::future_status::ready);
    c.Close();
    std::this_thread::sleep_for(50ms);
    gone->set_value();
    auto fut = ended->get_future();
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(fut.get());
  }
  {
    SCOPED_TRACE("handler returns");
    // Keeps the context beyond the life of its request. It is not done inside the handler, yet
    // must end soon after the handler returns although the client is still connected, so work tied
    // to it does not outlast the request.
    auto kept = std::make_shared<std::promise<Ctx>>();
    ServerThread srv([kept](ResponseWriter& w, Request& r) {
      kept->set_value(r.Context());
      EXPECT_FALSE(r.Context()->Done());
      w.Write("x");
    });
    WireClient c(srv.Addr());
    c.Send(get("/"));
    EXPECT_EQ(c.Read().Body, "x");
    auto ctx = kept->get_future();
    ASSERT_EQ(ctx.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(ctx.get()->WaitFor(2s));
  }
}

TEST(HTTPServerTest, WritesFailQuietlyOnceTheClientLeft) {
  auto result = std::make_shared<std::promise<bool>>();
  ServerThread srv([result](ResponseWriter& w, Request&) {
    const std::string block(64 * 1024, 'z');
    bool ok = true;
    // Flushing each block keeps the writes going to the socket. The first ones may succeed, even
    // some after the client has left, so the loop runs until one fails. The result is true only if
    // a write failed and a further Write and Flush fail too, with no crash or signal on the way.
    for (int i = 0; i < 100000 && ok; ++i) ok = w.Write(block) && w.Flush();
    result->set_value(!ok && !w.Write("x") && !w.Flush());
  });
  WireClient c(srv.Addr());
  c.Send(get("/"));
  std::string some;
  ASSERT_TRUE(c.ReadN(100, some));
  linger lg{1, 0};  // reset rather than a polite close
  setsockopt(c.Fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  c.Close();
  auto fut = result->get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
}

TEST(HTTPServerTest, ChunkedRequestBodyReadInPieces) {
  ServerThread srv([](ResponseWriter& w, Request& r) {
    std::string all;
    // Smaller than both chunks, so a chunk takes several reads and the handler never sees the
    // chunk framing. A read may return fewer than 3 bytes, and only 0 means the end. The 5 and 6
    // data bytes must join up to "hello world".
    char buf[3];
    for (;;) {
      auto n = r.ReadBody(buf);
      if (!n) {
        w.Write("error");
        return;
      }
      if (*n == 0) break;
      EXPECT_LE(*n, sizeof buf);
      all.append(buf, *n);
    }
    auto over = r.ReadAll(0);  // at the end: nothing more, not an error
    EXPECT_TRUE(over.has_value());
    w.Write(all);
  });
  WireClient c(srv.Addr());
  c.Send(
      "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  EXPECT_EQ(c.Read().Body, "hello world");
}

// A body with a length is read into the handler's buffer in pieces as large as that buffer,
// with pauses between the client's sends, and never past its end: a request sent right after
// it is answered next. A read that waited for a buffer's worth of body bytes waits no longer
// than the body's end, and leaves no such wait behind for a small request that comes later.
TEST(HTTPServerTest, LongBodyReadInLargePiecesEndsAtItsLength) {
  // Twelve of the handler's 256 KiB buffers plus 17 bytes, so the last read asks for far more than
  // is left and has to stop at the body's end.
  constexpr std::size_t kLen = 3 * 1024 * 1024 + 17;
  // Repeats only after 26 bytes, because 7 and 26 share no factor. A piece lost or read twice
  // shifts the rest: one full buffer of 262144 bytes leaves 12 when divided by 26, so even a whole
  // buffer gone missing would show as "differs".
  auto pattern = [](std::size_t i) { return static_cast<char>('a' + i * 7 % 26); };
  ServerOptions opt;
  opt.IdleTimeout = 3s;  // a request head left waiting shows as a closed connection
  ServerThread srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.Method() == "GET") {
          w.Write(r.Path());
          return;
        }
        std::vector<char> buf(1 << 18);
        std::size_t got = 0;
        bool same = true;
        for (;;) {
          auto n = r.ReadBody(buf);
          if (!n || *n == 0) break;
          for (std::size_t i = 0; i < *n; ++i) same = same && buf[i] == pattern(got + i);
          got += *n;
        }
        w.Write(std::to_string(got) + (same ? " same" : " differs"));
      },
      opt);
  std::string body(kLen, '\0');
  for (std::size_t i = 0; i < kLen; ++i) body[i] = pattern(i);
  // With 0 the head arrives alone; with 1000 the first body bytes come along with it and have to
  // be handed out before anything is read straight into the handler's buffer. The two later sends
  // split the rest at `head_part + kLen / 2`, and "/b" follows the last body byte without a gap.
  for (std::size_t head_part : {std::size_t{0}, std::size_t{1000}}) {
    SCOPED_TRACE(head_part);
    WireClient c(srv.Addr());
    // Some body bytes come with the head, the rest after a pause, the next request with them.
    c.Send("POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kLen) + "\r\n\r\n" +
           body.substr(0, head_part));
    std::this_thread::sleep_for(20ms);
    c.Send(body.substr(head_part, kLen / 2));
    std::this_thread::sleep_for(20ms);
    c.Send(body.substr(head_part + kLen / 2) + get("/b"));
    Response r = c.Read();
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, std::to_string(kLen) + " same");
    EXPECT_EQ(c.Read().Body, "/b");
    std::this_thread::sleep_for(20ms);
    c.Send(get("/c"));
    EXPECT_EQ(c.Read().Body, "/c");
  }
  // The body's last bytes, fewer than a read asks for, come alone after a pause.
  WireClient c(srv.Addr());
  c.Send("POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kLen) + "\r\n\r\n" +
         body.substr(0, kLen - 100));
  std::this_thread::sleep_for(50ms);
  c.Send(body.substr(kLen - 100));
  EXPECT_EQ(c.Read().Body, std::to_string(kLen) + " same");
}

TEST(HTTPServerTest, ReadAllRefusesBodiesOverTheLimit) {
  // The limit is inclusive: 10 bytes pass ReadAll(10), while 11 give kLimit and no partial body.
  // The handler is free to answer after that error, so the 413 is its own choice. WriteError adds
  // the newline that the test expects after the text.
  ServerThread srv([](ResponseWriter& w, Request& r) {
    auto b = r.ReadAll(10);
    if (b) {
      w.Write("ok " + *b);
    } else {
      EXPECT_EQ(b.error().Code, Errc::kLimit);
      WriteError(w, 413, "too large");
    }
  });
  WireClient c(srv.Addr());
  c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n0123456789");
  EXPECT_EQ(c.Read().Body, "ok 0123456789");
  c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\n0123456789a");
  Response r = c.Read();
  EXPECT_EQ(r.Status, 413);
  EXPECT_EQ(r.Body, "too large\n");
  EXPECT_EQ(r.Get("x-content-type-options"), "nosniff");
}

// ---------------------------------------------------------------------------------------------
// Bodies the loop reads before the handler runs (ServerOptions::Body)

// "/small" holds at most 8 bytes, "/count" counts up to 10, the rest hold up to 1 MiB. The
// handler says what it was given.
ServerOptions loopBodies(ServerOptions opt = {}) {
  // Sets only the body rule, so options already in `opt` are kept and a test can add its own
  // limits to the result. The limits are small to let bodies of a few bytes land on either side: 8
  // still fits "/small" and 9 does not.
  opt.Body = [](const Request& r) {
    if (r.Path() == "/small") return BodyRule{BodyRule::Mode::kBuffer, 8};
    if (r.Path() == "/count") return BodyRule{BodyRule::Mode::kCount, 10};
    return BodyRule{};
  };
  return opt;
}

void sayBody(ResponseWriter& w, Request& r) {
  // CountedBody has a value only under the counting rule, where the bytes were not kept, so it is
  // asked first. Otherwise ReadAll returns the body the loop already holds; a request without one
  // gives "got ".
  if (auto n = r.CountedBody()) {
    w.Write("counted " + std::to_string(*n));
    return;
  }
  auto b = r.ReadAll(1 << 20);
  w.Write(b ? "got " + *b : "error " + b.error().Message);
}

TEST(HTTPServerTest, LoopReadBodiesReachTheHandlerWholeOrAre413) {
  ServerThread srv(sayBody, loopBodies());
  struct Case {
    const char* Name;
    std::string Request;
    int Status;
    std::string Body;
    bool Kept;  // the connection serves the next request
  };
  // The two rules differ past their limit. A buffered body is refused with 413 before the handler
  // runs, on the declared length alone if there is one. A counted body still reaches the handler,
  // with a count that stops one past the limit: 20 bytes against 10 are reported as 11. Both end
  // the connection, as part of the body remains unread.
  const Case cases[] = {
      {"with a length", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello", 200,
       "got hello", true},
      {"chunked",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n",
       200, "got hello", true},
      {"at the limit", "POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 8\r\n\r\n01234567", 200,
       "got 01234567", true},
      {"declared over the limit, nothing sent",
       "POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 9\r\n\r\n", 413,
       "{\"error\":\"request body too large\"}\n", false},
      {"declared over the limit, waiting for 100 Continue",
       "POST /small HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: "
       "1000000000000000\r\n\r\n",
       413, "{\"error\":\"request body too large\"}\n", false},
      {"chunked over the limit",
       "POST /small HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
       "chunked\r\n\r\n9\r\n012345678\r\n0\r\n\r\n",
       413, "{\"error\":\"request body too large\"}\n", false},
      {"counted", "POST /count HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello", 200,
       "counted 5", true},
      {"counted past the limit",
       "POST /count HTTP/1.1\r\nHost: t\r\nContent-Length: 20\r\n\r\n" + std::string(20, 'x'), 200,
       "counted 11", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    WireClient c(srv.Addr());
    c.Send(tc.Request);
    Response r = c.Read();
    EXPECT_EQ(r.Status, tc.Status);  // the first answer: never an interim one here
    EXPECT_EQ(r.Body, tc.Body);
    if (tc.Kept) {
      c.Send(get("/echo"));
      EXPECT_EQ(c.Read().Body, "got ");
    } else {
      EXPECT_EQ(r.Get("connection"), "close");
      EXPECT_TRUE(c.WaitClosed(2s));
      EXPECT_EQ(c.Pending(), "");
    }
  }
  {
    SCOPED_TRACE("100 Continue before the loop reads");
    WireClient c(srv.Addr());
    c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    EXPECT_EQ(c.Read().Status, 100);
    c.Send("hello");
    EXPECT_EQ(c.Read().Body, "got hello");
  }
}

TEST(HTTPServerTest, LoopReadBodiesHoldNoHandlerAndTimeOut) {
  ServerOptions opt = loopBodies();
  // With one handler allowed, a slow body that occupied it would leave none for the other clients.
  // The slow client sends 3 of its 10 bytes and then nothing, so its request stays with the loop
  // until the read time-out.
  opt.MaxHandlers = 1;
  opt.ReadTimeout = 500ms;
  // Shared: the timed-out request's handler may run after the test is over.
  auto ran = std::make_shared<std::atomic<int>>(0);
  ServerThread srv(
      [ran](ResponseWriter& w, Request& r) {
        ++*ran;
        sayBody(w, r);
      },
      opt);
  WireClient slow(srv.Addr());
  slow.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nhel");
  // The one handler thread is free for others while the body waits. A handler's thread is
  // counted free only once it is back in the pool, a moment after its reply is out: a 503 in
  // that moment is tried again, for far less than the slow body's time-out.
  for (int i = 0; i < 3; ++i) {
    int status = 0;
    // Ten attempts have at most nine pauses, about 90 ms for each of the three requests. A refused
    // request never enters the handler, so `ran` is exactly 3 however many attempts were needed,
    // and that also shows the slow request has not reached it.
    for (int attempt = 0; attempt < 10 && status != 200; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(10ms);
      WireClient c(srv.Addr());
      c.Send(get("/echo"));
      status = c.Read().Status;
    }
    EXPECT_EQ(status, 200);
  }
  EXPECT_EQ(ran->load(), 3);
  // The read time-out still applies: the connection closes.
  EXPECT_TRUE(slow.WaitClosed(3s));
  EXPECT_EQ(slow.Pending(), "");
}

TEST(HTTPServerTest, HeldBodiesAreBoundedAcrossConnections) {
  ServerOptions opt = loopBodies();
  // The bound covers the bodies of all connections together. With 10 bytes reserved for `held`,
  // another 10 would make 20, and the chunked body, which announces no total, reaches 19 as it is
  // read. Both exceed 16 and get a 503, though each would fit alone. Once `held` is done, the same
  // 10 bytes are accepted.
  opt.MaxHeldBodies = 16;
  ServerThread srv(sayBody, opt);
  const std::string busy = "{\"error\":\"server busy\"}\n";
  // Ten bytes declared: their room is taken before the client is asked to send them.
  WireClient held(srv.Addr());
  held.Send("POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n");
  ASSERT_EQ(held.Read().Status, 100);
  const std::string declared =
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n0123456789";
  const std::string chunked =
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
      "chunked\r\n\r\n9\r\n012345678\r\n0\r\n\r\n";
  for (const auto& [name, request] : {std::pair{"declared", declared}, {"chunked", chunked}}) {
    SCOPED_TRACE(name);
    WireClient c(srv.Addr());
    c.Send(request);
    Response r = c.Read();
    EXPECT_EQ(r.Status, 503);
    EXPECT_EQ(r.Body, busy);
    EXPECT_TRUE(c.WaitClosed(2s));
  }
  held.Send("hello12345");
  EXPECT_EQ(held.Read().Body, "got hello12345");
  // Its room is back once its exchange is over, which is after its reply went out: the next
  // request on the same connection is read only then.
  held.Send(get("/echo"));
  EXPECT_EQ(held.Read().Status, 200);
  WireClient after(srv.Addr());
  after.Send(declared);
  EXPECT_EQ(after.Read().Body, "got 0123456789");
}

// ---------------------------------------------------------------------------------------------
// Hostile request framing: what the parser would hold whole is bounded

// A chunk-size line of exactly `n` bytes (size 1, then an extension).
std::string chunkLine(std::size_t n) { return "1;e=" + std::string(n - 4, 'a'); }
// A trailer section of exactly `n` bytes (one field with its CRLF).
std::string trailer(std::size_t n) { return "X-T: " + std::string(n - 7, 'a') + "\r\n"; }

TEST(HTTPServerTest, ChunkLinesAndTrailersAreBounded) {
  // "/read" reads the body and says what it got; "/ignore" answers without reading it (the
  // server drains it). Either way a broken body turns the reply into a 400.
  ServerThread srv([](ResponseWriter& w, Request& r) {
    if (r.Path() == "/ignore") {
      w.Write("ignored");
      return;
    }
    auto b = r.ReadAll(1 << 20);
    w.Write(b ? "got " + *b : "error " + b.error().Message);
  });
  const std::string head = "Host: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Pairs of bodies at a limit and one byte over it. The 4096 bytes of a chunk line do not include
  // its CRLF: "0;" plus 4095 characters makes 4097 and fails. The 8192 bytes of a trailer include
  // the CRLF of its field but not the empty line after it. The "10000" in the final case is
  // hexadecimal, 65536 bytes, so a large chunk must not count towards the trailer.
  struct Case {
    std::string Name;
    std::string Body;
    std::size_t Piece;  // sent in pieces of this size (0: one write)
    int Status;
    std::string Reply;
  } cases[] = {
      {"line of 4 KiB", chunkLine(4096) + "\r\nx\r\n0\r\n\r\n", 0, 200, "got x"},
      {"line of 4 KiB + 1", chunkLine(4097) + "\r\nx\r\n0\r\n\r\n", 0, 400, ""},
      {"line of 4 KiB + 1, trickled", chunkLine(4097) + "\r\nx\r\n0\r\n\r\n", 1000, 400, ""},
      {"second line of 4 KiB + 1", "1\r\ny\r\n" + chunkLine(4097) + "\r\nx\r\n0\r\n\r\n", 0, 400,
       ""},
      {"last chunk line of 4 KiB + 1", "1\r\ny\r\n0;" + std::string(4095, 'e') + "\r\n\r\n", 0, 400,
       ""},
      {"trailer of 8 KiB", "1\r\nx\r\n0\r\n" + trailer(8192) + "\r\n", 0, 200, "got x"},
      {"trailer of 8 KiB, trickled", "1\r\nx\r\n0\r\n" + trailer(8192) + "\r\n", 1000, 200,
       "got x"},
      {"trailer of 8 KiB + 1", "1\r\nx\r\n0\r\n" + trailer(8193) + "\r\n", 0, 400, ""},
      {"trailer of 8 KiB + 1, trickled", "1\r\nx\r\n0\r\n" + trailer(8193) + "\r\n", 1000, 400, ""},
      {"empty trailer after a large chunk",
       "10000\r\n" + std::string(0x10000, 'z') + "\r\n0\r\n\r\n", 0, 200,
       "got " + std::string(0x10000, 'z')},
  };
  for (std::string path : {"/read", "/ignore"}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(path + ": " + tc.Name);
      WireClient c(srv.Addr());
      std::string req = "POST " + path + " HTTP/1.1\r\n" + head + tc.Body;
      if (tc.Piece == 0) {
        c.Send(req);
      } else {
        // Pieces of 1000 bytes spread one line or trailer over several reads, so the server has to
        // measure what has piled up and not what a single read brought. The short pauses make it
        // likely that the pieces arrive separately.
        for (std::size_t i = 0; i < req.size(); i += tc.Piece) {
          c.Send(std::string_view(req).substr(i, tc.Piece));
          std::this_thread::sleep_for(2ms);
        }
      }
      Response r = c.Read();
      EXPECT_EQ(r.Status, tc.Status);
      if (tc.Status == 400) {
        EXPECT_EQ(r.Body, "400 Bad Request");
        EXPECT_EQ(r.Get("connection"), "close");
        EXPECT_TRUE(c.WaitClosed(3s));
      } else {
        // The second request shows that the server stopped exactly at the end of the chunked body,
        // trailer included, whether the handler read it or the server drained it.
        EXPECT_EQ(r.Body, path == "/read" ? tc.Reply : "ignored");
        c.Send(get("/ignore"));  // still usable
        EXPECT_EQ(c.Read().Body, "ignored");
      }
    }
  }
}

TEST(HTTPServerTest, EndlessChunkLinesAndTrailersEndTheRequest) {
  ServerThread srv([](ResponseWriter& w, Request& r) {
    auto b = r.ReadAll(1 << 20);
    // The handler answers 200 in either case, yet the client must see 400. An error in the body's
    // framing replaces a reply that has not been sent yet, whatever the handler wrote.
    WriteJSON(w, 200, b ? "\"read\"" : "\"failed\"");
  });
  struct Case {
    const char* Name;
    std::string Start;
    char Fill;
  } cases[] = {
      {"extensions without end", "1;", 'a'},
      {"size digits without end", "0", '0'},
      {"trailer without end", "0\r\nX: ", 'a'},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    WireClient c(srv.Addr());
    c.Send("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + tc.Start);
    // Up to 8 MiB; the server answers and closes long before.
    std::thread sender([&] {
      // Each case repeats one character that keeps its element open: an extension, a size made of
      // zeros, or a trailer value. The loop also ends when a send fails, the usual way out once
      // the server has closed. The thread keeps the reply readable while these sends are still
      // going on.
      const std::string piece(64 * 1024, tc.Fill);
      for (int i = 0; i < 128 && c.Send(piece); ++i) {
      }
    });
    Response r = c.Read();
    EXPECT_EQ(r.Status, 400);
    EXPECT_TRUE(c.WaitClosed(5s));
    shutdown(c.Fd(), SHUT_RDWR);  // ends a send still blocked
    sender.join();
  }
}

TEST(HTTPServerTest, HeadsUpTo64KiBAreAccepted) {
  ServerThread srv(
      [](ResponseWriter& w, Request& r) { w.Write(r.Header().Get("X-Fill").substr(0, 3)); });
  // A head of exactly `n` bytes, its final empty line included.
  auto head_of = [](std::size_t n) {
    // The start is 33 bytes and the two final CRLFs take 4, so a head of 65536 bytes gets 65499
    // fill characters. No HeaderLimit is set here, which makes this a check of the default: 65536
    // bytes pass and one more gives 431.
    std::string start = "GET / HTTP/1.1\r\nHost: t\r\nX-Fill: ";
    return start + std::string(n - start.size() - 4, 'f') + "\r\n\r\n";
  };
  {
    WireClient c(srv.Addr());
    c.Send(head_of(64 * 1024));
    Response r = c.Read();
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, "fff");
  }
  {
    WireClient c(srv.Addr());
    c.Send(head_of(64 * 1024 + 1));
    Response r = c.Read();
    EXPECT_EQ(r.Status, 431);
    EXPECT_EQ(r.Get("x-content-type-options"), "nosniff");
    EXPECT_TRUE(c.WaitClosed(3s));
  }
}

// ---------------------------------------------------------------------------------------------
// Routing, static files and the access log, as the service wires them

TEST(HTTPServerTest, RouterStaticFilesAndAccessLog) {
  static const std::string index_page = "<!doctype html><title>t</title>";
  static const std::string script(6000, 'j');  // more than the writer holds back
  std::vector<EmbeddedFile> files = {{"index.html", index_page},
                                     {"app.js", script},
                                     {"style.css", "body{}"},
                                     {"icon-fill.png", std::string_view("\x89PNG", 4)}};
  auto router = std::make_shared<Router>();
  // Registering the same path twice keeps the first handler; the "/api/status" case would get
  // "second" otherwise. The route matches the exact path only, so "/api/status/" goes on to the
  // static files and ends as a 404.
  router->Handle("/api/status", [](ResponseWriter& w, Request&) { WriteJSON(w, 200, "{}"); });
  router->Handle("/api/status", [](ResponseWriter& w, Request&) { w.Write("second"); });
  router->HandleFallback(StaticHandler(files));
  std::FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  Handler logged =
      WithAccessLog([router](ResponseWriter& w, Request& r) { router->Serve(w, r); }, log);
  // Raised after the logging handler has returned, so a request counted here has its line in the
  // log. The release pairs with the acquire load below, and the test can then read the file
  // without racing the last handler: 14 cases and one HEAD make 15.
  auto handled = std::make_shared<std::atomic<int>>(0);
  ServerThread srv([logged, handled](ResponseWriter& w, Request& r) {
    logged(w, r);
    handled->fetch_add(1, std::memory_order_release);
  });

  struct Case {
    std::string Target;
    int Status;
    std::string Type;
    std::string Body;
    std::string Location;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8", index_page, ""},
      {"/app.js", 200, "text/javascript; charset=utf-8", script, ""},
      {"/style.css", 200, "text/css; charset=utf-8", "body{}", ""},
      {"/icon-fill.png", 200, "image/png", "\x89PNG", ""},
      {"/api/status?x=1", 200, "application/json", "{}\n", ""},
      {"/index.html", 301, "text/html; charset=utf-8", "", "/"},
      {"/sub/index.html?x=1", 301, "text/html; charset=utf-8", "", "/sub/?x=1"},
      {"/api/status/", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"/api/unknown", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"/app.js/x", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"/a/../api/status?x=1&y", 301, "text/html; charset=utf-8", "", "/api/status?x=1&y"},
      {"//api/status", 301, "text/html; charset=utf-8", "", "/api/status"},
      {"/api/./status/", 301, "text/html; charset=utf-8", "", "/api/status/"},
      {"/x/../a%20b", 301, "text/html; charset=utf-8", "", "/a%20b"},
  };
  WireClient c(srv.Addr());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Target);
    c.Send(get(tc.Target));
    Response r = c.Read();
    EXPECT_EQ(r.Status, tc.Status);
    EXPECT_EQ(r.Get("content-type"), tc.Type);
    if (tc.Status == 301) {
      EXPECT_EQ(r.Get("location"), tc.Location);
      // The Location field carries the target as it is, but the link in the page is HTML and needs
      // "&" escaped. "/a/../api/status?x=1&y" redirects to "/api/status?x=1&y", while the page
      // says "/api/status?x=1&amp;y". The query survives the cleaning of the path.
      std::string href = std::regex_replace(tc.Location, std::regex("&"), "&amp;");
      EXPECT_EQ(r.Body, "<a href=\"" + href + "\">Moved Permanently</a>.\n\n");
    } else {
      EXPECT_EQ(r.Body, tc.Body);
    }
    if (tc.Target == "/app.js") {
      EXPECT_EQ(r.Get("content-length"), std::to_string(script.size()));
    }
  }
  c.Send("HEAD /app.js HTTP/1.1\r\nHost: t\r\n\r\n");
  Response head = c.Read(/*head=*/true);
  EXPECT_EQ(head.Get("content-length"), std::to_string(script.size()));

  // One line per request, written before the reply was finished.
  ASSERT_EQ(handled->load(std::memory_order_acquire), static_cast<int>(std::size(cases)) + 1);
  std::fflush(log);
  std::rewind(log);
  std::vector<std::string> lines;
  char buf[512];
  while (std::fgets(buf, sizeof buf, log) != nullptr) lines.emplace_back(buf);
  std::fclose(log);
  ASSERT_EQ(lines.size(), std::size(cases) + 1);
  const std::string remote = c.LocalAddr();
  // Each line ends in a duration that varies, so it is cut at the last space and only its form is
  // checked below. The path is logged decoded and without its query, but not cleaned: request 13
  // shows "/x/../a b" even though it was answered with a redirect.
  EXPECT_EQ(lines[4].substr(0, lines[4].rfind(' ')), "[GET] /api/status " + remote);
  EXPECT_EQ(lines[13].substr(0, lines[13].rfind(' ')), "[GET] /x/../a b " + remote);
  EXPECT_EQ(lines.back().substr(0, lines.back().rfind(' ')), "[HEAD] /app.js " + remote);
  for (const auto& l : lines) {
    SCOPED_TRACE(l);
    EXPECT_TRUE(std::regex_match(
        l, std::regex(R"(\[[A-Z]+\] /.* 127\.0\.0\.1:[0-9]+ [0-9.]+(ns|µs|ms|s)\n)")));
  }
}

TEST(HTTPServerTest, AccessLogWritesControlBytesEscaped) {
  std::FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  ServerThread srv(WithAccessLog([](ResponseWriter& w, Request&) { w.Write("x"); }, log));
  // Control bytes, DEL among them, are written back as "%" and two hexadecimal digits, while other
  // characters appear decoded. A decoded newline would split the entry: "/a%0A[GET]%20/forged" has
  // to remain one line, with "%0A" kept and the "%20" shown as a space. The line count below
  // checks the same.
  struct Case {
    const char* Target;
    const char* Logged;
  } cases[] = {
      {"/a%0A[GET]%20/forged", "/a%0A[GET] /forged"},
      {"/cr%0Dlf%0A", "/cr%0Dlf%0A"},
      {"/esc%1B[31m%00nul", "/esc%1B[31m%00nul"},
      {"/tab%09del%7F", "/tab%09del%7F"},
      {"/caf%C3%A9/%E6%B5%8B", "/caf\xC3\xA9/\xE6\xB5\x8B"},  // UTF-8 stays readable
      {"/100%25", "/100%"},
  };
  WireClient c(srv.Addr());
  for (const auto& tc : cases) {
    c.Send(get(tc.Target));
    EXPECT_EQ(c.Read().Body, "x");
  }
  std::fflush(log);
  std::rewind(log);
  std::vector<std::string> lines;
  char buf[512];
  while (std::fgets(buf, sizeof buf, log) != nullptr) lines.emplace_back(buf);
  std::fclose(log);
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].Target);
    EXPECT_EQ(lines[i].substr(0, lines[i].rfind(' ')),
              std::string("[GET] ") + cases[i].Logged + " " + c.LocalAddr());
  }
}

// Handlers on the event loop leave their lines to the end of the loop's turn, one write for
// all; each line still comes whole, and a client's lines in the order of its requests.
TEST(HTTPServerTest, AccessLogOfHandlersOnTheLoopComesWholeAndInOrder) {
  std::FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  ServerOptions opt;
  // Keeps all requests on the event loop except "/sync", which needs a pool thread so that it can
  // serve as a marker behind the loop's own lines.
  opt.NeverBlocks = [](const Request& r) { return r.Path() != "/sync"; };
  Handler logged = WithAccessLog([](ResponseWriter& w, Request&) { w.Write("x"); }, log);
  // A last request of each client goes to a pool thread, which writes its line and then says
  // so: what each loop wrote before it handed that request over is then done too, and the
  // log may be closed.
  auto synced = std::make_shared<std::atomic<int>>(0);
  ServerThread srv(
      [logged, synced](ResponseWriter& w, Request& r) {
        logged(w, r);
        if (r.Path() == "/sync") synced->fetch_add(1, std::memory_order_release);
      },
      opt);
  constexpr int kClients = 4;
  constexpr int kRequests = 25;
  std::vector<std::unique_ptr<WireClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<WireClient>(srv.Addr()));
  for (int n = 0; n < kRequests; ++n) {
    // Pipelined pairs, and the clients' requests mixed, so that one turn serves several.
    for (int i = 0; i < kClients; ++i) {
      // Client i asks for "/ci/0" up to "/ci/49", two numbers a round. The numbers in the log then
      // show whether one client's lines are complete and in order, whatever the order between
      // clients.
      clients[i]->Send(get("/c" + std::to_string(i) + "/" + std::to_string(2 * n)) +
                       get("/c" + std::to_string(i) + "/" + std::to_string(2 * n + 1)));
    }
    for (auto& c : clients) {
      EXPECT_EQ(c->Read().Body, "x");
      EXPECT_EQ(c->Read().Body, "x");
    }
  }
  // The last lines may follow the last reply by a moment.
  std::vector<std::string> lines;
  // Reads the whole file again on each try, for at most about 5 s, until the 200 lines are there.
  // This comes before the "/sync" requests, whose lines would otherwise be counted too and would
  // not match the pattern below.
  for (int tries = 0; tries < 500; ++tries) {
    lines.clear();
    std::rewind(log);
    char buf[512];
    while (std::fgets(buf, sizeof buf, log) != nullptr) lines.emplace_back(buf);
    if (lines.size() >= static_cast<std::size_t>(2 * kClients * kRequests)) break;
    std::this_thread::sleep_for(10ms);
  }
  for (auto& c : clients) {
    c->Send(get("/sync"));
    EXPECT_EQ(c->Read().Body, "x");
  }
  while (synced->load(std::memory_order_acquire) < kClients) std::this_thread::sleep_for(1ms);
  std::fclose(log);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(2 * kClients * kRequests));
  // Holds the number expected next from each client. Lines of different clients may mix freely,
  // but within one client a gap, a repeat or a swap breaks the sequence, and a torn line fails the
  // pattern first.
  std::vector<int> next(kClients, 0);
  const std::regex form(
      R"(\[GET\] /c([0-9])/([0-9]+) (127\.0\.0\.1:[0-9]+) [0-9.]+(ns|µs|ms|s)\n)");
  for (const auto& l : lines) {
    SCOPED_TRACE(l);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, form));
    const int client = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[client]++);
    EXPECT_EQ(m[3], clients[client]->LocalAddr());
  }
}

// ---------------------------------------------------------------------------------------------
// Listening

TEST(HTTPListenTest, FailuresNameTheCause) {
  // Holds a port for the whole test, so the first case fails at bind. The other addresses fail
  // earlier, while being parsed or looked up; names under ".invalid" are reserved and never
  // resolve.
  ServerThread busy([](ResponseWriter&, Request&) {});
  struct Case {
    std::string Address;
    std::string Want;
  } cases[] = {
      {busy.Addr(), "listen tcp " + busy.Addr() + ": bind: address already in use"},
      {"127.0.0.1:http", "unknown port"},
      {"127.0.0.1:70000", "invalid port"},
      {"8765", "missing port in address"},
      {"::1:8765", "too many colons"},
      {"[::1]", "missing port in address"},
      {"a]:8765", "unexpected ']' in address"},
      {"no-such-host.invalid:8765", "lookup no-such-host.invalid"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Address);
    Server s(tc.Address, [](ResponseWriter&, Request&) {});
    // Runs on the test's own thread because the call is expected to return with an error. With an
    // address it could listen on, it would go on serving and the test would not continue.
    auto r = s.ListenAndServe();
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Message, HasSubstr(tc.Want));
  }
}

TEST(HTTPListenTest, EmptyHostListensEverywhere) {
  ServerThread srv([](ResponseWriter& w, Request& r) { w.Write(r.LocalAddr()); }, {}, ":0");
  ASSERT_FALSE(srv.Addr().empty());
  // The port is what follows the last colon. The host part may be an IPv6 wildcard with colons of
  // its own, so the first colon would be the wrong place to cut. Only the port is compared
  // afterwards, as the way the host is written depends on the listening socket.
  std::string port = srv.Addr().substr(srv.Addr().rfind(':') + 1);
  WireClient c("127.0.0.1:" + port);
  c.Send(get("/"));
  EXPECT_THAT(c.Read().Body, HasSubstr(":" + port));
}

TEST(HTTPListenTest, SurvivesRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes need descriptors themselves (UBSan opens a pipe to check memory
  // before a vptr check), so with none left they report errors of their own.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  Server srv("127.0.0.1:0", [](ResponseWriter& w, Request&) { w.Write("served"); });
  ASSERT_TRUE(srv.Listen().has_value());
  // The client has to own its socket before the limit drops, because Connect() is called when no
  // new descriptor can be opened.
  WireClient queued(srv.Addr(), /*connect_now=*/false);
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  // No descriptor left for accept: it fails with EMFILE until the limit is restored.
  int lowest_free = dup(0);
  close(lowest_free);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  // Serving starts only now: it needs no descriptor beyond those Listen made.
  std::thread serving([&] { (void)srv.Serve(); });
  queued.Connect();  // completes in the backlog; accepting it fails
  rusage before{}, after{};
  // Measures the processor time of the whole process, user and system, over 300 ms in which accept
  // keeps failing. A loop that retried at once would use nearly all of that time, while one that
  // pauses stays far below half. The limit is restored before the check, and the queued client
  // must then be served without connecting again.
  getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(300ms);
  getrusage(RUSAGE_SELF, &after);
  EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  auto cpu = [](const rusage& u) {
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  // Backing off, not spinning on the failing accept.
  EXPECT_LT(cpu(after) - cpu(before), 150ms);
  EXPECT_TRUE(queued.Send(get("/")));
  EXPECT_EQ(queued.Read().Body, "served");
  // Close makes Serve return, and only then can the join finish. The join also has to come before
  // `srv` and `serving` go out of scope, since destroying a thread that was not joined ends the
  // program.
  srv.Close();
  serving.join();
}

}  // namespace
}  // namespace tarnvale::platform::http
