/*
 * Checks how WanTestRecord turns a WAN test result into a history record, or into nothing. Each
 * case starts from the same complete result, adds faults or drops the upload, and compares the
 * record's whole JSON text.
 */
#include "server/wanrecord.hpp"

#include <gtest/gtest.h>

#include "platform/json/json.hpp"

namespace tarnvale::server {
namespace {

// A result in which each phase succeeded; the cases change their own copy.
wan::WanTestResult fullResult() {
  wan::WanTestResult r;
  r.Selected.IP = "17.253.84.253";
  r.Selected.Description = "Apple CDN, cloudflare";
  r.Latency = wan::Stats{10, 12, 12.35, 15, 1.02, 20};
  r.Download.emplace();
  r.Download->Mbps = 312.7;
  r.Upload.emplace();
  r.Upload->Mbps = 45.2;
  r.LoadedDownload.emplace().LoadedMs = 38.25;
  // The grades of the two directions differ, and the records are expected to carry C, the worse
  // one.
  r.LoadedDownload->Grade = "B";
  r.LoadedUpload.emplace().LoadedMs = 95.1;
  r.LoadedUpload->Grade = "C";
  // This name shows up as egress_iface only in the case whose line is "自动"; the wan2 records carry
  // just egress_isp, which comes from the call's last argument.
  r.InsightDownload.emplace().Iface = "wan";
  return r;
}

TEST(WanTestRecordTest, KeysAndWhichTestsGetNone) {
  wan::FaultReport down, lat, up;
  down.Phase = "download";
  lat.Phase = "latency";
  up.Phase = "upload";
  // A record is refused when the faults cover each phase that ran. Latency and download faults are
  // enough once the upload is dropped, whereas latency and upload faults still leave a good
  // download, so a record is made with fault "latency,upload".
  struct Case {
    const char* Name;
    std::string Line;
    std::vector<wan::FaultReport> Faults;
    bool DropUpload;
    const char* JSON;  // null: no record
  } const cases[] = {
      {"a line of a comparison",
       "wan2",
       {},
       false,
       R"({"id":0,"type":"wan","line":"wan2","isp":"Apple CDN, cloudflare","time":"",)"
       R"("upload_mbps":45.2,"download_mbps":312.7,"latency_ms":12.35,"jitter_ms":1.02,)"
       R"("loss_pct":0,"endpoint":"17.253.84.253","loaded_down_ms":38.25,"loaded_up_ms":95.1,)"
       R"("grade":"C","source":"compare","egress_isp":"ISP A"})"},
      {"the automatic line names where it left",
       "自动",
       {},
       false,
       R"({"id":0,"type":"wan","line":"自动","isp":"Apple CDN, cloudflare","time":"",)"
       R"("upload_mbps":45.2,"download_mbps":312.7,"latency_ms":12.35,"jitter_ms":1.02,)"
       R"("loss_pct":0,"endpoint":"17.253.84.253","loaded_down_ms":38.25,"loaded_up_ms":95.1,)"
       R"("grade":"C","source":"compare","egress_iface":"wan","egress_isp":"ISP A"})"},
      {"partly failed: the failed phases in order",
       "wan2",
       {lat, up},
       false,
       R"({"id":0,"type":"wan","line":"wan2","isp":"Apple CDN, cloudflare","time":"",)"
       R"("upload_mbps":45.2,"download_mbps":312.7,"latency_ms":12.35,"jitter_ms":1.02,)"
       R"("loss_pct":0,"endpoint":"17.253.84.253","loaded_down_ms":38.25,"loaded_up_ms":95.1,)"
       R"("grade":"C","source":"compare","fault":"latency,upload","egress_isp":"ISP A"})"},
      {"every phase failed", "wan2", {lat, down, up}, false, nullptr},
      {"every phase that ran failed", "wan2", {lat, down}, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    wan::WanTestResult res = fullResult();
    res.Faults = c.Faults;
    if (c.DropUpload) res.Upload.reset();
    auto rec = WanTestRecord(c.Line, res, "compare", "ISP A");
    // Fatal on mismatch, so a null JSON is never compared with a record below.
    ASSERT_EQ(rec.has_value(), c.JSON != nullptr);
    if (rec) {
      EXPECT_EQ(platform::json::Encode(*rec), c.JSON);
    }
  }
}

}  // namespace
}  // namespace tarnvale::server
