#include <gtest/gtest.h>

#include <string>

#include "platform/fetch/fetch.hpp"
#include "platform/fetch/fetch_internal.hpp"
#include "platform/testing/thread_starts.hpp"

namespace tarnvale::platform::fetch::internal {
namespace {

TEST(CurlErrorsTest, EasyCodesMapToErrorKinds) {
  struct Case {
    CURLcode Code;
    Errc Want;
  };
  constexpr Case kCases[] = {
      // The URL itself.
      {CURLE_UNSUPPORTED_PROTOCOL, Errc::kParse},
      {CURLE_URL_MALFORMAT, Errc::kParse},
      // A body callback failed (a sink that stopped, a source that failed).
      {CURLE_WRITE_ERROR, Errc::kIo},
      {CURLE_READ_ERROR, Errc::kIo},
      // Faults on this side: setting up a handle.
      {CURLE_FAILED_INIT, Errc::kOther},
      {CURLE_NOT_BUILT_IN, Errc::kOther},
      {CURLE_OUT_OF_MEMORY, Errc::kOther},
      {CURLE_BAD_FUNCTION_ARGUMENT, Errc::kOther},
      {CURLE_UNKNOWN_OPTION, Errc::kOther},
      // The way to the peer.
      {CURLE_COULDNT_RESOLVE_HOST, Errc::kNetwork},
      {CURLE_COULDNT_CONNECT, Errc::kNetwork},
      {CURLE_OPERATION_TIMEDOUT, Errc::kNetwork},
      {CURLE_SSL_CONNECT_ERROR, Errc::kNetwork},
      {CURLE_PEER_FAILED_VERIFICATION, Errc::kNetwork},
      {CURLE_GOT_NOTHING, Errc::kNetwork},
      {CURLE_SEND_ERROR, Errc::kNetwork},
      {CURLE_RECV_ERROR, Errc::kNetwork},
      {CURLE_PARTIAL_FILE, Errc::kNetwork},
      {CURLE_HTTP2, Errc::kNetwork},
      {CURLE_HTTP2_STREAM, Errc::kNetwork},
      {CURLE_ABORTED_BY_CALLBACK, Errc::kNetwork},
      {CURLE_TOO_MANY_REDIRECTS, Errc::kNetwork},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(curl_easy_strerror(c.Code));
    EXPECT_EQ(ErrcOf(c.Code), c.Want);
    auto r = Check(c.Code, "step");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code, c.Want);
    EXPECT_EQ(r.error().Message, std::string("step: ") + curl_easy_strerror(c.Code));
  }
  EXPECT_TRUE(Check(CURLE_OK, "step"));
}

// A multi handle fails only through misuse or exhausted resources: a fault on this side
// (kOther), named by curl's text for the code.
TEST(CurlErrorsTest, MultiCodesAreFaultsOnThisSide) {
  for (CURLMcode code : {CURLM_OUT_OF_MEMORY, CURLM_WAKEUP_FAILURE}) {
    SCOPED_TRACE(curl_multi_strerror(code));
    auto r = Check(code, "curl_multi_poll");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code, Errc::kOther);
    EXPECT_EQ(r.error().Message, std::string("curl_multi_poll: ") + curl_multi_strerror(code));
  }
  EXPECT_TRUE(Check(CURLM_OK, "curl_multi_poll"));
}

// Without a multi handle there is no loop to wait for: the client starts no thread, and each
// request fails at once with the reason, as often as it is asked.
TEST(CurlErrorsTest, AClientWithoutAMultiHandleFailsEveryRequestAtOnce) {
  testing::ThreadStarts starts;
  SetMultiInitFailsForTest(true);
  auto client = Client::New({});
  SetMultiInitFailsForTest(false);
  auto req = NewRequest("GET", "http://127.0.0.1:9/");
  ASSERT_TRUE(req);
  for (int i = 0; i < 2; ++i) {
    auto res = client->Do(Context::Background(), *req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Code, Errc::kOther);
    EXPECT_NE(res.error().Message.find("curl_multi_init failed"), std::string::npos)
        << res.error().Message;
  }
  EXPECT_EQ(starts.Started("tv-fetch"), 0);
}

}  // namespace
}  // namespace tarnvale::platform::fetch::internal
