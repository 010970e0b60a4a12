/*
 * Checks a transfer round from its small parts up to whole rounds over loopback sockets. The
 * result arithmetic, the readers and the upload piece size are called directly, while the progress
 * task runs in its own thread on a clock that the test moves by hand. Whole rounds go through
 * RunTransfer: Nodes supplies servers and clients pinned to them, the URL path picks the behaviour
 * in measureService, and the returned RoundResult is compared with the requests the servers
 * recorded. The last tests watch or refuse thread starts by name, to show how many tasks a round
 * starts and that it leaves none running.
 */
#include "wan/transfer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/testing/http_server.hpp"
#include "platform/testing/manual_time.hpp"
#include "platform/testing/thread_starts.hpp"
#include "wan/client.hpp"
#include "wan/transfer_internal.hpp"

namespace tarnvale::wan {
namespace {

using namespace std::chrono_literals;
using namespace internal;
using platform::Clock;
using platform::Context;
using platform::Ctx;
using platform::fetch::ClientPtr;
using tarnvale::testing::Exchange;
using tarnvale::testing::ManualTime;
using tarnvale::testing::TestServer;
using tarnvale::testing::ThreadStarts;

// The .invalid domain is reserved and does not resolve, so a request reaches a node only because
// its client is pinned to an address.
constexpr std::string_view kHost = "measure.invalid";
constexpr std::int64_t kRead = 262144;  // the download read size

// Mbps is bytes * 8 / 1e6 per second, kept to one decimal with halves going away from zero: 31250
// bytes in 1 s is 0.25, told as 0.3, where half-to-even would give 0.2. A zero duration is
// reckoned as one second for the rate, which avoids a division by zero, but is still told as 0 ms.
TEST(FinishRoundTest, RoundsRateHalfAwayAndTruncatesDuration) {
  struct Case {
    std::int64_t Total;
    Clock::duration Elapsed;
    std::int32_t Failures;
    double Mbps;
    std::int64_t DurationMs;
    // Sizes use binary units: 31250 / 1024 = 30.5 gives "31 KiB", and 1250000 / 1048576 = 1.19
    // gives "1.2 MiB".
    const char* BytesStr;
    bool Fault;
  } cases[] = {
      {31250, 1s, 0, 0.3, 1000, "31 KiB", false},       // 0.25 Mbps
      {93750, 1s, 0, 0.8, 1000, "92 KiB", false},       // 0.75 Mbps
      {1250000, 1s, 0, 10, 1000, "1.2 MiB", false},     // exactly 10 Mbps
      {1250000, 0ns, 0, 10, 0, "1.2 MiB", false},       // no time counts as one second
      {0, 1234900us, 2, 0, 1234, "0 B", true},          // 1234.9 ms
      {6250000, 2500ms, 1, 20, 2500, "6.0 MiB", true},  // 20 Mbps over 2.5 s
      {1, 3s, 0, 0, 3000, "1 B", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Total);
    RoundResult r = FinishRound(Direction::kDownload, 8, c.Total, c.Elapsed, c.Failures);
    EXPECT_EQ(r.Direction, "download");
    EXPECT_EQ(r.Threads, 8);
    EXPECT_EQ(r.TotalBytes, c.Total);
    EXPECT_DOUBLE_EQ(r.Mbps, c.Mbps);
    EXPECT_EQ(r.DurationMs, c.DurationMs);
    EXPECT_EQ(r.BytesStr, c.BytesStr);
    EXPECT_EQ(r.Fault, c.Fault);
  }
}

TEST(RoundResultTest, JSONKeepsEveryKeyInOrder) {
  // The worker count and one failure are filled in on purpose, yet the expected text ends at
  // "fault": these fields are for C++ callers and must stay out of the JSON.
  RoundResult r{"upload", 4, 12.5, 0, "", 0, false, {}, 4, {{500, "HTTP 500"}}};
  EXPECT_EQ(platform::json::Encode(r),
            R"({"direction":"upload","threads":4,"mbps":12.5,"total_bytes":0,"bytes_str":"",)"
            R"("duration_ms":0,"fault":false})");
}

TEST(ReadersTest, ZeroReaderDeliversItsBytesThenEnds) {
  ZeroReader z{10};
  char buf[4];
  std::vector<std::size_t> got;
  for (int i = 0; i < 5; ++i) {
    // Refilling with a non-zero pattern proves that the zeros come from this read and not from the
    // one before.
    std::memset(buf, 0x55, sizeof buf);
    auto n = z.Read(buf);
    ASSERT_TRUE(n);
    got.push_back(*n);
    for (std::size_t k = 0; k < *n; ++k) EXPECT_EQ(buf[k], 0);
  }
  // Ten bytes through a buffer of four come as 4, 4 and 2. The two zero counts after that show
  // that the end is stable when the reader is asked again.
  EXPECT_EQ(got, (std::vector<std::size_t>{4, 4, 2, 0, 0}));
  EXPECT_EQ(z.Remaining, 0);
  // A negative size must behave as an empty source; turned into an unsigned count, -5 would become
  // a huge length.
  for (std::int64_t none : {0, -5}) {
    ZeroReader e{none};
    EXPECT_EQ(*e.Read(buf), 0u);
  }
}

// With KeepsZeros a buffer is written only where the last read left zeros that its client could
// not have touched. Before each read the steps scribble on the buffer behind the part the read
// is given, where the client may put its framing.
TEST(ReadersTest, ZeroReaderThatKeepsZerosWritesOnlyWhatItHasNotZeroed) {
  // Memory of what is already zero may reach no further than the last read. After the 60-byte
  // read, bytes 60 to 99 of the first buffer hold 0x55 again, so the next 100-byte read has to
  // write them although an earlier read had zeroed them.
  ZeroReader z{1000, /*KeepsZeros=*/true};
  std::vector<char> a(300, 0x55), b(300, 0x55);
  struct Step {
    const char* Name;
    std::vector<char>* Buf;
    std::size_t Size;
    // The first six reads take 100 + 100 + 60 + 100 + 250 + 200 = 810 of the 1000 bytes, which
    // leaves 190 for the seventh although it offers room for 200.
    std::size_t Want;
  } const steps[] = {
      {"first read zeroes", &a, 100, 100},
      {"the same part again", &a, 100, 100},
      {"a smaller part of it", &a, 60, 60},
      {"a larger part after the smaller one", &a, 100, 100},
      {"another buffer", &b, 250, 250},
      {"back to the first", &a, 200, 200},
      {"short read at the end", &a, 200, 190},
      {"then the end", &a, 200, 0},
  };
  std::int64_t left = 1000;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.Name);
    std::fill(st.Buf->begin() + static_cast<std::ptrdiff_t>(st.Size), st.Buf->end(), 0x55);
    auto n = z.Read(std::span<char>(st.Buf->data(), st.Size));
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, st.Want);
    left -= static_cast<std::int64_t>(*n);
    EXPECT_EQ(z.Remaining, left);
    // ASSERT ends the test at the first wrong byte, so one bad step does not print hundreds of
    // failures.
    for (std::size_t k = 0; k < *n; ++k) ASSERT_EQ((*st.Buf)[k], 0) << k;
  }
}

// The pieces of all workers together aim at 4 MiB, held between 64 KiB and 512 KiB per worker.
// Nine workers get 4194304 / 9 = 466033, rounded down; 256 workers would get 16 KiB but are lifted
// to 64 KiB, so they use 16 MiB in all. Zero workers must give the upper limit and not divide by
// zero.
TEST(ReadersTest, UploadPiecesShareTheRoundsBudget) {
  struct Case {
    std::size_t Workers, Piece;
  } const cases[] = {{0, 512 << 10},  {1, 512 << 10}, {8, 512 << 10}, {9, 466033},
                     {16, 256 << 10}, {64, 64 << 10}, {256, 64 << 10}};
  for (const auto& c : cases) EXPECT_EQ(UploadPieceSize(c.Workers), c.Piece) << c.Workers;
}

TEST(ReadersTest, CountingReaderCountsWhatPassesIntoBothCounters) {
  // Starting at 100 shows that the reader adds to the shared counter and does not store its own
  // count there: 70000 bytes, read as 32768, 32768 and 4464, end at 70100.
  std::atomic<std::int64_t> shared{100};
  ZeroReader z{70000};
  CountingReader c{z, shared};
  std::vector<char> buf(32768);
  std::size_t sum = 0;
  for (;;) {
    auto n = c.Read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    sum += *n;
    EXPECT_EQ(c.Count.load(), static_cast<std::int64_t>(sum));
  }
  EXPECT_EQ(sum, 70000u);
  EXPECT_EQ(shared.load(), 70100);
}

// One progress call as the test saw it: At is the manual clock's offset from the round's start,
// the other fields are the arguments of the callback.
struct Tick {
  Clock::duration At;
  std::int64_t Bytes;
  double Mbps;
  double Secs;
};

// The ticks a progress task makes, on a clock the test moves.
struct Ticks {
  // Got is filled on the progress thread while the test thread polls its size, so both go through
  // this mutex until the progress thread is joined.
  std::mutex Mu;
  std::vector<Tick> Got;
  // Takes the lock itself, so code that already holds Mu, such as the progress callbacks, must
  // read Got directly: std::mutex is not recursive.
  std::size_t Count() {
    std::lock_guard lock(Mu);
    return Got.size();
  }
};

TEST(ProgressTest, TicksOnThePeriodAndStopsWithTheRound) {
  ManualTime time;
  Ctx round = Context::WithCancel(Context::Background());
  std::atomic<std::int64_t> total{1000000};
  Ticks ticks;
  const auto start = time.Now();
  std::thread t([&] {
    RunProgress(
        round, start, 40ms, Direction::kDownload, total,
        [&](Direction dir, double mbps, std::int64_t bytes, double secs) {
          EXPECT_EQ(dir, Direction::kDownload);
          std::lock_guard lock(ticks.Mu);
          ticks.Got.push_back({time.Now() - start, bytes, mbps, secs});
        },
        time);
  });
  ASSERT_TRUE(time.Settle(1));
  for (std::size_t n = 1; n <= 5; ++n) {
    // 25 ms and the 15 ms below make one 40 ms period, so the count must stay at n - 1 after the
    // first move and reach n after the second.
    time.Advance(25ms);  // short of the period: no tick
    ASSERT_TRUE(time.Settle(1, [&] { return ticks.Count() == n - 1; }));
    time.Advance(15ms);
    ASSERT_TRUE(time.Settle(1, [&] { return ticks.Count() == n; })) << n;
  }
  // The progress task runs until its round ends, so the cancel has to come before the join, which
  // would otherwise wait forever.
  round->Cancel();
  t.join();
  // One second covers 25 more periods, so a task that outlived its round would show up in the
  // count.
  time.Advance(1s);
  EXPECT_EQ(ticks.Count(), 5u);  // nothing after the return
  for (std::size_t i = 0; i < ticks.Got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ticks.Got[i].At, 40ms * static_cast<int>(i + 1));
    EXPECT_EQ(ticks.Got[i].Bytes, 1000000);
    EXPECT_DOUBLE_EQ(ticks.Got[i].Secs, 0.04 * static_cast<double>(i + 1));
    // The rate is the mean since the start and not the rate of the last period. The fixed total of
    // 1000000 bytes is 8 Mbit, which gives 200 Mbps at 0.04 s and 40 Mbps at 0.2 s.
    EXPECT_NEAR(ticks.Got[i].Mbps, 8.0 / ticks.Got[i].Secs, 1e-9);
  }
}

TEST(ProgressTest, SlowCallbackLeavesAtMostOneTickPending) {
  ManualTime time;
  Ctx round = Context::WithCancel(Context::Background());
  std::atomic<std::int64_t> total{0};
  Ticks ticks;
  const auto start = time.Now();
  std::thread t([&] {
    RunProgress(
        round, start, 40ms, Direction::kUpload, total,
        [&](Direction, double, std::int64_t, double) {
          std::lock_guard lock(ticks.Mu);
          ticks.Got.push_back({time.Now() - start, 0, 0, 0});
          // The callback moves the clock from 40 ms to 170 ms from inside its own call, after
          // recording its tick. The task thus returns to a clock that has passed three grid
          // points.
          if (ticks.Got.size() == 1) time.Advance(130ms);  // the first call takes 130 ms
        },
        time);
  });
  ASSERT_TRUE(time.Settle(1));
  time.Advance(40ms);
  // The ticks missed during the slow call (80, 120, 160) collapse into one that runs at once...
  ASSERT_TRUE(time.Settle(1, [&] { return ticks.Count() == 2; }));
  // ...and only one: the next waits for the grid (200).
  time.Advance(29ms);
  // The clock stands at 170 + 29 = 199 ms here. A task that counted its period from the late tick
  // would wait until 210 ms and miss the check at 200 ms.
  ASSERT_TRUE(time.Settle(1, [&] { return ticks.Count() == 2; }));
  time.Advance(1ms);
  ASSERT_TRUE(time.Settle(1, [&] { return ticks.Count() == 3; }));
  round->Cancel();
  t.join();
  std::vector<Clock::duration> at;
  for (const Tick& k : ticks.Got) at.push_back(k.At);
  EXPECT_EQ(at, (std::vector<Clock::duration>{40ms, 170ms, 200ms}));
}

// Measurement nodes: the same port on several loopback addresses, all answering `handler`.
struct Nodes {
  std::vector<std::unique_ptr<TestServer>> Servers;
  int Port = 0;
  // The first server is created with port 0, so the system picks a free port. The later ones ask
  // for that same port on the next address, because one URL with one port has to fit all nodes.
  Nodes(int n, const TestServer::Handler& handler) {
    for (int i = 0; i < n; ++i) {
      Servers.push_back(
          std::make_unique<TestServer>(handler, "127.0.0." + std::to_string(i + 1), Port));
      Port = Servers.back()->Port();
    }
  }
  std::string URL(std::string_view path) const {
    return "http://" + std::string(kHost) + ":" + std::to_string(Port) + std::string(path);
  }
  // Client i is pinned to the address of server i. Each call builds new clients, so two calls do
  // not hand out the same objects.
  std::vector<ClientPtr> Clients(std::chrono::milliseconds timeout = 20s) const {
    std::vector<ClientPtr> out;
    for (std::size_t i = 0; i < Servers.size(); ++i)
      out.push_back(
          NewPinnedClientForInterface(kHost, "127.0.0." + std::to_string(i + 1), {}, timeout));
    return out;
  }
  // Requests are listed node by node, so the order says nothing about which node was reached
  // first.
  std::vector<testing::SeenRequest> Requests() const {
    std::vector<testing::SeenRequest> all;
    for (const auto& s : Servers)
      for (auto& r : s->Requests()) all.push_back(r);
    return all;
  }
};

void streamZeros(Exchange& ex) {
  // The announced 100 GB are far more than a round takes, so the client has to end the transfer.
  // The loop stops when a write fails, which happens once the client has closed its end.
  ex.Write("HTTP/1.1 200 OK\r\nContent-Length: 100000000000\r\n\r\n");
  std::string chunk(64 * 1024, '\0');
  while (ex.Write(chunk)) {
  }
  ex.Close();
}

// The measurement service, with faults chosen by path.
void measureService(Exchange& ex) {
  const std::string& t = ex.Request().Target;
  if (t == "/large") return streamZeros(ex);
  if (t == "/404") {
    ex.Reply(404, "no");
    return;
  }
  if (t == "/trickle") {  // some bytes, then nothing
    // Only 1000 of the announced 1000000 bytes are sent, so the body stays incomplete and the
    // client's deadline has to end the request.
    ex.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, '\0'));
    return ex.Stall();
  }
  if (t == "/stall") return ex.Stall();
  if (t == "/slurp") {
    std::size_t n = ex.DrainBody(SIZE_MAX);
    ex.Reply(200, std::to_string(n));
    return;
  }
  if (t == "/slurp-zeros") {  // 422 unless every byte of the body is zero
    // The verdict travels back as a status because the client side cannot see what arrived: a
    // stray byte gives 422, which the round then reports as a fault.
    std::string body = ex.ReadBody();
    bool zeros = std::all_of(body.begin(), body.end(), [](char c) { return c == 0; });
    ex.Reply(zeros ? 200 : 422, std::to_string(body.size()));
    return;
  }
  if (t == "/slurp-500") {  // refuses after 10 MB
    ex.DrainBody(10000000);
    ex.Reply(500, "full", "Connection: close\r\n");
    // Keep reading until the client stops sending: closing with unread bytes would reset the
    // connection, and the client might see the reset before the answer.
    ex.DrainBody(SIZE_MAX);
    return ex.Close();
  }
  if (t == "/slurp-capped") {  // a sink that takes bodies of at most 1 MB, as nginx caps them
    const std::string length = ex.Request().Header("Content-Length");
    // A chunked request has no Content-Length and is refused whatever its size. The empty check
    // must stand first, since std::stoll throws on an empty string.
    if (length.empty() || std::stoll(length) > 1000000) {
      ex.Reply(413, "too large", "Connection: close\r\n");
      return ex.Close();
    }
    ex.Reply(200, std::to_string(ex.DrainBody(SIZE_MAX)));
    return;
  }
  if (t == "/slurp-silent") {  // swallows everything and never answers
    ex.DrainBody(SIZE_MAX);
    return ex.Stall();
  }
  ex.Reply(400, "?");
}

// With no client there is nothing to run, so the result is a fault with the requested thread count
// kept. BytesStr stays empty here, whereas a round that finished with no bytes says "0 B".
TEST(RunTransferTest, EmptyClientListReturnsAtOnceWithFault) {
  bool called = false;
  RoundResult r = RunTransfer(Context::Background(), {}, "http://x/", Direction::kDownload, 100, 1s,
                              8, [&](Direction, double, std::int64_t, double) { called = true; });
  EXPECT_FALSE(called);
  EXPECT_EQ(r.Direction, "download");
  EXPECT_EQ(r.Threads, 8);
  EXPECT_TRUE(r.Fault);
  EXPECT_EQ(r.TotalBytes, 0);
  EXPECT_EQ(r.BytesStr, "");
  EXPECT_EQ(r.DurationMs, 0);
  EXPECT_EQ(r.Mbps, 0);
}

// No worker means no failure, so Fault stays false, and the round returns well before the
// one-second deadline without opening a connection.
TEST(RunTransferTest, NoWorkersEndsAtOnceWithoutFault) {
  Nodes nodes(1, measureService);
  for (int threads : {0, -3}) {
    SCOPED_TRACE(threads);
    RoundResult r = RunTransfer(Context::Background(), nodes.Clients(), nodes.URL("/large"),
                                Direction::kDownload, 1000, 1s, threads, nullptr);
    EXPECT_EQ(r.Threads, threads);
    EXPECT_FALSE(r.Fault);
    EXPECT_EQ(r.TotalBytes, 0);
    EXPECT_EQ(r.BytesStr, "0 B");
    EXPECT_LT(r.DurationMs, 100);
  }
  EXPECT_EQ(nodes.Servers[0]->Connections(), 0);
}

// The 5 s request limit must not be waited out: an ended context fails the workers before a
// request reaches a node, in both directions.
TEST(RunTransferTest, EndedContextFailsEveryWorkerAtOnce) {
  Nodes nodes(2, measureService);
  Ctx ctx = Context::WithCancel(Context::Background());
  ctx->Cancel();
  for (Direction dir : {Direction::kDownload, Direction::kUpload}) {
    SCOPED_TRACE(DirectionName(dir));
    RoundResult r = RunTransfer(ctx, nodes.Clients(),
                                nodes.URL(dir == Direction::kDownload ? "/large" : "/slurp"), dir,
                                1 << 20, 5s, 4, nullptr);
    EXPECT_TRUE(r.Fault);
    EXPECT_EQ(r.TotalBytes, 0);
    EXPECT_LT(r.DurationMs, 100);
  }
  EXPECT_EQ(nodes.Requests().size(), 0u);
}

TEST(RunTransferTest, WorkersTakeClientsInTurnAndStopNearTheirCap) {
  Nodes nodes(3, measureService);
  constexpr std::int64_t kCap = 1 << 20;
  std::vector<std::int64_t> progress;
  RoundResult r = RunTransfer(
      Context::Background(), nodes.Clients(), nodes.URL("/large"), Direction::kDownload, kCap, 10s,
      8, [&](Direction, double, std::int64_t b, double) { progress.push_back(b); });
  EXPECT_FALSE(r.Fault);
  EXPECT_EQ(r.Threads, 8);
  // Each worker passes its cap by less than one read (of 256 KiB at most).
  EXPECT_GE(r.TotalBytes, 8 * kCap);
  EXPECT_LT(r.TotalBytes, 8 * (kCap + kRead));
  std::map<std::string, int> per_node;
  for (const auto& q : nodes.Requests()) {
    ++per_node[q.Local];
    // Pinning changes only where the connection goes; the Host header still carries the name and
    // port from the URL.
    EXPECT_EQ(q.Header("Host"), std::string(kHost) + ":" + std::to_string(nodes.Port));
    EXPECT_EQ(q.Header("User-Agent"), "Tarnvale/1.1.0");
    EXPECT_EQ(q.Header("Accept"), "*/*");
    EXPECT_EQ(q.Header("Accept-Encoding"), "identity");
  }
  // Worker i takes client i modulo 3: workers 0, 3 and 6 reach the first node, 1, 4 and 7 the
  // second, 2 and 5 the third.
  EXPECT_EQ(per_node,
            (std::map<std::string, int>{{"127.0.0.1", 3}, {"127.0.0.2", 3}, {"127.0.0.3", 2}}));
}

TEST(RunTransferTest, OneFailingNodeLeavesTheBytesOfTheOthers) {
  // Node 2 answers 404 to everything: its worker fails, the others still count.
  TestServer ok(measureService, "127.0.0.1");
  // Both servers share a port because the workers get the same URL and differ only in the pinned
  // address.
  TestServer bad([](Exchange& ex) { ex.Reply(404, "gone"); }, "127.0.0.2", ok.Port());
  std::vector<ClientPtr> clients;
  clients.push_back(NewPinnedClientForInterface(kHost, "127.0.0.1", {}, 10s));
  clients.push_back(NewPinnedClientForInterface(kHost, "127.0.0.2", {}, 10s));
  std::string url = "http://" + std::string(kHost) + ":" + std::to_string(ok.Port()) + "/large";
  RoundResult r = RunTransfer(Context::Background(), clients, url, Direction::kDownload, 200000,
                              10s, 2, nullptr);
  // One failed worker is enough to set Fault, but the bytes and the rate of the others are kept,
  // so a fault does not mean an empty result.
  EXPECT_TRUE(r.Fault);
  EXPECT_GE(r.TotalBytes, 200000);
  EXPECT_GT(r.Mbps, 0);
}

TEST(RunTransferTest, WorkerOutcomes) {
  struct Case {
    const char* Name;
    const char* Path;
    wan::Direction Direction;
    const char* Method;
    std::int64_t Cap;
    std::chrono::milliseconds PerRequest;
    bool Fault;
    // Bounds for the sum over four workers. A download may overshoot by up to one read each, so a
    // cap of 300000 allows 1200000 to 2248576 bytes. The limit for the silent sink is shifted as
    // int64 because four caps of 1 GiB do not fit a 32-bit int.
    std::int64_t MinBytes, MaxBytes;
  } cases[] = {
      {"download: cap reached", "/large", Direction::kDownload, "GET", 300000, 10s, false,
       4 * 300000, 4 * (300000 + kRead)},
      {"download: cap 0 stops after the first read", "/large", Direction::kDownload, "GET", 0, 10s,
       false, 4, 4 * kRead},
      {"download: error status counts nothing", "/404", Direction::kDownload, "GET", 1000, 10s,
       true, 0, 0},
      {"download: deadline after bytes is success", "/trickle", Direction::kDownload, "GET",
       1 << 20, 300ms, false, 4000, 4000},
      {"download: deadline before any byte fails", "/stall", Direction::kDownload, "GET", 1 << 20,
       300ms, true, 0, 0},
      {"upload: whole cap sent", "/slurp", Direction::kUpload, "PUT", 3000000, 10s, false,
       4 * 3000000, 4 * 3000000},
      {"upload: cap 0 sends an empty body", "/slurp", Direction::kUpload, "PUT", 0, 10s, false, 0,
       0},
      {"upload: a small cap", "/slurp", Direction::kUpload, "PUT", 1000, 10s, false, 4000, 4000},
      {"upload: error status takes the bytes back", "/slurp-500", Direction::kUpload, "PUT",
       50000000, 10s, true, 0, 0},
      {"upload: deadline after sending is success", "/slurp-silent", Direction::kUpload, "PUT",
       1 << 30, 300ms, false, 1, std::int64_t{4} << 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // New nodes for each case keep the request count below free of requests from earlier cases.
    Nodes nodes(2, measureService);
    RoundResult r = RunTransfer(Context::Background(), nodes.Clients(), nodes.URL(c.Path),
                                c.Direction, c.Cap, c.PerRequest, 4, nullptr);
    EXPECT_EQ(r.Direction, DirectionName(c.Direction));
    EXPECT_EQ(r.Fault, c.Fault);
    EXPECT_GE(r.TotalBytes, c.MinBytes);
    EXPECT_LE(r.TotalBytes, c.MaxBytes);
    // One request per worker; an upload's carries its whole body, chunked.
    auto seen = nodes.Requests();
    // Four workers make four requests even when they fail, so an error status or a deadline must
    // not lead to a retry.
    ASSERT_EQ(seen.size(), 4u);
    for (const auto& q : seen) {
      EXPECT_EQ(q.Method, c.Method);
      if (q.Method != "PUT") continue;
      EXPECT_EQ(q.Header("Upload-Draft-Interop-Version"), "6");
      EXPECT_EQ(q.Header("Upload-Complete"), "?1");
      // No chunk size is passed in this test, so the body goes out as one stream of undeclared
      // length.
      EXPECT_EQ(q.Header("Transfer-Encoding"), "chunked");
      EXPECT_FALSE(q.Has("Content-Length"));
      // With an Expect header the client could hold its body back until the server answers, and
      // the wait would count against the measured time.
      EXPECT_FALSE(q.Has("Expect"));
    }
  }
}

// Bounded upload requests: each worker sends its cap in consecutive requests on its connection,
// and a sink whose cap the requests pass fails every worker with its status.
TEST(RunTransferTest, UploadChunks) {
  struct Case {
    const char* Name;
    std::int64_t Cap, Chunk;
    bool Fault;
    std::int64_t Bytes;
    // The cap divided by the chunk size, rounded up: 2500000 in chunks of 1000000 goes out as
    // 1000000, 1000000 and 500000, so three requests.
    std::size_t RequestsPerWorker;
    std::vector<Failure> Failures;
  } const cases[] = {
      {"chunks below the sink's cap", 2500000, 1000000, false, 4 * 2500000, 3, {}},
      {"a chunk as large as the cap", 1000000, 1000000, false, 4 * 1000000, 1, {}},
      {"without chunks the sink refuses", 2500000, 0, true, 0, 1,
       std::vector<Failure>(4, {413, "HTTP 413"})},
      {"chunks above the sink's cap", 2500000, 2000000, true, 0, 1,
       std::vector<Failure>(4, {413, "HTTP 413"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Nodes nodes(1, measureService);
    std::vector<ClientPtr> own;  // a client per worker, as the runner gives them
    // Each call to Clients builds a new client, so the four workers get four distinct ones for the
    // same node, and connections can be matched to workers below.
    for (int i = 0; i < 4; ++i) own.push_back(std::move(nodes.Clients().front()));
    RoundResult r = RunTransfer(Context::Background(), own, nodes.URL("/slurp-capped"),
                                Direction::kUpload, c.Cap, 10s, 4, nullptr, c.Chunk);
    EXPECT_EQ(r.Fault, c.Fault);
    EXPECT_EQ(r.TotalBytes, c.Bytes);
    EXPECT_EQ(r.Workers, 4);
    ASSERT_EQ(r.Failures.size(), c.Failures.size());
    for (std::size_t i = 0; i < c.Failures.size(); ++i) {
      EXPECT_EQ(r.Failures[i].Status, c.Failures[i].Status);
      EXPECT_EQ(r.Failures[i].Error, c.Failures[i].Error);
    }
    std::map<int, std::size_t> per_connection;
    for (const auto& q : nodes.Requests()) {
      ++per_connection[q.Connection];
      // Bounded requests must declare their length, since the capped sink judges them by it; the
      // unbounded one has none to declare.
      EXPECT_EQ(q.Header("Content-Length").empty(), c.Chunk == 0);
    }
    // A refusing sink closes the connection after its answer, so the count of requests per
    // connection is compared only for the cases that succeed.
    if (!c.Fault) {
      // Consecutive requests of one worker share its connection.
      EXPECT_EQ(per_connection.size(), 4u);
      for (const auto& [conn, n] : per_connection) EXPECT_EQ(n, c.RequestsPerWorker) << conn;
    }
  }
}

// The client frames a chunked body in the buffer the zeros are read into, and bounded requests
// follow one another through buffers of their own: whatever it writes there, every byte of each
// body on the wire is zero, over many pieces and a short last one.
TEST(RunTransferTest, UploadedBodiesAreZerosOnTheWire) {
  // The odd 123 bytes force a short last piece, and with chunks of 1000000 also a short last
  // request: three full ones and one of 123 bytes per worker, eight for two workers.
  constexpr std::int64_t kCap = 3 * 1000 * 1000 + 123;
  for (std::int64_t chunk : {std::int64_t{0}, std::int64_t{1000 * 1000}}) {
    SCOPED_TRACE(chunk);
    Nodes nodes(1, measureService);
    RoundResult r = RunTransfer(Context::Background(), nodes.Clients(), nodes.URL("/slurp-zeros"),
                                Direction::kUpload, kCap, 10s, 2, nullptr, chunk);
    // This is also the check of the content: one non-zero byte would bring a 422, which sets Fault
    // and takes the bytes of that request out of the total.
    EXPECT_FALSE(r.Fault);
    EXPECT_EQ(r.TotalBytes, 2 * kCap);
    EXPECT_EQ(nodes.Requests().size(), chunk ? 8u : 2u);
    for (const auto& q : nodes.Requests())
      EXPECT_EQ(q.Header("Transfer-Encoding"), chunk ? "" : "chunked");
  }
}

// The result tells the count asked for; below 1 no worker starts, and never more than 256.
TEST(RunTransferTest, WorkerCountIsCappedAndTheKeyIsTheCountAskedFor) {
  // Nothing listens there: every worker fails at once, which keeps 256 of them cheap.
  int port = 0;
  {
    // The server lives just long enough to yield a port number; it is destroyed at the end of this
    // block, before the first round connects.
    TestServer gone([](Exchange&) {});
    port = gone.Port();
  }
  std::vector<ClientPtr> clients;
  clients.push_back(NewPinnedClientForInterface(kHost, "127.0.0.1", {}, 20s));
  const std::string url = "http://" + std::string(kHost) + ":" + std::to_string(port) + "/large";
  struct Case {
    std::int64_t Threads;
    int Workers;
  } const cases[] = {{-4, 0}, {0, 0}, {3, 3}, {300, 256}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Threads);
    // The watcher has to exist before RunTransfer and through the whole call, or starts would go
    // uncounted.
    ThreadStarts starts;
    RoundResult r = RunTransfer(Context::Background(), clients, url, Direction::kDownload, 1000,
                                20s, c.Threads, nullptr);
    EXPECT_EQ(r.Threads, c.Threads);
    EXPECT_EQ(r.Fault, c.Workers > 0);
    EXPECT_EQ(r.TotalBytes, 0);
    EXPECT_EQ(starts.Started("tv-worker"), c.Workers);
    // The round joins its workers before it returns, including those that failed at once.
    EXPECT_EQ(testing::LiveThreads("tv-worker"), 0);
  }
  // A negative count is written as it was asked for. The first 40 characters end inside the next
  // key, which also pins the order of the keys.
  EXPECT_EQ(platform::json::Encode(FinishRound(Direction::kDownload, -4, 0, 0s, 0)).substr(0, 40),
            R"({"direction":"download","threads":-4,"mb)");
}

// A task of the round that cannot start fails the round as a value; the round still joins
// whatever it started.
TEST(RunTransferTest, ATaskThatCannotStartFailsTheRound) {
  Nodes nodes(1, measureService);
  struct Case {
    const char* Name;
    const char* Refused;
    // With 2, the starts numbered 0 and 1 go through and the third is refused, so two workers have
    // already begun when the round fails.
    int RefuseFrom;  // starts of that name before the first refused one
    std::size_t Requests;
  } const cases[] = {
      {"progress task", "tv-progress", 0, 0},
      {"first worker", "tv-worker", 0, 0},
      {"third worker", "tv-worker", 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ThreadStarts starts(
        [&](std::string_view name, int n) { return name == c.Refused && n >= c.RefuseFrom; });
    // The cases share one node, whose list of requests keeps growing, so each case compares the
    // difference.
    const std::size_t before = nodes.Requests().size();
    RoundResult r = RunTransfer(Context::Background(), nodes.Clients(), nodes.URL("/large"),
                                Direction::kDownload, 3 * kRead, 10s, 4, nullptr);
    EXPECT_TRUE(r.Fault);
    EXPECT_EQ(r.Threads, 4);
    // Refusing the progress task leads to no request at all, which shows that it starts before the
    // workers, and that it starts even with a null callback.
    EXPECT_EQ(nodes.Requests().size() - before, c.Requests);
    // Workers that did start are left to finish and are not cut off: two of them bring at least 2
    // * 3 * 262144 = 1572864 bytes.
    EXPECT_GE(r.TotalBytes, static_cast<std::int64_t>(c.Requests) * 3 * kRead);
    EXPECT_EQ(testing::LiveThreads("tv-progress"), 0);
    EXPECT_EQ(testing::LiveThreads("tv-worker"), 0);
  }
}

}  // namespace
}  // namespace tarnvale::wan
