/*
 * Feeds an MQTT link with what the server measures. startMQTT builds the link from the
 * configuration and runs it on its own thread; testFinished and minuteClosed then hand it test
 * results and closed monitor minutes. Both do nothing while mqtt_ is null, as it stays when no
 * broker is configured. The server's constructor calls startMQTT before it starts the monitor and
 * the schedule, so their threads find mqtt_ already set.
 */
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "server/server.hpp"
#include "wan/responsiveness.hpp"

namespace tarnvale::server {
namespace {

std::string hostName() {
  char buf[256] = {};
  // Zeroed and one byte longer than the size passed on, so a name cut to fit still ends in a NUL.
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "router";
  return buf;
}

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// What a test measured, with every failed figure left out.
mqtt::TestFigures figuresOf(const wan::WanTestResult& res) {
  mqtt::TestFigures f;
  if (res.Download && !res.Download->Fault) f.DownloadMbps = res.Download->Mbps;
  if (res.Upload && !res.Upload->Fault) f.UploadMbps = res.Upload->Mbps;
  if (res.Latency && res.Latency->N > 0) f.LatencyMs = res.Latency->Median;
  // A loaded latency counts only beside a speed kept above, so these tests must follow those: a
  // faulted download drops LoadedDownMs and its grade as well.
  if (res.LoadedDownload && f.DownloadMbps) f.LoadedDownMs = res.LoadedDownload->LoadedMs;
  if (res.LoadedUpload && f.UploadMbps) f.LoadedUpMs = res.LoadedUpload->LoadedMs;
  const auto grade = [](const std::optional<wan::Responsiveness>& r) {
    return r ? r->Grade : std::nullopt;
  };
  f.Grade = wan::WorseGrade(f.DownloadMbps ? grade(res.LoadedDownload) : std::nullopt,
                            f.UploadMbps ? grade(res.LoadedUpload) : std::nullopt);
  return f;
}

}  // namespace

void Server::startMQTT() {
  if (!cfg_.MQTT) return;
  const cfg::MQTTBroker& b = *cfg_.MQTT;
  mqtt::LinkOptions o;
  o.Device.RouterID = cfg_.MQTTID.empty() ? hostName() : cfg_.MQTTID;
  o.Device.Version = build_.Version;
  o.Broker.Host = b.Host;
  o.Broker.Port = b.Port;
  o.Broker.TLS = b.TLS;
  // The same trust as the WAN clients: the system's store unless these name another.
  o.Broker.CAFile = envOr("SSL_CERT_FILE");
  o.Broker.CAPath = envOr("SSL_CERT_DIR");
  o.Broker.User = b.User;
  o.Broker.Password = b.Password;
  // The client ID and the will topic both derive from o.Device, so RouterID has to be settled
  // first. A broker publishes the will itself when the connection breaks without a proper
  // disconnect.
  o.Broker.ClientID = "tarnvale-" + mqtt::TopicPart(o.Device.RouterID);
  o.Broker.WillTopic = mqtt::Publisher(o.Device).AvailabilityTopic();
  o.Broker.WillPayload = "offline";
  o.Shown = b.Shown;
  o.Lines = [this] {
    std::vector<std::string> names;
    for (const wan::Line& l : lines().Lines) names.push_back(l.Name);
    return names;
  };
  o.Log = LogLine;
  mqtt_ = std::make_unique<mqtt::Link>(std::move(o));
  mqtt_loop_ = std::make_unique<platform::BackgroundSlot>("tv-mqtt");
  if (!mqtt_loop_->TryStart([this](const platform::Ctx& ctx) { mqtt_->Run(ctx); })) {
    LogLine("[tarnvale] mqtt: cannot start its thread; nothing is published");
  }
}

void Server::testFinished(std::string_view line, const wan::WanTestResult& res) {
  if (!mqtt_) return;
  const std::string name = line.empty() ? "auto" : std::string(line);
  mqtt_->Test(name, figuresOf(res));
}

void Server::minuteClosed(const monitor::SeriesKey& key, const monitor::Bucket& b) {
  // One state per line: the IPv4 series speaks for it.
  if (!mqtt_ || key.Family != 4 || !monitor_) return;
  // The samples decide only until the gauge has a verdict, which wins: a minute with three samples
  // and a gauge that says down is published as down, still with its median.
  bool up = b.Samples > 0;
  for (const monitor::Gauge& g : monitor_->Book().Gauges()) {
    if (g.Key == key && g.Up) up = *g.Up;
  }
  std::optional<double> rtt;
  if (b.Samples > 0) rtt = monitor::Hundredths(b.MedianMs);
  mqtt_->Minute(key.Line, rtt, up);
}

}  // namespace tarnvale::server
