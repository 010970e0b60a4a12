/*
 * Runs the HTTP client against small servers inside the test process and checks both ends of each
 * exchange. A server's handler decides how each request is answered, while the server records what
 * arrived, so a test can compare the client's result with the requests and connections the server
 * saw. Requests go out through Do, which blocks, through Fetch, which also hands back the body, or
 * through Start, which reports to a callback. Several tests rest on timing: handlers sleep or
 * stall so that requests overlap, or so that a context ends at a known point.
 */
#include "platform/fetch/fetch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "platform/testing/http_server.hpp"
#include "platform/testing/thread_starts.hpp"

namespace tarnvale::platform::fetch {
namespace {

using namespace std::chrono_literals;
using tarnvale::testing::Exchange;
using tarnvale::testing::FullListener;
using tarnvale::testing::TestServer;
using ::testing::HasSubstr;

Ctx bg() { return Context::Background(); }

// A bad URL or method marks the test as failed but lets it go on with an empty Request, so a
// caller never dereferences a result that holds an error.
Request mustRequest(std::string_view method, std::string_view url) {
  auto r = NewRequest(method, url);
  EXPECT_TRUE(r) << url;
  return r ? *r : Request{};
}

// The gzip coding of "tarnvale " repeated 2000 times.
constexpr unsigned char kGzip[] = {
    0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xed, 0xc6, 0xb1, 0x09,
    0x00, 0x30, 0x08, 0x00, 0xb0, 0x57, 0x7c, 0xcd, 0xc1, 0xad, 0x74, 0x28, 0xe2, 0xfd,
    0xde, 0x51, 0x48, 0xa6, 0x74, 0xbe, 0x3b, 0x79, 0x2a, 0x5a, 0x44, 0x44, 0x44, 0x44,
    0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44,
    0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44,
    0x44, 0x44, 0x7e, 0xce, 0x02, 0xdf, 0x31, 0xfd, 0x26, 0x50, 0x46, 0x00, 0x00};

// Builds the plain text that the gzip bytes decode to: "tarnvale " has 9 characters, so n = 2000
// gives 18000 bytes. With n at 0 or below the result is empty.
std::string repeated(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Streams body bytes until the peer goes away.
void streamForever(Exchange& ex) {
  // The announced length is far more than a test will ever read, so the client cannot see the body
  // as complete. The loop below ends only when a write fails, which is how the handler learns that
  // the client has gone.
  ex.Write("HTTP/1.1 200 OK\r\nContent-Length: 100000000000\r\n\r\n");
  std::string chunk(64 * 1024, 'z');
  while (ex.Write(chunk)) {
  }
  ex.Close();
}

// Counts the header fields as well as checking them. The four are Host, User-Agent, X-Empty and
// Accept-Encoding, so a field that curl adds by itself breaks the count even if nobody thought to
// test for its name.
TEST(FetchTest, SendsTheRequestHeadersAndNothingOfCurlsOwn) {
  TestServer s([](Exchange& ex) { ex.Reply(200, "ok"); });
  auto c = Client::New({});
  auto req = mustRequest("GET", s.URL("/a?b=1"));
  req.SetHeader("User-Agent", "Tarnvale/1.1.0");
  // An empty value is a case of its own: in a curl header list, a name with a colon and nothing
  // after it removes the field instead of sending it empty. The server must still see X-Empty.
  req.SetHeader("X-Empty", "");
  auto r = Fetch(bg(), *c, req);
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(r->first.Status, 200);
  EXPECT_EQ(r->first.HTTPVersion, 11);
  EXPECT_EQ(r->second, "ok");
  auto seen = s.Requests().at(0);
  EXPECT_EQ(seen.Method, "GET");
  EXPECT_EQ(seen.Target, "/a?b=1");
  EXPECT_EQ(seen.Header("Host"), "127.0.0.1:" + std::to_string(s.Port()));
  EXPECT_EQ(seen.Header("User-Agent"), "Tarnvale/1.1.0");
  EXPECT_TRUE(seen.Has("X-Empty"));
  EXPECT_FALSE(seen.Has("Accept"));
  EXPECT_EQ(seen.Header("Accept-Encoding"), "gzip");
  EXPECT_EQ(seen.Headers.size(), 4u);
}

// A body that comes from a callback has no length to announce, so it must go out chunked, without
// Content-Length and without waiting on an Expect header. The request's own Accept-Encoding also
// has to win over the default "gzip".
TEST(FetchTest, UploadsABodyOfUnannouncedLengthPulledWhileSending) {
  std::string got;
  std::mutex mu;
  TestServer s([&](Exchange& ex) {
    std::string b = ex.ReadBody();
    {
      // The handler fills got while the test body reads it further down, so both sides take the
      // mutex. The body is read before the lock is taken, which keeps the lock short.
      std::lock_guard lk(mu);
      got = std::move(b);
    }
    ex.Reply(201, "");
  });
  auto c = Client::New({});
  // The first size is 10485767 bytes, so it spans many pulls and ends on an uneven piece. The
  // second is an empty body: the first pull returns 0, and the request must still arrive as a
  // chunked PUT.
  for (std::int64_t size : {std::int64_t{10 * 1024 * 1024 + 7}, std::int64_t{0}}) {
    SCOPED_TRACE(size);
    std::int64_t left = size;
    std::uint8_t next = 0;
    auto req = mustRequest("PUT", s.URL("/slurp"));
    req.SetHeader("Accept-Encoding", "identity");
    // A source may fill less than the buffer and says how much it wrote; returning 0 ends the
    // body. Once left is down to 0, min yields 0 and the upload finishes.
    req.Body = [&](std::span<char> buf) -> Result<std::size_t> {
      std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(left, buf.size()));
      for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<char>(next++);
      left -= static_cast<std::int64_t>(n);
      return n;
    };
    auto r = c->Do(bg(), req);
    ASSERT_TRUE(r) << r.error().Message;
    EXPECT_EQ(r->Status, 201);
    auto seen = s.Requests().back();
    EXPECT_EQ(seen.Method, "PUT");
    EXPECT_EQ(seen.Header("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(seen.Has("Content-Length"));
    EXPECT_FALSE(seen.Has("Expect"));
    EXPECT_EQ(seen.Header("Accept-Encoding"), "identity");
    std::lock_guard lk(mu);
    ASSERT_EQ(static_cast<std::int64_t>(got.size()), size);
    // Byte i was written as i modulo 256, because next wraps around. The step is odd, so the
    // samples differ in value: index 4099 must hold 3 and index 8198 must hold 6. A step that is a
    // multiple of 256 would expect 0 each time and miss shifted data.
    for (std::size_t i = 0; i < got.size(); i += 4099)
      ASSERT_EQ(static_cast<std::uint8_t>(got[i]), static_cast<std::uint8_t>(i)) << i;
  }
}

// The largest piece a body source is asked for follows SendBuffer, within what curl takes (a
// size it refused would fail the request); a chunked body gives up a few bytes to its framing.
TEST(FetchTest, SendBufferSizesThePiecesABodyIsPulledIn) {
  TestServer s([](Exchange& ex) {
    ex.ReadBody();
    ex.Reply(204, "");
  });
  auto c = Client::New({});
  // The rows cover the default for 0, a value raised to the lower bound (1 becomes 16 KiB), a
  // value taken as it is (512 KiB) and a value cut to the upper bound (1 GiB becomes 2 MiB).
  struct Case {
    std::size_t SendBuffer;
    std::size_t Buffer;  // what curl then sends from
  } const cases[] = {
      {0, 64 * 1024},
      {1, 16 * 1024},
      {512 * 1024, 512 * 1024},
      {std::size_t{1} << 30, 2 << 20},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.SendBuffer);
    // The body of 3 MiB is larger than the biggest buffer of 2 MiB, so no row can send it in a
    // single piece.
    std::int64_t left = 3 << 20;
    std::size_t largest = 0;
    auto req = mustRequest("PUT", s.URL("/up"));
    req.SendBuffer = tc.SendBuffer;
    req.Body = [&](std::span<char> buf) -> Result<std::size_t> {
      largest = std::max(largest, buf.size());
      std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(left, buf.size()));
      std::memset(buf.data(), 'u', n);
      left -= static_cast<std::int64_t>(n);
      return n;
    };
    auto r = c->Do(bg(), req);
    ASSERT_TRUE(r) << r.error().Message;
    EXPECT_EQ(r->Status, 204);
    EXPECT_LE(largest, tc.Buffer);
    // The 16 bytes leave room for the chunk framing. For the 16 KiB row the largest piece must lie
    // between 16368 and 16384 bytes, which is tight enough to tell the rows apart.
    EXPECT_GE(largest, tc.Buffer - 16);
  }
}

TEST(FetchTest, FailedBodySourceFailsTheRequest) {
  TestServer s([](Exchange& ex) {
    ex.ReadBody();
    ex.Reply(200, "");
  });
  auto c = Client::New({});
  auto req = mustRequest("PUT", s.URL("/slurp"));
  int calls = 0;
  req.Body = [&](std::span<char> buf) -> Result<std::size_t> {
    // Three pulls succeed before the fourth fails, so the error comes up in the middle of the
    // upload. The source's own text has to reach the caller, not just curl's general words for a
    // failed read.
    if (++calls > 3) return Fail(Errc::kIo, "source broke");
    return buf.size();
  };
  auto r = c->Do(bg(), req);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message, HasSubstr("source broke"));
}

TEST(FetchTest, GzipIsAskedForAndDecodedOnlyWhenTheRequestLeftItOpen) {
  // The length is passed explicitly because the coded bytes contain zeros, and a plain C string
  // would end at the first of them.
  const std::string coded(reinterpret_cast<const char*>(kGzip), sizeof kGzip);
  TestServer s([&](Exchange& ex) { ex.Reply(200, coded, "Content-Encoding: gzip\r\n"); });
  auto c = Client::New({});
  // The server sends gzip whatever it was asked for. Only a request that did not set
  // Accept-Encoding gets the body decoded; one that names a coding itself, even "gzip", receives
  // the bytes as they came.
  struct Case {
    const char* AcceptEncoding;  // nullptr: not set by the request
    bool Decoded;
  } cases[] = {{nullptr, true}, {"gzip", false}, {"identity", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.AcceptEncoding ? tc.AcceptEncoding : "(unset)");
    auto req = mustRequest("GET", s.URL("/z"));
    if (tc.AcceptEncoding) req.SetHeader("Accept-Encoding", tc.AcceptEncoding);
    auto r = Fetch(bg(), *c, req);
    ASSERT_TRUE(r) << r.error().Message;
    if (tc.Decoded) {
      EXPECT_EQ(r->second, repeated("tarnvale ", 2000));
      // Both fields describe the coded bytes. Left in the head of a decoded response,
      // Content-Length would give the size of kGzip while the caller holds 18000 bytes.
      EXPECT_FALSE(r->first.HasHeader("Content-Encoding"));
      EXPECT_FALSE(r->first.HasHeader("Content-Length"));
    } else {
      EXPECT_EQ(r->second, coded);
      EXPECT_EQ(r->first.GetHeader("Content-Encoding"), "gzip");
      EXPECT_EQ(r->first.GetHeader("Content-Length"), std::to_string(coded.size()));
    }
  }
}

// /r/N answers with a redirect to /r/N-1 until N is 0.
void redirectChain(Exchange& ex) {
  // The number starts after the three characters of "/r/". For "/r/10" atoi gives 10 and the
  // answer points to "/r/9"; at "/r/0" the chain ends with a 200.
  const auto& t = ex.Request().Target;
  int n = std::atoi(t.c_str() + 3);
  if (n > 0) {
    ex.Reply(302, "moved", "Location: /r/" + std::to_string(n - 1) + "\r\n");
  } else {
    ex.Reply(200, "end");
  }
}

// Starting at /r/10 takes ten redirects and eleven requests, the last of them to /r/0. The
// response carries that final URL, not the one first asked for.
TEST(FetchTest, FollowsTenRedirectsInARowAndNotAnEleventh) {
  TestServer s(redirectChain);
  auto c = Client::New({});
  auto ok = Fetch(bg(), *c, mustRequest("GET", s.URL("/r/10")));
  ASSERT_TRUE(ok) << ok.error().Message;
  EXPECT_EQ(ok->second, "end");
  EXPECT_EQ(ok->first.URL, s.URL("/r/0"));
  EXPECT_EQ(s.Requests().size(), 11u);

  // From /r/11 the client sends requests for /r/11 down to /r/1, again eleven, and the answer to
  // /r/1 is the eleventh redirect. It is not followed, so the server's total is 22 and /r/0 is not
  // asked for a second time.
  auto over = Fetch(bg(), *c, mustRequest("GET", s.URL("/r/11")));
  ASSERT_FALSE(over);
  EXPECT_THAT(over.error().Message, HasSubstr("stopped after 10 redirects"));
  EXPECT_EQ(s.Requests().size(), 22u);
  // Every hop went over the one pooled connection.
  EXPECT_EQ(c->ConnectionsOpened(), 1);
}

TEST(FetchTest, RedirectsChangeMethodAndBodyAsTheStatusSays) {
  TestServer s([](Exchange& ex) {
    const auto& t = ex.Request().Target;
    ex.ReadBody();
    if (t.starts_with("/from/")) {
      // The status to answer with is part of the path: skipping the six characters of "/from/"
      // turns "/from/303" into 303.
      ex.Reply(std::atoi(t.c_str() + 6), "", "Location: /to\r\n");
    } else {
      ex.Reply(200, ex.Request().Method);
    }
  });
  auto c = Client::New({});
  // A 303 turns PUT into GET and a 302 turns POST into GET, while HEAD stays HEAD after a 301 and
  // 307 and 308 keep the method. A null WantMethod means that no second request may be sent.
  struct Case {
    const char* Method;
    bool WithBody;
    int Status;
    int WantStatus;
    const char* WantMethod;  // method of the followed request
  } cases[] = {
      {"PUT", true, 303, 200, "GET"},
      {"POST", false, 302, 200, "GET"},
      {"HEAD", false, 301, 200, "HEAD"},
      {"GET", false, 308, 200, "GET"},
      {"DELETE", false, 307, 200, "DELETE"},
      // A body pulled from a source cannot be sent twice: the 307 itself is the answer.
      {"PUT", true, 307, 307, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.Method) + " " + std::to_string(tc.Status));
    auto req = mustRequest(tc.Method, s.URL("/from/" + std::to_string(tc.Status)));
    bool sent = false;
    if (tc.WithBody)
      req.Body = [&](std::span<char> buf) -> Result<std::size_t> {
        // The source gives one byte and then ends. It cannot be wound back, which is what
        // separates the two PUT rows: 303 drops the body and can be followed, 307 would need it
        // again.
        if (sent) return 0;
        sent = true;
        buf[0] = 'x';
        return 1;
      };
    // The server's record grows over all rows, so each row counts from where it began: two more
    // requests for a followed redirect, one more when the redirect itself is the result.
    std::size_t before = s.Requests().size();
    auto r = c->Do(bg(), req);
    ASSERT_TRUE(r) << r.error().Message;
    EXPECT_EQ(r->Status, tc.WantStatus);
    auto seen = s.Requests();
    if (tc.WantMethod) {
      ASSERT_EQ(seen.size(), before + 2);
      EXPECT_EQ(seen.back().Method, tc.WantMethod);
      EXPECT_EQ(seen.back().Target, "/to");
      EXPECT_FALSE(seen.back().Has("Transfer-Encoding"));
    } else {
      EXPECT_EQ(seen.size(), before + 1);
    }
  }
}

TEST(FetchTest, ProxyVariablesOfTheEnvironmentAreIgnored) {
  TestServer s([](Exchange& ex) { ex.Reply(200, "direct"); });
  const char* vars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "all_proxy", "ALL_PROXY"};
  // The variables name another port than the server's, so a client that obeyed them would not get
  // "direct" back. They are set before the client is made and stay until the fetch is over, which
  // covers a lookup at either moment.
  for (const char* v : vars) setenv(v, "http://127.0.0.1:9", 1);
  auto c = Client::New({});
  auto r = Fetch(bg(), *c, mustRequest("GET", s.URL("/")));
  // The environment belongs to the whole process. The variables go before the first ASSERT, since
  // a failed ASSERT leaves the function and would carry them into later tests.
  for (const char* v : vars) unsetenv(v);
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(r->second, "direct");
}

// An HTTP error status is a result, not a failure: callers have to look at Status themselves, and
// the body that explains the error is still delivered.
TEST(FetchTest, ErrorStatusesAreAnswersWithTheirBodies) {
  TestServer s([](Exchange& ex) { ex.Reply(404, "not here"); });
  auto c = Client::New({});
  auto r = Fetch(bg(), *c, mustRequest("GET", s.URL("/missing")));
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(r->first.Status, 404);
  EXPECT_EQ(r->second, "not here");
}

// The head holds the final response's fields in arrival order, repeats and empty values kept,
// with neither an interim response's fields nor the trailers of a chunked body.
TEST(FetchTest, ResponseHeadHoldsTheFinalFieldsOnly) {
  struct Case {
    const char* Name;
    const char* Raw;
    std::vector<std::pair<std::string, std::string>> Want;
  };
  // In the first row "X-A:  one " must come out as "one", with the blanks around the value
  // removed. X-A and x-a stay two separate fields with their own spelling, and X-Empty is kept
  // with an empty value.
  const Case cases[] = {
      {"plain",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-A:  one \r\nx-a: two\r\nX-Empty:\r\n\r\nok",
       {{"Content-Length", "2"}, {"X-A", "one"}, {"x-a", "two"}, {"X-Empty", ""}}},
      {"after 103",
       "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-B: b\r\n\r\nok",
       {{"Content-Length", "2"}, {"X-B", "b"}}},
      {"trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\n\r\n"
       "2\r\nok\r\n0\r\nX-T: late\r\n\r\n",
       {{"Transfer-Encoding", "chunked"}, {"Trailer", "X-T"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    TestServer s([&](Exchange& ex) { ex.Write(tc.Raw); });
    auto c = Client::New({});
    auto r = Fetch(bg(), *c, mustRequest("GET", s.URL("/")));
    ASSERT_TRUE(r) << r.error().Message;
    // Fields are copied into plain pairs so that one comparison checks names, values, order and
    // number together. An added, merged or reordered field fails the row.
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& h : r->first.Headers) got.emplace_back(h.Name, h.Value);
    EXPECT_EQ(got, tc.Want);
    EXPECT_EQ(r->second, "ok");
    EXPECT_FALSE(r->first.HasHeader("Link"));
  }
}

TEST(FetchTest, ResetMidBodyKeepsTheHeadAndReportsABodyError) {
  TestServer s([](Exchange& ex) {
    ex.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n");
    ex.Write(std::string(100000, 'a'));
    // A reset can throw away data that has not been delivered yet. The pause gives the 100000
    // bytes time to reach the client, which the exact counts below depend on.
    std::this_thread::sleep_for(50ms);
    ex.Reset();
  });
  auto c = Client::New({});
  std::int64_t seen = 0;
  auto r = c->Do(bg(), mustRequest("GET", s.URL("/big")),
                 [&](const ResponseHead& h, std::span<const char> b) {
                   EXPECT_EQ(h.Status, 200);
                   seen += static_cast<std::int64_t>(b.size());
                   return Flow::kContinue;
                 });
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(r->Status, 200);
  // Once the head has arrived, Do returns a value and puts a later failure into BodyError.
  // Checking only whether the result holds a value would take this cut body, 100000 of 1000000
  // bytes, for a whole one.
  ASSERT_TRUE(r->BodyError);
  EXPECT_EQ(r->BodyError->Code, Errc::kNetwork);
  EXPECT_EQ(seen, 100000);
  EXPECT_EQ(r->BodyBytes, 100000);
}

// Curl reports a sink that stops as a write error, but to the caller it is a wanted end: Stopped
// is set and BodyError stays empty. The server would go on sending, so Do returns here only
// because the sink stopped it.
TEST(FetchTest, SinkStopEndsTheTransferAsFinished) {
  TestServer s(streamForever);
  auto c = Client::New({});
  auto r = c->Do(bg(), mustRequest("GET", s.URL("/inf")),
                 [](const ResponseHead&, std::span<const char>) { return Flow::kStop; });
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_TRUE(r->Stopped);
  EXPECT_FALSE(r->BodyError);
  EXPECT_GT(r->BodyBytes, 0);
}

// An ended context stops a request within 100 ms whatever it is waiting for.
TEST(FetchTest, EndedContextStopsEveryPhaseAtOnce) {
  FullListener full;
  TestServer stall([](Exchange& ex) {
    const auto& t = ex.Request().Target;
    if (t == "/body") {
      ex.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nabc");
    } else if (t == "/stream") {
      streamForever(ex);
      return;
    }
    ex.Stall();  // "/head" and "/upload": nothing read, nothing answered
  });
  // HeadExpected decides where the error has to show up. Before the head has arrived Do itself
  // fails; after it Do succeeds and BodyError holds the reason.
  struct Case {
    const char* Name;
    std::string URL;
    bool Upload;
    bool HeadExpected;
  } cases[] = {
      {"connect", "http://127.0.0.1:" + std::to_string(full.Port()) + "/", false, false},
      {"waiting for the head", stall.URL("/head"), false, false},
      {"stalled body", stall.URL("/body"), false, true},
      {"flowing body", stall.URL("/stream"), false, true},
      {"upload", stall.URL("/upload"), true, false},
  };
  for (const auto& tc : cases) {
    for (bool by_deadline : {false, true}) {
      SCOPED_TRACE(std::string(tc.Name) + (by_deadline ? " (deadline)" : " (cancel)"));
      auto c = Client::New({});
      Ctx parent = Context::WithCancel(bg());
      Ctx ctx = by_deadline ? Context::WithTimeout(parent, 300ms) : parent;
      auto req = mustRequest(tc.Upload ? "PUT" : "GET", tc.URL);
      // This source never returns 0, so the upload has no end of its own and only the context can
      // stop it.
      if (tc.Upload) req.Body = [](std::span<char> b) -> Result<std::size_t> { return b.size(); };
      // Do blocks until the request ends, so it runs on another thread while this one ends the
      // context and takes the time.
      auto fut = std::async(std::launch::async, [&] { return c->Do(ctx, req); });
      Clock::time_point ended;
      if (by_deadline) {
        ctx->Wait();
        ended = Clock::now();
      } else {
        // The 300 ms let the request get into the phase under test before it is cancelled. The
        // time is taken just before Cancel, so the 100 ms limit includes the cancelling itself.
        std::this_thread::sleep_for(300ms);
        ended = Clock::now();
        parent->Cancel();
      }
      ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
      auto took = Clock::now() - ended;
      EXPECT_LT(took, 100ms);
      auto r = fut.get();
      Errc want = by_deadline ? Errc::kDeadline : Errc::kCancelled;
      if (tc.HeadExpected) {
        ASSERT_TRUE(r) << r.error().Message;
        ASSERT_TRUE(r->BodyError);
        EXPECT_EQ(r->BodyError->Code, want);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Code, want) << r.error().Message;
      }
    }
  }
}

// Zero connections is the point here: the context is checked before dialling, so a request that is
// already cancelled costs the server nothing.
TEST(FetchTest, ContextThatHasEndedBeforeTheRequestSendsNothing) {
  TestServer s([](Exchange& ex) { ex.Reply(200, ""); });
  auto c = Client::New({});
  Ctx ctx = Context::WithCancel(bg());
  ctx->Cancel();
  auto r = c->Do(ctx, mustRequest("GET", s.URL("/")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, Errc::kCancelled);
  EXPECT_EQ(s.Connections(), 0);
}

// The redirect uses up 200 ms and /stall gives no answer, so only the client's own 400 ms can end
// the request. It reports kDeadline, the same code as a context whose time has run out.
TEST(FetchTest, ClientTimeOutBoundsTheWholeRequest) {
  TestServer s([](Exchange& ex) {
    if (ex.Request().Target == "/slow-redirect") {
      std::this_thread::sleep_for(200ms);
      ex.Reply(302, "", "Location: /stall\r\n");
      return;
    }
    ex.Stall();
  });
  ClientOptions o;
  o.Timeout = 400ms;
  auto c = Client::New(o);
  auto start = Clock::now();
  auto r = c->Do(bg(), mustRequest("GET", s.URL("/slow-redirect")));
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, Errc::kDeadline);
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 1s);
}

TEST(FetchTest, PoolsIdleConnectionsAndGivesConcurrentRequestsTheirOwn) {
  TestServer s([](Exchange& ex) {
    if (ex.Request().Target == "/slow") std::this_thread::sleep_for(300ms);
    ex.Reply(200, "x");
  });
  // With Multiplex off, requests that overlap need a connection each, and the connection counts
  // below rest on that.
  auto c = Client::New(ClientOptions{}, {.Multiplex = false});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Fetch(bg(), *c, mustRequest("GET", s.URL("/"))));
  EXPECT_EQ(s.Connections(), 1);
  std::vector<std::future<Result<Response>>> futs;
  // The handler holds each /slow request for 300 ms, so the four calls, each on its own thread,
  // are in flight together and cannot take turns on the one idle connection.
  for (int i = 0; i < 4; ++i)
    futs.push_back(std::async(std::launch::async,
                              [&] { return c->Do(bg(), mustRequest("GET", s.URL("/slow"))); }));
  for (auto& f : futs) EXPECT_TRUE(f.get());
  // The idle one is reused by one of them; the other three connect.
  EXPECT_EQ(s.Connections(), 4);
  EXPECT_EQ(c->ConnectionsOpened(), 4);
}

// Started requests run side by side on the driver's one thread: the four slow ones overlap,
// the stalled one ends with its context, the bad URL fails on the caller's thread, and a
// client destroyed with a request in flight still calls its done.
TEST(FetchTest, StartedRequestsRunTogetherAndEachEndsOnce) {
  TestServer s([](Exchange& ex) {
    if (ex.Request().Target == "/stall") return ex.Stall();
    std::this_thread::sleep_for(300ms);
    ex.Reply(200, "pong");
  });
  auto c = Client::New(ClientOptions{}, {.Multiplex = false});
  std::mutex mu;
  std::vector<std::pair<std::string, Result<Response>>> ends;
  // The slow answers take 300 ms, so all five requests are counted before the first one ends. That
  // way the count falls to 0 once, at the last end, and the promise is set once.
  std::atomic<int> left{0};
  std::promise<void> all;
  auto start = [&](const Ctx& ctx, std::string url) {
    ++left;
    // The callback outlives this call of start, so url is captured by value. The rest is captured
    // by reference because it belongs to the test body, which waits for the callbacks.
    c->Start(ctx, mustRequest("GET", url), [&, url](Result<Response> r) {
      {
        std::lock_guard lk(mu);
        ends.emplace_back(url, std::move(r));
      }
      if (--left == 0) all.set_value();
    });
  };
  const auto t0 = Clock::now();
  for (int i = 0; i < 4; ++i) start(bg(), s.URL("/slow" + std::to_string(i)));
  Ctx short_ctx = Context::WithTimeout(bg(), 500ms);
  start(short_ctx, s.URL("/stall"));
  ASSERT_EQ(all.get_future().wait_for(3s), std::future_status::ready);
  // One after another, the four slow requests alone would take 1200 ms. Side by side the longest
  // is the stalled one with its 500 ms, so 1100 ms tells the two apart.
  EXPECT_LT(Clock::now() - t0, 1100ms);
  ASSERT_EQ(ends.size(), 5u);
  for (auto& [url, r] : ends) {
    SCOPED_TRACE(url);
    if (url.ends_with("/stall")) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Code, Errc::kDeadline);
    } else {
      ASSERT_TRUE(r) << r.error().Message;
      EXPECT_EQ(r->Status, 200);
      EXPECT_EQ(r->BodyBytes, 4);
    }
  }

  bool bad_done = false;
  Request bad;
  bad.URL = "notaurl";
  // The plain bool is read right after Start returns, which works only because a request that
  // cannot be started calls its done before that.
  c->Start(bg(), bad, [&](Result<Response> r) { bad_done = !r.has_value(); });
  EXPECT_TRUE(bad_done);

  std::atomic<bool> closed_done{false};
  c->Start(bg(), mustRequest("GET", s.URL("/stall")),
           [&](Result<Response> r) { closed_done = !r.has_value(); });
  // Destroying the client has to wait until the pending done has run: the flag is read on the next
  // line, and the callback refers to a local of this test.
  c.reset();
  EXPECT_TRUE(closed_done);
}

// Counted requests run on connections of their own, so the counters are theirs alone, and
// every connection they used is closed (and counted) by the time Do returns.
TEST(FetchTest, TCPCountersComeFromTheRequestsOwnClosedConnections) {
  TestServer s([](Exchange& ex) {
    ex.DrainBody(SIZE_MAX);
    ex.Reply(200, "x");
  });
  auto c = Client::New(ClientOptions{}, {.Multiplex = false});
  ASSERT_TRUE(Fetch(bg(), *c, mustRequest("GET", s.URL("/warm"))));  // an idle connection
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // The request holds only a pointer to the counters, so they must live until Do returns. A
    // fresh set for each round keeps the second round's numbers apart from the first's.
    TCPCounters tcp;
    std::int64_t left = 4 * 1024 * 1024;
    auto req = mustRequest("PUT", s.URL("/slurp"));
    req.Body = [&](std::span<char> buf) -> Result<std::size_t> {
      auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, buf.size()));
      std::memset(buf.data(), 0, n);
      left -= static_cast<std::int64_t>(n);
      return n;
    };
    req.TCPCounters = &tcp;
    auto r = c->Do(bg(), req);
    ASSERT_TRUE(r) << r.error().Message;
    EXPECT_EQ(r->Status, 200);
    // Loopback segments are large, but 4 MiB cannot go in fewer than 64 of 64 KiB.
    EXPECT_GE(tcp.SegsOut, 64);
    // The loopback drops nothing; the kernel may still probe the tail once or twice while the
    // peer delays its acknowledgement, and counts that as sent again.
    EXPECT_LE(tcp.Retrans, 3);
  }
  // One connection for the warm-up and one for each of the two counted requests. The counted ones
  // did not take the idle connection, although it was free.
  EXPECT_EQ(s.Connections(), 3);
  EXPECT_EQ(c->ConnectionsOpened(), 3);
  // The idle connection of the first request is still pooled for uncounted ones.
  ASSERT_TRUE(Fetch(bg(), *c, mustRequest("GET", s.URL("/again"))));
  EXPECT_EQ(s.Connections(), 3);
}

TEST(FetchTest, BindsTheSourceAddress) {
  TestServer s([](Exchange& ex) { ex.Reply(200, ""); });
  ClientOptions o;
  o.LocalAddress = netif::ParseAddr("127.0.0.5");
  auto c = Client::New(o);
  ASSERT_TRUE(c->Do(bg(), mustRequest("GET", s.URL("/"))));
  EXPECT_EQ(s.Requests().at(0).Peer, "127.0.0.5");
}

// Clients on one driver share its one thread. Its pool keeps the connections of the first
// client's source and mark only: a client that binds another source neither takes a pooled
// connection nor leaves its own behind, while a second client dialling like the first reuses.
TEST(FetchTest, ClientsOnOneDriverShareItsThreadAndPoolOnlyLikeDialledConnections) {
  TestServer s([](Exchange& ex) { ex.Reply(200, "x"); });
  tarnvale::testing::ThreadStarts starts;
  auto driver = Driver::New({.Multiplex = false});
  ClientOptions a, b;
  a.LocalAddress = netif::ParseAddr("127.0.0.5");
  b.LocalAddress = netif::ParseAddr("127.0.0.6");
  auto first = Client::New(driver, a);
  auto other = Client::New(driver, b);
  auto like_first = Client::New(driver, a);
  // The order matters. The first client dials connection 1 and leaves it pooled; the second binds
  // another source, dials 2 and does not leave it behind; the third matches the first and reuses
  // 1; the second then has to dial 3.
  for (Client* c : {first.get(), other.get(), like_first.get(), other.get()}) {
    auto r = Fetch(bg(), *c, mustRequest("GET", s.URL("/")));
    ASSERT_TRUE(r) << r.error().Message;
  }
  std::vector<std::string> peers;
  std::vector<int> conns;
  for (const auto& seen : s.Requests()) {
    peers.push_back(seen.Peer);
    conns.push_back(seen.Connection);
  }
  EXPECT_THAT(peers, ::testing::ElementsAre("127.0.0.5", "127.0.0.6", "127.0.0.5", "127.0.0.6"));
  EXPECT_THAT(conns, ::testing::ElementsAre(1, 2, 1, 3));
  EXPECT_EQ(first->ConnectionsOpened(), 1);
  // ConnectionsOpened counts for each client, not for the driver: a client that only reused a
  // pooled connection reports 0.
  EXPECT_EQ(like_first->ConnectionsOpened(), 0);
  EXPECT_EQ(other->ConnectionsOpened(), 2);
  EXPECT_EQ(starts.Started("tv-fetch"), 1);  // one thread for the three clients
}

TEST(FetchTest, PinsTheExactServerNameOnly) {
  TestServer s([](Exchange& ex) { ex.Reply(200, ex.Request().Header("Host")); }, "127.0.0.3");
  std::string port = std::to_string(s.Port());
  ClientOptions o;
  // Names under .invalid are reserved and do not resolve, so the server can be reached only
  // through the pinned address. The Host field must still carry the name and port from the URL,
  // not the address.
  o.ServerName = "measure.invalid";
  o.PinAddress = "127.0.0.3";
  auto c = Client::New(o);
  auto r = Fetch(bg(), *c, mustRequest("GET", "http://measure.invalid:" + port + "/x"));
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(r->second, "measure.invalid:" + port);

  // An IPv6 pin cannot be reached: connections are IPv4 only.
  o.PinAddress = "::1";
  auto c6 = Client::New(o);
  auto r6 = Fetch(bg(), *c6, mustRequest("GET", "http://measure.invalid:" + port + "/x"));
  ASSERT_FALSE(r6);
  EXPECT_EQ(r6.error().Code, Errc::kNetwork);
  EXPECT_EQ(s.Requests().size(), 1u);
}

TEST(FetchTest, RejectsWhatCannotBeSent) {
  EXPECT_FALSE(NewRequest("G ET", "http://127.0.0.1/"));
  EXPECT_FALSE(NewRequest("GET", "http://[::1/"));
  auto c = Client::New({});
  // NewRequest accepts these three and Do turns them down: a scheme that is not HTTP, a URL
  // without a scheme and one with an empty host. The error quotes the URL so that a caller can
  // tell which request it belongs to.
  for (const char* url : {"ftp://127.0.0.1/x", "/relative", "http:///nohost"}) {
    SCOPED_TRACE(url);
    auto req = NewRequest("GET", url);
    ASSERT_TRUE(req);
    auto r = c->Do(bg(), *req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code, Errc::kParse);
    EXPECT_THAT(r.error().Message, HasSubstr(std::string("Get \"") + url + "\""));
  }
}

}  // namespace
}  // namespace tarnvale::platform::fetch
