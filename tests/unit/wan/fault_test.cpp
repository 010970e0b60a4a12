/*
 * Checks how failed transfers become a short report. A transport error or an HTTP status is first
 * reduced to a failure with a status and a brief text, and the failures of one phase are then
 * merged into a single fault, compared here in its JSON form. Status 0 marks a failure that came
 * without an HTTP answer.
 */
#include "wan/fault.hpp"

#include <gtest/gtest.h>

namespace tarnvale::wan {
namespace {

using namespace std::chrono_literals;
using platform::Errc;
using platform::Error;

// The method and URL in front are dropped, and known messages are mapped to fixed phrases; an
// unknown one is kept as it stands after the prefix. A deadline error takes its seconds from the
// limit passed in, here 15, but a connect time-out takes them from its own message: 10001
// milliseconds gives 10 s.
TEST(FaultTest, ShortErrorTexts) {
  struct Case {
    Error E;
    const char* Want;
  } const cases[] = {
      {{Errc::kDeadline, "Get \"https://n.test/x\": context deadline exceeded"},
       "timed out after 15 s"},
      {{Errc::kDeadline, "Get \"https://n.test/x\": request timed out (client time-out exceeded)"},
       "timed out after 15 s"},
      {{Errc::kCancelled, "Get \"https://n.test/x\": context canceled"}, "cancelled"},
      {{Errc::kNetwork, "Put \"https://n.test/x\": Recv failure: Connection reset by peer"},
       "connection reset by peer"},
      {{Errc::kNetwork, "Get \"https://n.test/x\": Send failure: Connection reset by peer"},
       "connection reset by peer"},
      {{Errc::kNetwork,
        "Get \"https://n.test/x\": SSL certificate problem: unable to get local issuer "
        "certificate"},
       "TLS: certificate verify failed"},
      {{Errc::kNetwork, "Get \"https://n.test/x\": SSL connection timeout"},
       "TLS: handshake timed out"},
      {{Errc::kNetwork, "Get \"https://n.test/x\": Connection timed out after 10001 milliseconds"},
       "timed out after 10 s"},
      {{Errc::kNetwork,
        "Get \"https://n.test/x\": HTTP/2 stream 1 was not closed cleanly: INTERNAL_ERROR (err 2)"},
       "stream reset by peer"},
      {{Errc::kNetwork,
        "Get \"https://n.test/x\": Failed to connect to n.test port 443 after 0 "
        "ms: Connection refused"},
       "connection refused"},
      {{Errc::kNetwork, "Get \"https://n.test/x\": Empty reply from server"},
       "empty reply from server"},
      {{Errc::kNetwork, "Get \"https://n.test/x\": OpenSSL SSL_connect: SSL_ERROR_SYSCALL"},
       "TLS: handshake failed"},
      {{Errc::kNetwork, "setsockopt SO_MARK: Operation not permitted"},
       "setsockopt SO_MARK: Operation not permitted"},
      {{Errc::kNetwork, "Get \"https://n.test/x\": something new"}, "something new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.E.Message);
    EXPECT_EQ(ShortErrorText(c.E, 15s), c.Want);
  }
  // The same error under another limit shows that the number in the text follows the argument.
  EXPECT_EQ(TransportFailure(cases[0].E, 3s).Error, "timed out after 3 s");
  EXPECT_EQ(TransportFailure(cases[0].E, 3s).Status, 0);
  EXPECT_EQ(StatusFailure(413).Error, "HTTP 413");
}

// Status and text are chosen separately and may come from different failures: a reset followed by
// two 500s reports status 500 with the text of the reset. On a tie the status that first reaches
// the top count wins. In 500, 0, 0, 500 the 0 has two at the third entry and 500 only at the
// fourth, so 0 is reported.
TEST(FaultTest, ReportTakesTheMostCommonStatusAndTheFirstText) {
  const Failure reset{0, "connection reset by peer"};
  const Failure s500{500, "HTTP 500"};
  // The hint about the chunk setting is added for the upload phase alone, so this failure appears
  // under both directions.
  const Failure s413{413, "HTTP 413"};
  struct Case {
    const char* Name;
    const char* Phase;
    std::vector<Failure> Failures;
    const char* JSON;
  } const cases[] = {
      {"statuses outvote a reset",
       "download",
       {reset, s500, s500},
       R"({"phase":"download","status":500,"error":"connection reset by peer","workers":8,)"
       R"("workers_failed":3})"},
      {"a tie goes to the first to get there",
       "download",
       {s500, reset, reset, s500},
       R"({"phase":"download","status":0,"error":"HTTP 500","workers":8,"workers_failed":4})"},
      {"an upload refused as too large names the setting",
       "upload",
       {s413, s413},
       R"({"phase":"upload","status":413,"error":"HTTP 413; the sink caps request bodies: set )"
       R"(WAN_UL_CHUNK","workers":8,"workers_failed":2})"},
      {"a download's 413 is only a status",
       "download",
       {s413},
       R"({"phase":"download","status":413,"error":"HTTP 413","workers":8,"workers_failed":1})"},
      {"a latency phase",
       "latency",
       {reset},
       R"({"phase":"latency","status":0,"error":"connection reset by peer","workers":8,)"
       R"("workers_failed":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The 8 is the number of workers that ran; workers_failed is the length of the failure list.
    EXPECT_EQ(platform::json::Encode(ReportFault(c.Phase, 8, c.Failures)), c.JSON);
  }
}

}  // namespace
}  // namespace tarnvale::wan
