#pragma once
// The line monitor at work: every period one probe per series, all in flight together on
// their lines' clients (each client's one thread drives its requests, so a probe costs no
// thread), the minutes closed into the book, the book saved to DATA_DIR/monitor.json every
// 10 minutes and when the monitor stops.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "monitor/monitor.hpp"
#include "platform/context.hpp"
#include "platform/fetch/fetch.hpp"

namespace tarnvale::monitor {

// A probe that has not ended after this long is unanswered (as the idle probes of a test).
inline constexpr std::chrono::seconds kProbeLimit{3};
inline constexpr std::chrono::minutes kSaveEvery{10};

// One series to probe this period.
struct Target {
  SeriesKey Key;
  // What its client is made for (the line's source address and mark): when it changes, the
  // client is made anew.
  std::string Identity;
  // False when the line has no source address now: the probe is lost without being sent
  // (an unbound one would leave by whatever line the system prefers).
  bool Reachable = true;
};

struct Options {
  std::chrono::nanoseconds Every{std::chrono::seconds(30)};
  std::string DataDir;
  // The series to probe, asked every period.
  std::function<std::vector<Target>()> Targets;
  // The client of one target: bound to its line, with its mark and kProbeLimit as time-out.
  std::function<platform::fetch::ClientPtr(const Target&)> NewClient;
  // The probe's request (the same for every series).
  std::function<platform::Result<platform::fetch::Request>()> NewRequest;
  // Gets each log line, without its line feed.
  std::function<void(std::string_view)> Log;
  // Each minute closed, once it is in the book; on the monitor's thread.
  std::function<void(const SeriesKey&, const Bucket&)> OnMinute;
};

class Monitor {
 public:
  // Reads DATA_DIR/monitor.json (missing: an empty book; one that cannot be decoded is kept
  // as monitor.json.bad, with a log line, and a new one written at once).
  explicit Monitor(Options opts);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Probes until `ctx` ends, then lets the probes in flight end, closes the current minutes
  // and saves.
  void Run(const platform::Ctx& ctx);

  // Holds the probes of one line (every line for "") while it lives.
  class Pause {
   public:
    Pause(Pause&& o) noexcept : m_(std::exchange(o.m_, nullptr)), line_(std::move(o.line_)) {}
    Pause& operator=(Pause&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
        line_ = std::move(o.line_);
      }
      return *this;
    }
    ~Pause() { release(); }

   private:
    friend class Monitor;
    Pause(Monitor* m, std::string line) : m_(m), line_(std::move(line)) {}
    void release() noexcept;
    Monitor* m_;
    std::string line_;
  };
  Pause PauseLine(std::string line);

  const monitor::Book& Book() const { return book_; }
  std::chrono::nanoseconds Every() const { return opts_.Every; }
  const std::string& Path() const { return path_; }
  // Writes the book now (closing no minute); false, with a log line, when it failed.
  bool Save();

 private:
  struct Probe {
    std::string Identity;
    platform::fetch::ClientPtr Client;
  };
  void tick(const platform::Ctx& ctx);
  bool paused(const std::string& line);
  void finish(const SeriesKey& key, SysTime at, std::optional<double> ms, const platform::Ctx& ctx);
  void rolled(const std::vector<std::pair<SeriesKey, Bucket>>& closed);

  const Options opts_;
  std::string path_;
  monitor::Book book_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::set<SeriesKey> in_flight_;      // Guarded by mu_.
  std::map<std::string, int> paused_;  // Guarded by mu_; "" pauses every line.
  // The monitor's thread only. Last, so that its clients (whose ends call back into the
  // members above) go first.
  std::map<SeriesKey, Probe> clients_;
};

}  // namespace tarnvale::monitor
