#include "ledger/ledger.hpp"

#include <pthread.h>

#include <ctime>
#include <deque>
#include <map>
#include <optional>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "ledger/database.hpp"
#include "log/log.hpp"

namespace wardline::ledger {
namespace {

constexpr std::string_view kLedger = "wardline::ledger";
constexpr std::int64_t kDayMs = 24LL * 3600 * 1000;

// Rows go in by statements of kRowsAStatement rows while the batch has that
// many left, one at a time after: fewer statements to run per row.
constexpr int kRowsAStatement = 16;
constexpr int kColumns = 19;

std::string insert_sql(int rows) {
  std::string sql =
      "INSERT INTO outcomes (time_ms, day, route, side, family, model, intent, confidence, reason, note, stream, "
      "status, input_tokens, output_tokens, tokens_estimated, head_ms, total_ms, bytes, failure) VALUES ";
  for (int row = 0; row < rows; ++row) {
    sql += row == 0 ? "(?" : ",(?";
    for (int column = 1; column < kColumns; ++column) {
      sql += ",?";
    }
    sql += ')';
  }
  return sql;
}

constexpr const char* kAddToDay = R"sql(
INSERT INTO outcome_days (day, route, model, requests, input_tokens, output_tokens) VALUES (?1, ?2, ?3, ?4, ?5, ?6)
ON CONFLICT (day, route, model) DO UPDATE SET
  requests = requests + excluded.requests,
  input_tokens = input_tokens + excluded.input_tokens,
  output_tokens = output_tokens + excluded.output_tokens
)sql";

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? UINT64_MAX : sum;
}

// SQLite keeps integers signed: counts past 2^63-1 are held there.
std::int64_t clamp(std::uint64_t value) {
  return value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(value);
}

}  // namespace

std::string local_day(std::int64_t time_ms) {
  const std::time_t seconds = static_cast<std::time_t>(time_ms / 1000);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// The writer thread's own state: the connection and its insert statement,
// opened when missing and dropped after a failure.
struct Ledger::Writer {
  explicit Writer(const LedgerOptions& o) : options(o) {}

  const LedgerOptions& options;
  std::optional<Database> db;
  std::optional<Statement> insert;
  std::optional<Statement> insert_many;
  std::optional<Statement> add_to_day;
  bool warned = false;
  std::int64_t next_retention_ms = 0;
  // The local day of the last minute asked for: a day changes on a minute's edge.
  std::int64_t day_minute = -1;
  std::string day;

  const std::string& day_of(std::int64_t time_ms) {
    const std::int64_t minute = time_ms / 60'000;
    if (minute != day_minute) {
      day_minute = minute;
      day = local_day(time_ms);
    }
    return day;
  }

  std::expected<void, DbError> open() {
    if (db) {
      return {};
    }
    std::error_code ec;
    const auto folder = options.path.parent_path();
    if (!folder.empty()) {
      std::filesystem::create_directories(folder, ec);
      if (ec) {
        return std::unexpected(DbError{fmt::format("cannot create {}: {}", folder.string(), ec.message())});
      }
    }
    auto opened = open_for_writing(options.path);
    if (!opened) {
      return std::unexpected(opened.error());
    }
    auto statement = opened->prepare(insert_sql(1));
    if (!statement) {
      return std::unexpected(statement.error());
    }
    auto many = opened->prepare(insert_sql(kRowsAStatement));
    if (!many) {
      return std::unexpected(many.error());
    }
    auto sums = opened->prepare(kAddToDay);
    if (!sums) {
      return std::unexpected(sums.error());
    }
    db = std::move(*opened);
    insert = std::move(*statement);
    insert_many = std::move(*many);
    add_to_day = std::move(*sums);
    return {};
  }

  void close() {
    insert.reset();
    insert_many.reset();
    add_to_day.reset();
    db.reset();
  }

  // The rows and the day sums they add to, in one transaction; `added` gets the sums.
  std::expected<void, DbError> commit(const std::vector<Outcome>& batch, std::vector<Cell>& added) {
    if (auto begun = db->exec("BEGIN IMMEDIATE"); !begun) {
      return begun;
    }
    struct Sum {
      std::uint64_t requests = 0;
      std::uint64_t input = 0;
      std::uint64_t output = 0;
    };
    // Keys view the batch's texts and the days it spans (a deque keeps them in place).
    std::deque<std::string> days;
    std::map<std::tuple<std::string_view, std::string_view, std::string_view>, Sum> sums;
    std::size_t next = 0;
    while (next < batch.size()) {
      const bool many = batch.size() - next >= kRowsAStatement;
      auto& s = many ? *insert_many : *insert;
      for (int row = 0; row < (many ? kRowsAStatement : 1); ++row) {
        const auto& o = batch[next++];
        if (const auto& day_text = day_of(o.time_ms); days.empty() || days.back() != day_text) {
          days.push_back(day_text);
        }
        // The texts live in `batch` and `days` until the step: bound without a copy.
        const int at = row * kColumns;
        s.bind(at + 1, o.time_ms);
        s.bind_unowned(at + 2, days.back());
        s.bind_unowned(at + 3, o.route);
        s.bind_unowned(at + 4, o.side());
        s.bind_unowned(at + 5, o.family);
        s.bind_unowned(at + 6, o.model);
        s.bind_unowned(at + 7, o.intent);
        s.bind(at + 8, static_cast<double>(o.confidence));
        s.bind_unowned(at + 9, o.reason);
        s.bind_unowned(at + 10, o.note);
        s.bind(at + 11, std::int64_t{o.stream});
        s.bind(at + 12, std::int64_t{o.status});
        s.bind(at + 13, clamp(o.input_tokens));
        s.bind(at + 14, clamp(o.output_tokens));
        s.bind(at + 15, std::int64_t{o.tokens_estimated});
        s.bind(at + 16, o.head_ms);
        s.bind(at + 17, o.total_ms);
        s.bind(at + 18, clamp(o.bytes));
        s.bind_unowned(at + 19, failure_name(o.failure));
        auto& sum = sums[{days.back(), o.route, o.model}];
        ++sum.requests;
        sum.input = add_saturating(sum.input, o.input_tokens);
        sum.output = add_saturating(sum.output, o.output_tokens);
      }
      auto stepped = s.step();
      s.reset();
      if (!stepped) {
        return std::unexpected(stepped.error());
      }
    }
    added.clear();
    for (const auto& [key, sum] : sums) {
      added.push_back(Cell{std::string(std::get<0>(key)), std::string(std::get<1>(key)), std::string(std::get<2>(key)),
                           sum.requests, sum.input, sum.output});
      auto& s = *add_to_day;
      s.bind_unowned(1, std::get<0>(key));
      s.bind_unowned(2, std::get<1>(key));
      s.bind_unowned(3, std::get<2>(key));
      s.bind(4, clamp(sum.requests));
      s.bind(5, clamp(sum.input));
      s.bind(6, clamp(sum.output));
      auto stepped = s.step();
      s.reset();
      if (!stepped) {
        return std::unexpected(stepped.error());
      }
    }
    return db->exec("COMMIT");
  }

  // Writes the batch, opening the file first when needed. A failure leaves
  // no transaction open and the connection closed, for a fresh start.
  bool write(const std::vector<Outcome>& batch, std::vector<Cell>& added) {
    added.clear();
    auto done = open();
    if (done && !batch.empty()) {
      done = commit(batch, added);
    }
    if (!done) {
      if (db && db->in_transaction()) {
        (void)db->exec("ROLLBACK");
      }
      close();
      if (!warned) {
        warned = true;
        log::warn(kLedger, "Ledger {} cannot be written ({}): outcomes are kept in memory and written when it can be",
                  options.path.string(), done.error().message);
      }
      return false;
    }
    if (warned) {
      warned = false;
      log::info(kLedger, "Ledger {} written again", options.path.string());
    }
    return true;
  }

  // Deletes the days older than `retain_days`, once a day.
  void retain(std::int64_t now) {
    if (options.retain_days == 0 || !db || now < next_retention_ms) {
      return;
    }
    next_retention_ms = now + kDayMs;
    const auto keep_ms = static_cast<std::int64_t>(std::min<std::uint64_t>(options.retain_days, 365'000)) * kDayMs;
    // Whole days go, rows and sums together; their pages are reused by later rows.
    const std::string cutoff = local_day(now - keep_ms);
    for (const char* sql : {"DELETE FROM outcomes WHERE day < ?1", "DELETE FROM outcome_days WHERE day < ?1"}) {
      auto statement = db->prepare(sql);
      if (!statement) {
        log::warn(kLedger, "Ledger retention failed: {}", statement.error().message);
        return;
      }
      statement->bind(1, cutoff);
      if (auto done = statement->step(); !done) {
        log::warn(kLedger, "Ledger retention failed: {}", done.error().message);
        return;
      }
    }
  }
};

Ledger::Ledger(LedgerOptions options) : options_(std::move(options)) {
  thread_ = std::thread([this] { run(); });
}

Ledger::~Ledger() { stop(); }

void Ledger::record(Outcome outcome) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_ && queue_.size() + held_ < options_.queue_capacity) {
      queue_.push_back(std::move(outcome));
      return;
    }
  }
  dropped_.fetch_add(1, std::memory_order_relaxed);
}

void Ledger::read(std::function<void(Database*)> job) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      jobs_.push_back(std::move(job));
      job = nullptr;
    }
  }
  if (job) {
    job(nullptr);
    return;
  }
  wake_.notify_all();
}

void Ledger::add_to_run(const std::vector<Cell>& cells) {
  std::lock_guard lock(run_mutex_);
  for (const auto& cell : cells) {
    auto it = run_sums_.find(cell);
    if (it == run_sums_.end()) {
      Cell key{cell.day, cell.route, cell.model};
      // Model names come from clients: past the bound they share one entry.
      if (run_sums_.size() >= kMaxRunCells) {
        key.model = kOtherModels;
      }
      it = run_sums_.try_emplace(std::move(key), Cell{}).first;
    }
    it->second.requests = add_saturating(it->second.requests, cell.requests);
    it->second.input_tokens = add_saturating(it->second.input_tokens, cell.input_tokens);
    it->second.output_tokens = add_saturating(it->second.output_tokens, cell.output_tokens);
  }
}

std::vector<Cell> Ledger::run_cells() const {
  std::lock_guard lock(run_mutex_);
  std::vector<Cell> cells;
  cells.reserve(run_sums_.size());
  for (const auto& [key, sum] : run_sums_) {
    cells.push_back(Cell{key.day, key.route, key.model, sum.requests, sum.input_tokens, sum.output_tokens});
  }
  return cells;
}

void Ledger::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      return;
    }
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void Ledger::run() {
  // Named, so that per-thread tools (top -H, /proc/PID/task) tell the writer apart.
  pthread_setname_np(pthread_self(), "ledger");
  Writer writer(options_);
  std::vector<Outcome> pending;
  {
    // The file is opened (and old days dropped) as the server starts: a
    // ledger that cannot be written says so at once, and what an open
    // ledger holds in memory is there before the first request.
    std::vector<Cell> added;
    const bool opened = writer.write(pending, added);
    failing_.store(!opened, std::memory_order_relaxed);
    if (opened) {
      writer.retain(now_ms());
    }
  }
  auto next_commit = std::chrono::steady_clock::now() + options_.commit_interval;
  for (;;) {
    bool stop = false;
    std::vector<std::function<void(Database*)>> jobs;
    {
      std::unique_lock lock(mutex_);
      wake_.wait_until(lock, next_commit, [&] { return stopping_ || !jobs_.empty(); });
      stop = stopping_;
      jobs.swap(jobs_);
      if (!stop && std::chrono::steady_clock::now() < next_commit) {
        lock.unlock();
        for (auto& job : jobs) {
          job(writer.open() ? &*writer.db : nullptr);
        }
        continue;
      }
      if (pending.empty()) {
        pending.swap(queue_);
      } else {
        std::move(queue_.begin(), queue_.end(), std::back_inserter(pending));
        queue_.clear();
      }
      held_ = pending.size();
    }
    for (auto& job : jobs) {
      job(!stop && writer.open() ? &*writer.db : nullptr);
    }
    std::vector<Cell> added;
    const bool written = writer.write(pending, added);
    next_commit = std::chrono::steady_clock::now() + options_.commit_interval;
    failing_.store(!written, std::memory_order_relaxed);
    if (written) {
      add_to_run(added);
      committed_.fetch_add(pending.size(), std::memory_order_relaxed);
      pending.clear();
      writer.retain(now_ms());
    }
    {
      std::lock_guard lock(mutex_);
      held_ = pending.size();
    }
    if (stop) {
      break;
    }
  }
  if (!pending.empty()) {
    dropped_.fetch_add(pending.size(), std::memory_order_relaxed);
    log::warn(kLedger, "Ledger {}: {} outcome(s) not written at exit", options_.path.string(), pending.size());
  }
}

}  // namespace wardline::ledger
