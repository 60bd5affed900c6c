#include "ledger/ledger.hpp"

#include <pthread.h>

#include <chrono>
#include <ctime>
#include <deque>
#include <map>
#include <optional>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "ledger/database.hpp"
#include "log/log.hpp"

namespace wardline::ledger {
namespace {

constexpr std::string_view kLedger = "wardline::ledger";
constexpr std::int64_t kDayMs = 24LL * 3600 * 1000;

// Rows go in by statements of kRowsAStatement rows while the batch has that
// many left, one at a time after: fewer statements to run per row.
constexpr int kRowsAStatement = 16;
constexpr int kColumns = 21;

std::string insert_sql(int rows) {
  std::string sql =
      "INSERT INTO outcomes (time_ms, day, route, side, family, model, intent, confidence, reason, note, stream, "
      "status, input_tokens, output_tokens, tokens_estimated, head_ms, total_ms, bytes, failure, cache_read_tokens, "
      "cache_write_tokens) VALUES ";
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
INSERT INTO outcome_days (day, route, model, requests, input_tokens, output_tokens, cache_read_tokens,
                          cache_write_tokens) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)
ON CONFLICT (day, route, model) DO UPDATE SET
  requests = requests + excluded.requests,
  input_tokens = input_tokens + excluded.input_tokens,
  output_tokens = output_tokens + excluded.output_tokens,
  cache_read_tokens = cache_read_tokens + excluded.cache_read_tokens,
  cache_write_tokens = cache_write_tokens + excluded.cache_write_tokens
)sql";

// Whether the day sums hold a cell; the primary key finds it.
constexpr const char* kCellExists = "SELECT 1 FROM outcome_days WHERE day = ?1 AND route = ?2 AND model = ?3";

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? UINT64_MAX : sum;
}

// SQLite keeps integers signed: counts past 2^63-1 are held there.
std::int64_t clamp(std::uint64_t value) {
  return value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(value);
}

// The bytes the file's pages hold, free pages left out: what the rows and
// sums take. Freed pages are reused before the file grows.
std::expected<std::uint64_t, DbError> used_bytes(Database& db) {
  const auto pages = db.scalar("PRAGMA page_count");
  const auto free_pages = db.scalar("PRAGMA freelist_count");
  const auto page_size = db.scalar("PRAGMA page_size");
  if (!pages || !free_pages || !page_size) {
    return std::unexpected(!pages ? pages.error() : !free_pages ? free_pages.error() : page_size.error());
  }
  return static_cast<std::uint64_t>(std::max<std::int64_t>(*pages - *free_pages, 0)) *
         static_cast<std::uint64_t>(std::max<std::int64_t>(*page_size, 0));
}

std::tm local_tm(std::int64_t time_ms) {
  const std::time_t seconds = static_cast<std::time_t>(time_ms / 1000);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  return tm;
}

}  // namespace

std::string local_day(std::int64_t time_ms) {
  const std::tm tm = local_tm(time_ms);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string local_day_before(std::int64_t time_ms, unsigned days) {
  namespace chrono = std::chrono;
  const std::tm tm = local_tm(time_ms);
  const chrono::year_month_day today{chrono::year(tm.tm_year + 1900),
                                     chrono::month(static_cast<unsigned>(tm.tm_mon + 1)),
                                     chrono::day(static_cast<unsigned>(tm.tm_mday))};
  const chrono::year_month_day day{chrono::sys_days(today) - chrono::days(days)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

std::string stored_name(std::string_view name, bool cut) {
  if (!cut && name.size() <= Ledger::kMaxNameBytes) {
    return std::string(name);
  }
  std::string stored(base::cut_utf8(name, Ledger::kMaxNameBytes - Ledger::kCutMark.size()));
  stored += Ledger::kCutMark;
  return stored;
}

// The writer thread's own state: the connection and its insert statement,
// opened when missing and dropped after a failure.
struct Ledger::Writer {
  explicit Writer(const LedgerOptions& o) : options(o) {}

  using Key = std::tuple<std::string_view, std::string_view, std::string_view>;
  struct Sum {
    std::uint64_t requests = 0;
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    std::uint64_t cache_read = 0;
    std::uint64_t cache_write = 0;

    void add(std::uint64_t n, std::uint64_t in, std::uint64_t out, std::uint64_t read, std::uint64_t write) {
      requests = add_saturating(requests, n);
      input = add_saturating(input, in);
      output = add_saturating(output, out);
      cache_read = add_saturating(cache_read, read);
      cache_write = add_saturating(cache_write, write);
    }
  };

  const LedgerOptions& options;
  std::optional<Database> db;
  std::optional<Statement> insert;
  std::optional<Statement> insert_many;
  std::optional<Statement> add_to_day;
  std::optional<Statement> cell_exists;
  bool warned = false;
  std::int64_t next_retention_ms = 0;
  // The local day of the last minute asked for: a day changes on a minute's edge.
  std::int64_t day_minute = -1;
  std::string day;
  // The cells the day sums hold for the last days written, read once a day.
  std::map<std::string, std::uint64_t, std::less<>> day_cells;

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
    auto exists = opened->prepare(kCellExists);
    if (!exists) {
      return std::unexpected(exists.error());
    }
    db = std::move(*opened);
    insert = std::move(*statement);
    insert_many = std::move(*many);
    add_to_day = std::move(*sums);
    cell_exists = std::move(*exists);
    return {};
  }

  void close() {
    insert.reset();
    insert_many.reset();
    add_to_day.reset();
    cell_exists.reset();
    db.reset();
    day_cells.clear();
  }

  std::expected<bool, DbError> has_cell(const Key& key) {
    auto& s = *cell_exists;
    s.bind_unowned(1, std::get<0>(key));
    s.bind_unowned(2, std::get<1>(key));
    s.bind_unowned(3, std::get<2>(key));
    auto row = s.step();
    s.reset();
    return row;
  }

  // The cells the day sums hold for `day` before this batch.
  std::expected<std::uint64_t, DbError> cells_of_day(std::string_view day_text) {
    if (const auto it = day_cells.find(day_text); it != day_cells.end()) {
      return it->second;
    }
    auto count = db->prepare("SELECT COUNT(*) FROM outcome_days WHERE day = ?1");
    if (!count) {
      return std::unexpected(count.error());
    }
    count->bind(1, day_text);
    auto row = count->step();
    if (!row) {
      return std::unexpected(row.error());
    }
    // Batches span a day or two: the oldest day read goes first.
    if (day_cells.size() >= 4) {
      day_cells.erase(day_cells.begin());
    }
    const auto cells = static_cast<std::uint64_t>(std::max<std::int64_t>(*row ? count->integer(0) : 0, 0));
    day_cells.emplace(std::string(day_text), cells);
    return cells;
  }

  // The rows and the day sums they add to, in one transaction; `added` gets the sums.
  std::expected<void, DbError> commit(const std::vector<Outcome>& batch, std::vector<Cell>& added) {
    if (auto begun = db->exec("BEGIN IMMEDIATE"); !begun) {
      return begun;
    }
    // Keys view the batch's texts, the days it spans and the names it cut
    // (deques keep them in place).
    std::deque<std::string> days;
    std::deque<std::string> cut_names;
    const auto stored = [&cut_names](std::string_view name, bool cut) -> std::string_view {
      if (!cut && name.size() <= kMaxNameBytes) {
        return name;
      }
      return cut_names.emplace_back(stored_name(name, true));
    };
    std::map<Key, Sum> sums;
    std::size_t next = 0;
    while (next < batch.size()) {
      const bool many = batch.size() - next >= kRowsAStatement;
      auto& s = many ? *insert_many : *insert;
      for (int row = 0; row < (many ? kRowsAStatement : 1); ++row) {
        const auto& o = batch[next++];
        if (const auto& day_text = day_of(o.time_ms); days.empty() || days.back() != day_text) {
          days.push_back(day_text);
        }
        const std::string_view family = stored(o.family, false);
        const std::string_view model = stored(o.model, o.model_cut);
        // The texts live in `batch`, `days` and `cut_names` until the step: bound without a copy.
        const int at = row * kColumns;
        s.bind(at + 1, o.time_ms);
        s.bind_unowned(at + 2, days.back());
        s.bind_unowned(at + 3, o.route);
        s.bind_unowned(at + 4, o.side());
        s.bind_unowned(at + 5, family);
        s.bind_unowned(at + 6, model);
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
        s.bind(at + 20, clamp(o.cache_read_tokens));
        s.bind(at + 21, clamp(o.cache_write_tokens));
        sums[{days.back(), o.route, model}].add(1, o.input_tokens, o.output_tokens, o.cache_read_tokens,
                                                o.cache_write_tokens);
      }
      auto stepped = s.step();
      s.reset();
      if (!stepped) {
        return std::unexpected(stepped.error());
      }
    }
    // A cell new to its day past the day's bound adds to the day's kOtherModels.
    std::map<Key, Sum> cells;
    std::map<std::string_view, std::uint64_t> fresh;
    for (const auto& [key, sum] : sums) {
      Key place = key;
      auto known = has_cell(key);
      if (!known) {
        return std::unexpected(known.error());
      }
      if (!*known) {
        auto held = cells_of_day(std::get<0>(key));
        if (!held) {
          return std::unexpected(held.error());
        }
        auto& fresh_today = fresh[std::get<0>(key)];
        if (*held + fresh_today >= kMaxDayCells) {
          std::get<2>(place) = kOtherModels;
        } else {
          ++fresh_today;
        }
      }
      cells[place].add(sum.requests, sum.input, sum.output, sum.cache_read, sum.cache_write);
    }
    added.clear();
    for (const auto& [key, sum] : cells) {
      added.push_back(Cell{std::string(std::get<0>(key)), std::string(std::get<1>(key)), std::string(std::get<2>(key)),
                           sum.requests, sum.input, sum.output, sum.cache_read, sum.cache_write});
      auto& s = *add_to_day;
      s.bind_unowned(1, std::get<0>(key));
      s.bind_unowned(2, std::get<1>(key));
      s.bind_unowned(3, std::get<2>(key));
      s.bind(4, clamp(sum.requests));
      s.bind(5, clamp(sum.input));
      s.bind(6, clamp(sum.output));
      s.bind(7, clamp(sum.cache_read));
      s.bind(8, clamp(sum.cache_write));
      auto stepped = s.step();
      s.reset();
      if (!stepped) {
        return std::unexpected(stepped.error());
      }
    }
    if (auto done = db->exec("COMMIT"); !done) {
      return done;
    }
    for (const auto& [day_text, n] : fresh) {
      if (const auto it = day_cells.find(day_text); it != day_cells.end()) {
        it->second += n;
      }
    }
    return {};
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

  // Deletes the rows of the days older than `retain_days`, once a day. The
  // day sums stay: reports read them, and they take a few cells a day.
  void retain(std::int64_t now) {
    if (options.retain_days == 0 || !db || now < next_retention_ms) {
      return;
    }
    next_retention_ms = now + kDayMs;
    const auto days = static_cast<unsigned>(std::min<std::uint64_t>(options.retain_days, 365'000));
    // Whole days go; their pages are reused by later rows.
    auto statement = db->prepare("DELETE FROM outcomes WHERE day < ?1");
    if (!statement) {
      log::warn(kLedger, "Ledger retention failed: {}", statement.error().message);
      return;
    }
    statement->bind(1, local_day_before(now, days));
    if (auto done = statement->step(); !done) {
      log::warn(kLedger, "Ledger retention failed: {}", done.error().message);
    }
  }

  // What one pass of `bound` dropped.
  struct Dropped {
    std::uint64_t rows = 0;
    std::string rows_from, rows_to;
    std::string sums_from, sums_to;
  };

  // Drops the oldest step of what the file holds: an eighth of the rows (at
  // least 64), or when no row is left the sums of the oldest day, never the
  // newest day's. False when nothing is left to drop.
  std::expected<bool, DbError> drop_oldest(Dropped& dropped) {
    auto first = db->prepare("SELECT id, day FROM outcomes ORDER BY id LIMIT 1");
    if (!first) {
      return std::unexpected(first.error());
    }
    auto row = first->step();
    if (!row) {
      return std::unexpected(row.error());
    }
    if (*row) {
      // Rows come in time order: the lowest ids are the oldest.
      const std::int64_t first_id = first->integer(0);
      const std::string first_day = first->text(1);
      const auto last_id = db->scalar("SELECT MAX(id) FROM outcomes");
      if (!last_id) {
        return std::unexpected(last_id.error());
      }
      const std::int64_t cut = first_id + std::max<std::int64_t>(64, (*last_id - first_id + 1) / 8) - 1;
      auto last = db->prepare("SELECT day FROM outcomes WHERE id <= ?1 ORDER BY id DESC LIMIT 1");
      auto erase = db->prepare("DELETE FROM outcomes WHERE id <= ?1");
      if (!last || !erase) {
        return std::unexpected(!last ? last.error() : erase.error());
      }
      last->bind(1, cut);
      if (auto found = last->step(); !found) {
        return std::unexpected(found.error());
      }
      erase->bind(1, cut);
      if (auto done = erase->step(); !done) {
        return std::unexpected(done.error());
      }
      if (dropped.rows == 0) {
        dropped.rows_from = first_day;
      }
      dropped.rows += static_cast<std::uint64_t>(db->changes());
      dropped.rows_to = last->text(0);
      return true;
    }
    auto oldest = db->prepare("SELECT MIN(day) FROM outcome_days");
    auto newest = db->prepare("SELECT MAX(day) FROM outcome_days");
    if (!oldest || !newest) {
      return std::unexpected(!oldest ? oldest.error() : newest.error());
    }
    auto has_oldest = oldest->step();
    auto has_newest = newest->step();
    if (!has_oldest || !has_newest) {
      return std::unexpected(!has_oldest ? has_oldest.error() : has_newest.error());
    }
    const std::string day_text = *has_oldest ? oldest->text(0) : std::string();
    if (day_text.empty() || !*has_newest || day_text == newest->text(0)) {
      return false;
    }
    auto erase = db->prepare("DELETE FROM outcome_days WHERE day = ?1");
    if (!erase) {
      return std::unexpected(erase.error());
    }
    erase->bind(1, day_text);
    if (auto done = erase->step(); !done) {
      return std::unexpected(done.error());
    }
    day_cells.erase(day_text);
    if (dropped.sums_from.empty()) {
      dropped.sums_from = day_text;
    }
    dropped.sums_to = day_text;
    return true;
  }

  // Keeps the file within `max_bytes`: past it, the oldest rows go first
  // (the reports' day sums keep counting them), then the oldest days' sums,
  // until a tenth of the bound is free, so that this runs seldom. One WARN
  // says what went.
  void bound() {
    if (options.max_bytes == 0 || !db) {
      return;
    }
    auto used = used_bytes(*db);
    if (used && *used <= options.max_bytes) {
      return;
    }
    const std::uint64_t target = options.max_bytes - options.max_bytes / 10;
    Dropped dropped;
    while (used && *used > target) {
      auto step = drop_oldest(dropped);
      if (!step) {
        used = std::unexpected(step.error());
        break;
      }
      if (!*step) {
        break;
      }
      used = used_bytes(*db);
    }
    if (!used) {
      log::warn(kLedger, "Ledger {} could not be kept within ledger.max_bytes: {}", options.path.string(),
                used.error().message);
    }
    if (dropped.rows == 0 && dropped.sums_from.empty()) {
      return;
    }
    std::string what;
    if (dropped.rows > 0) {
      what = fmt::format("the {} oldest rows ({} to {})", dropped.rows, dropped.rows_from, dropped.rows_to);
    }
    if (!dropped.sums_from.empty()) {
      what +=
          fmt::format("{}the day sums of {} to {}", what.empty() ? "" : " and ", dropped.sums_from, dropped.sums_to);
    } else {
      what += "; the day sums that reports read are kept";
    }
    log::warn(kLedger, "Ledger {} passed ledger.max_bytes ({} bytes): dropped {}", options.path.string(),
              options.max_bytes, what);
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
    it->second.cache_read_tokens = add_saturating(it->second.cache_read_tokens, cell.cache_read_tokens);
    it->second.cache_write_tokens = add_saturating(it->second.cache_write_tokens, cell.cache_write_tokens);
  }
}

std::vector<Cell> Ledger::run_cells() const {
  std::lock_guard lock(run_mutex_);
  std::vector<Cell> cells;
  cells.reserve(run_sums_.size());
  for (const auto& [key, sum] : run_sums_) {
    cells.push_back(Cell{key.day, key.route, key.model, sum.requests, sum.input_tokens, sum.output_tokens,
                         sum.cache_read_tokens, sum.cache_write_tokens});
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
      writer.bound();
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
      writer.bound();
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
