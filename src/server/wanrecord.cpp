#include "server/wanrecord.hpp"

namespace tarnvale::server {

std::optional<history::Record> WanTestRecord(std::string line, const wan::WanTestResult& res,
                                             std::string source, std::string egress_isp) {
  const std::size_t ran =
      std::size_t{res.Latency.has_value()} + res.Download.has_value() + res.Upload.has_value();
  if (ran > 0 && res.Faults.size() >= ran) return std::nullopt;
  // A test that could not start (a line without an address of the family) measured nothing.
  if (ran == 0 && !res.Faults.empty()) return std::nullopt;
  history::Record rec;
  rec.Type = "wan";
  const bool automatic = line == kAutoLine;
  rec.Line = std::move(line);
  // The selected endpoint's description, as the WAN card writes it.
  rec.ISP = res.Selected.Description;
  if (res.Upload) rec.UploadMbps = res.Upload->Mbps;
  if (res.Download) rec.DownMbps = res.Download->Mbps;
  if (res.Latency) {
    rec.LatencyMs = res.Latency->Median;
    rec.JitterMs = res.Latency->Jitter;
  }
  rec.Endpoint = res.Selected.IP;
  // The responsiveness keys as the page writes them: only the known figures.
  const auto loaded_ms = [](const std::optional<wan::Responsiveness>& r) {
    return r && r->LoadedMs ? *r->LoadedMs : 0.0;
  };
  const auto grade = [](const std::optional<wan::Responsiveness>& r) {
    return r ? r->Grade : std::nullopt;
  };
  rec.LoadedDownMs = loaded_ms(res.LoadedDownload);
  rec.LoadedUpMs = loaded_ms(res.LoadedUpload);
  rec.Grade = wan::WorseGrade(grade(res.LoadedDownload), grade(res.LoadedUpload)).value_or("");
  rec.Source = std::move(source);
  rec.Fault = res.FailedPhases();
  if (automatic) {
    for (const auto* in : {&res.InsightDownload, &res.InsightUpload}) {
      if (*in && !(*in)->Iface.empty()) {
        rec.EgressIface = (*in)->Iface;
        break;
      }
    }
  }
  rec.EgressISP = std::move(egress_isp);
  if (res.Family == 6) rec.Family = 6;
  return rec;
}

}  // namespace tarnvale::server
