#include "monitor/runner.hpp"

#include <malloc.h>

#include <cstring>
#include <filesystem>

#include "platform/file/file.hpp"

namespace tarnvale::monitor {

namespace fetch = platform::fetch;

Monitor::Monitor(Options opts) : opts_(std::move(opts)) {
  path_ = (std::filesystem::path(opts_.DataDir) / "monitor.json").lexically_normal().string();
  auto content = platform::file::ReadRegular(path_);
  if (!content) {
    opts_.Log("[tarnvale] monitor: cannot read " + path_ + ": " + std::strerror(content.error()) +
              "; the buckets start empty");
    return;
  }
  if (!*content) return;
  std::string text = std::move(**content);
  if (!book_.Load(text)) {
    // The buckets are lost, but not the bytes that held them.
    auto copy = platform::file::CreateUnused(path_ + ".bad", text);
    opts_.Log("[tarnvale] monitor: " + path_ + " is damaged" +
              (copy ? ", kept as " + *copy : std::string()) + "; a new one is started");
    Save();
  }
  // A week of buckets parses into some 20 MB of small nodes, freed again at once: hand them
  // back to the system rather than keep them as the heap's high-water mark.
  std::string().swap(text);
  malloc_trim(0);
}

Monitor::~Monitor() { clients_.clear(); }

void Monitor::Pause::release() noexcept {
  if (!m_) return;
  std::lock_guard lock(m_->mu_);
  if (--m_->paused_[line_] <= 0) m_->paused_.erase(line_);
  m_ = nullptr;
}

Monitor::Pause Monitor::PauseLine(std::string line) {
  std::lock_guard lock(mu_);
  ++paused_[line];
  return Pause(this, std::move(line));
}

bool Monitor::paused(const std::string& line) {
  std::lock_guard lock(mu_);
  return paused_.contains("") || paused_.contains(line);
}

bool Monitor::Save() {
  if (int err =
          platform::file::ReplaceSynced(path_, book_.Encode(std::chrono::system_clock::now()));
      err != 0) {
    opts_.Log("[tarnvale] monitor: " + path_ + " not saved: " + std::strerror(err));
    return false;
  }
  return true;
}

void Monitor::rolled(const std::vector<std::pair<SeriesKey, Bucket>>& closed) {
  if (!opts_.OnMinute) return;
  for (const auto& [key, b] : closed) opts_.OnMinute(key, b);
}

void Monitor::finish(const SeriesKey& key, SysTime at, std::optional<double> ms,
                     const platform::Ctx& ctx) {
  // A probe cut short by the monitor's own stop says nothing about the line.
  if (!ctx->Done()) {
    for (const std::string& line : book_.Record(key, at, ms)) opts_.Log(line);
  }
  std::lock_guard lock(mu_);
  in_flight_.erase(key);
  idle_.notify_all();
}

void Monitor::tick(const platform::Ctx& ctx) {
  std::vector<Target> targets = opts_.Targets ? opts_.Targets() : std::vector<Target>{};
  // Clients of series no longer probed go, outside every lock (their ends call back).
  std::vector<fetch::ClientPtr> dropped;
  for (auto it = clients_.begin(); it != clients_.end();) {
    const bool kept = std::any_of(targets.begin(), targets.end(),
                                  [&](const Target& t) { return t.Key == it->first; });
    if (kept) {
      ++it;
      continue;
    }
    dropped.push_back(std::move(it->second.Client));
    it = clients_.erase(it);
  }
  for (const Target& t : targets) {
    if (paused(t.Key.Line)) continue;
    const SysTime at = std::chrono::system_clock::now();
    if (!t.Reachable) {
      for (const std::string& line : book_.Record(t.Key, at, std::nullopt)) opts_.Log(line);
      continue;
    }
    {
      std::lock_guard lock(mu_);
      // The probe limit is shorter than the period: one still running is a late stop.
      if (!in_flight_.insert(t.Key).second) continue;
    }
    Probe& p = clients_[t.Key];
    if (!p.Client || p.Identity != t.Identity) {
      if (p.Client) dropped.push_back(std::move(p.Client));
      p.Client = opts_.NewClient(t);
      p.Identity = t.Identity;
    }
    auto req = opts_.NewRequest();
    if (!req || !p.Client) {
      finish(t.Key, at, std::nullopt, ctx);
      continue;
    }
    const auto started = std::chrono::steady_clock::now();
    p.Client->Start(ctx, std::move(*req),
                    [this, key = t.Key, at, started, ctx](platform::Result<fetch::Response> r) {
                      std::optional<double> ms;
                      // An answer that arrived counts, even with its body cut by the limit.
                      if (r) {
                        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::steady_clock::now() - started)
                                            .count();
                        ms = static_cast<double>(ns) / 1e6;
                      }
                      finish(key, at, ms, ctx);
                    });
  }
}

void Monitor::Run(const platform::Ctx& ctx) {
  using Clock = std::chrono::steady_clock;
  const auto every = std::chrono::duration_cast<Clock::duration>(opts_.Every);
  auto next = Clock::now();
  auto last_save = Clock::now();
  for (;;) {
    const auto now = Clock::now();
    if (next > now && ctx->WaitFor(next - now)) break;
    if (ctx->Done()) break;
    tick(ctx);
    next += every;
    // After a stall (a suspended machine), the next period starts from now, not in a burst.
    if (next <= Clock::now()) next = Clock::now() + every;
    rolled(book_.Roll(std::chrono::system_clock::now()));
    if (Clock::now() - last_save >= kSaveEvery) {
      Save();
      last_save = Clock::now();
    }
  }
  {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return in_flight_.empty(); });
  }
  rolled(book_.Roll(std::chrono::system_clock::now(), true));
  Save();
}

}  // namespace tarnvale::monitor
