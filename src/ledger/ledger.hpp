#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "ledger/outcome.hpp"
#include "ledger/report.hpp"

namespace wardline::ledger {

class Database;

struct LedgerOptions {
  std::filesystem::path path;
  // Rows older than this many days go, once a day; 0 keeps every row. The
  // day sums that reports read stay.
  std::uint64_t retain_days = 90;
  // The most bytes the file's tables may take (0: no bound). Past it the
  // oldest rows go, then the day sums of the oldest days but the newest
  // one, until a tenth of it is free again.
  std::uint64_t max_bytes = 256ULL << 20;
  // How often the writer commits what was queued.
  std::chrono::milliseconds commit_interval{1000};
  // Outcomes waiting for the writer, those of a failed commit included; past
  // it new outcomes are dropped and counted.
  std::size_t queue_capacity = 100'000;
};

// The outcome store: a bounded queue in front of one writer thread that owns
// the SQLite connection and commits a batch every commit interval. `record`
// never waits for the disk: it takes a mutex for one push, and drops the
// outcome when the queue is full. A file that cannot be opened or written
// (read-only folder, full disk, locked, corrupt) gives one WARN; its rows
// stay queued and the writer tries again each interval, and once more when
// it stops.
class Ledger {
 public:
  // Starts the writer; the file is opened (and its folder created) on the
  // writer thread.
  explicit Ledger(LedgerOptions options);
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;
  // Stops as `stop` does.
  ~Ledger();

  void record(Outcome outcome);
  // Runs `job` on the writer thread with the open connection (nullptr when
  // the file cannot be opened or the ledger has stopped): reads for the
  // status page that must not wait on a worker thread.
  void read(std::function<void(Database*)> job);
  // The sums per day, route and model of what this run committed: the status
  // page's "since start", without reading the file. At most kMaxRunCells
  // entries; later model names share the model kOtherModels.
  static constexpr std::size_t kMaxRunCells = 10'000;
  static constexpr std::string_view kOtherModels = "(other models)";
  // The day sums of one day hold at most this many cells; later model names
  // of that day share kOtherModels, so client-chosen names cannot grow them
  // without bound.
  static constexpr std::size_t kMaxDayCells = 10'000;
  // The most bytes a stored name (model, path family) takes: a longer one is
  // cut on a character and ends in kCutMark.
  static constexpr std::size_t kMaxNameBytes = 256;
  static constexpr std::string_view kCutMark = "\u2026(cut)";
  std::vector<Cell> run_cells() const;
  // Commits what is queued and ends the writer; later outcomes are dropped.
  // Idempotent.
  void stop();

  // Outcomes dropped because the queue was full (or the ledger stopped).
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Outcomes committed since start.
  std::uint64_t committed() const { return committed_.load(std::memory_order_relaxed); }
  // Whether the last attempt to write failed.
  bool failing() const { return failing_.load(std::memory_order_relaxed); }
  const std::filesystem::path& path() const { return options_.path; }

 private:
  struct Writer;
  void run();

  LedgerOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Outcome> queue_;
  std::vector<std::function<void(Database*)>> jobs_;
  // Outcomes the writer holds (taken from the queue, not yet committed).
  std::size_t held_ = 0;
  bool stopping_ = false;
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> committed_{0};
  std::atomic<bool> failing_{false};
  struct CellOrder {
    bool operator()(const Cell& a, const Cell& b) const {
      return std::tie(a.day, a.route, a.model) < std::tie(b.day, b.route, b.model);
    }
  };
  void add_to_run(const std::vector<Cell>& cells);
  mutable std::mutex run_mutex_;
  std::map<Cell, Cell, CellOrder> run_sums_;
  std::thread thread_;
};

// The local date of a time, "YYYY-MM-DD", as the ledger's `day` column holds it.
std::string local_day(std::int64_t time_ms);
// The local date `days` calendar days before that of `time_ms`: a day of 23
// or 25 hours (clocks changed) counts as one day all the same.
std::string local_day_before(std::int64_t time_ms, unsigned days);

// `name` as the ledger stores it: at most Ledger::kMaxNameBytes, cut on a
// character and marked when it is longer or `cut` says it was cut before.
std::string stored_name(std::string_view name, bool cut = false);

}  // namespace wardline::ledger
