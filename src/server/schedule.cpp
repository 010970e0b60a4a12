/*
 * Runs the scheduled WAN tests and files their records. startSchedule sets up the scheduler, whose
 * loop calls back into scheduledRun; that tests the chosen lines, or the configured interface when
 * none is chosen, and returns the bytes moved for the scheduler to use. The scheduler is built
 * even when no interval is set, because handleSchedule reads its snapshot without a null check;
 * only the thread is left out then.
 */
#include <filesystem>
#include <span>
#include <string>

#include "platform/json/json.hpp"
#include "server/server.hpp"
#include "server/wanrecord.hpp"
#include "wan/ipinfo.hpp"
#include "wan/lines.hpp"

namespace tarnvale::server {

void Server::startSchedule() {
  schedule::Options opts;
  opts.Every = cfg_.ScheduleEvery;
  const wan::LineChoice choice = wan::ChooseLines(lines(), cfg_.ScheduleLines);
  for (const auto& name : choice.Unknown) {
    LogLine("[tarnvale] SCHEDULE_LINES: ignored \"" + name + "\": not a WAN line");
  }
  opts.Lines = choice.Names;
  if (opts.Lines.empty()) opts.Lines = {std::string(kAutoLine)};
  opts.Budget = cfg_.ScheduleMonthlyBudget;
  // The caps depend on the number of lines, so the fallback above must come first: with no line
  // chosen this passes 1, not 0.
  opts.Caps = schedule::CapsBytes(cfg_.WanThreads, cfg_.WanMaxBytes, opts.Lines.size());
  // Beside the history file, wherever the store was told to keep it.
  opts.DataDir = std::filesystem::path(hist_->Path()).parent_path().string();
  opts.Speedup = cfg_.ScheduleSpeedupForTest;
  opts.WritePause = std::chrono::milliseconds(cfg_.ScheduleWritePauseMsForTest);
  schedule_ = std::make_unique<schedule::Scheduler>(
      std::move(opts), [this](const platform::Ctx& ctx) { return scheduledRun(ctx); }, LogLine);
  if (!cfg_.ScheduleEvery) return;
  if (!schedule_loop_.TryStart([this](const platform::Ctx& ctx) { schedule_->Run(ctx); })) {
    LogLine("[tarnvale] schedule: cannot start its thread; no scheduled runs");
  }
}

// Returns nothing when the claim is refused, so a run that never began differs from one that moved
// 0 bytes. The claim is held until the function returns, across every line and family.
std::optional<std::int64_t> Server::scheduledRun(const platform::Ctx& ctx) {
  auto claim = wan_test_.TryClaim();
  if (!claim) return std::nullopt;
  // The lines as they are now: one that went down since the start is skipped below.
  const wan::LineSet set = lines();
  const wan::LineChoice choice = wan::ChooseLines(set, cfg_.ScheduleLines);
  std::int64_t moved = 0;
  // Adds a round's bytes even if it failed, since they were moved all the same: 300 MB down and a
  // faulted upload of 20 MB count as 320 MB.
  const auto count = [&](const wan::WanTestResult& res) {
    for (const auto* round : {&res.Download, &res.Upload}) {
      if (*round) moved += (*round)->TotalBytes;
    }
  };
  if (choice.Names.empty()) {
    // With no family configured the run covers IPv4 alone; otherwise each family gets its own test
    // and its own record, under the same line name.
    static constexpr int kIPv4[] = {4};
    const std::span<const int> families =
        cfg_.ScheduleFamilies.empty() ? std::span<const int>(kIPv4) : cfg_.ScheduleFamilies;
    for (const int family : families) {
      wan::WanTestParams params = lineTestParams(cfg_.WanInterface, set);
      params.Family = family;
      auto paused = pauseMonitor(params.Route.Interface);
      const wan::WanTestResult res = wan::RunWanTest(ctx, cfg_, params, {});
      // Ends the pause before the egress lookup, so the monitor is held back for the test only.
      paused.reset();
      testFinished(params.Route.Interface, res);
      count(res);
      if (ctx->Done()) return moved;  // stopped halfway: no measurement
      platform::ScopedCancel lookup(platform::Context::WithTimeout(ctx, wan::kEgressLimit));
      const wan::PeerInfo egress =
          wan::FetchPeerInfo(lookup, "", wan::NewDialer(params.Route, family));
      addScheduledRecord(std::string(kAutoLine), egress.ISP, res);
    }
    return moved;
  }
  wan::LineRunHooks hooks;
  std::optional<monitor::Monitor::Pause> paused;
  hooks.Start = [&](const wan::Line& line, std::int64_t, bool skipped, int) {
    // Released before the next pause is taken: the assignment below would otherwise call
    // pauseMonitor while the earlier pause is still held.
    paused.reset();
    if (skipped) LogLine("[tarnvale] schedule: line " + line.Name + " is down, skipped");
    if (!skipped) paused = pauseMonitor(line.Name);
  };
  hooks.Done = [&](const wan::LineOutcome& out, std::int64_t) {
    paused.reset();
    if (out.Result) testFinished(out.Line, *out.Result);
    count(*out.Result);
    if (!ctx->Done()) addScheduledRecord(out.Line, out.Exit.ISP, *out.Result);
  };
  // A server that is stopping starts no further line.
  wan::RunLines(
      ctx, cfg_, set, choice.Names,
      [&](const wan::Line& line) { return lineTestParams(line.Name, set); }, hooks,
      cfg_.ScheduleFamilies);
  return moved;
}

void Server::addScheduledRecord(std::string line, std::string isp, const wan::WanTestResult& res) {
  // A copy for the log messages, as `line` is moved into the record next.
  const std::string name = line;
  auto rec = WanTestRecord(std::move(line), res, "schedule", std::move(isp));
  if (!rec) {
    LogLine("[tarnvale] schedule: line " + name + " failed (" + res.FailedPhases() +
            "), no record");
    return;
  }
  if (!hist_->Add(std::move(*rec))) LogLine("[tarnvale] schedule: the run's record was not saved");
}

void Server::handleSchedule(http::ResponseWriter& w, http::Request& r) {
  if (r.Method() != "GET" && r.Method() != "HEAD") {
    return http::WriteError(w, 405, "{\"error\":\"method not allowed\"}");
  }
  w.Header().Set("Cache-Control", "no-store");
  http::WriteJSON(w, 200, platform::json::Encode(schedule_->Snapshot()));
}

}  // namespace tarnvale::server
