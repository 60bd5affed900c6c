#include "ledger/ledger.hpp"

#include <ctime>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "ledger/database.hpp"
#include "log/log.hpp"

namespace wardline::ledger {
namespace {

constexpr std::string_view kLedger = "wardline::ledger";
constexpr std::int64_t kDayMs = 24LL * 3600 * 1000;

constexpr const char* kInsert = R"sql(
INSERT INTO outcomes (time_ms, day, route, side, family, model, intent, confidence, reason, note, stream, status,
                      input_tokens, output_tokens, tokens_estimated, head_ms, total_ms, bytes, failure)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)
)sql";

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
  bool warned = false;
  std::int64_t next_retention_ms = 0;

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
    auto statement = opened->prepare(kInsert);
    if (!statement) {
      return std::unexpected(statement.error());
    }
    db = std::move(*opened);
    insert = std::move(*statement);
    return {};
  }

  void close() {
    insert.reset();
    db.reset();
  }

  std::expected<void, DbError> commit(const std::vector<Outcome>& batch) {
    if (auto begun = db->exec("BEGIN IMMEDIATE"); !begun) {
      return begun;
    }
    for (const auto& o : batch) {
      auto& s = *insert;
      s.bind(1, o.time_ms);
      s.bind(2, local_day(o.time_ms));
      s.bind(3, o.route);
      s.bind(4, o.side());
      s.bind(5, o.family);
      s.bind(6, o.model);
      s.bind(7, o.intent);
      s.bind(8, static_cast<double>(o.confidence));
      s.bind(9, o.reason);
      s.bind(10, o.note);
      s.bind(11, std::int64_t{o.stream});
      s.bind(12, std::int64_t{o.status});
      s.bind(13, clamp(o.input_tokens));
      s.bind(14, clamp(o.output_tokens));
      s.bind(15, std::int64_t{o.tokens_estimated});
      s.bind(16, o.head_ms);
      s.bind(17, o.total_ms);
      s.bind(18, clamp(o.bytes));
      s.bind(19, failure_name(o.failure));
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
  bool write(const std::vector<Outcome>& batch) {
    auto done = open();
    if (done && !batch.empty()) {
      done = commit(batch);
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
    auto statement = db->prepare("DELETE FROM outcomes WHERE day < ?1");
    if (!statement) {
      return;
    }
    statement->bind(1, local_day(now - keep_ms));
    if (auto done = statement->step(); !done) {
      log::warn(kLedger, "Ledger retention failed: {}", done.error().message);
      return;
    }
    // Deleting whole days once a day: rows are gone from reports at once,
    // their pages are reused by later rows.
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
  Writer writer(options_);
  std::vector<Outcome> pending;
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
    const bool written = writer.write(pending);
    next_commit = std::chrono::steady_clock::now() + options_.commit_interval;
    failing_.store(!written, std::memory_order_relaxed);
    if (written) {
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
