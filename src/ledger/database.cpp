#include "ledger/database.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

namespace wardline::ledger {
namespace {

// How long a statement waits for another connection's lock (a report reading
// while the writer commits) before it fails.
constexpr int kBusyTimeoutMs = 5000;

DbError error_of(sqlite3* db, int code) {
  const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  const int primary = code & 0xff;
  return DbError{fmt::format("{} ({})", text, sqlite3_errstr(code)), primary == SQLITE_FULL};
}

// Version 1: one row per outcome, and beside it the sums per day, route and
// model that the reports read (kept in the same transactions as the rows).
// The rows have no index to maintain: they come in time order, so "since
// start" is a range of ids, and retention scans them once a day.
constexpr const char* kSchemaV1 = R"sql(
CREATE TABLE IF NOT EXISTS outcomes (
  id INTEGER PRIMARY KEY,
  time_ms INTEGER NOT NULL,
  day TEXT NOT NULL,
  route TEXT NOT NULL,
  side TEXT NOT NULL,
  family TEXT NOT NULL,
  model TEXT NOT NULL,
  intent TEXT NOT NULL,
  confidence REAL NOT NULL,
  reason TEXT NOT NULL,
  note TEXT NOT NULL,
  stream INTEGER NOT NULL,
  status INTEGER NOT NULL,
  input_tokens INTEGER NOT NULL,
  output_tokens INTEGER NOT NULL,
  tokens_estimated INTEGER NOT NULL,
  head_ms REAL NOT NULL,
  total_ms REAL NOT NULL,
  bytes INTEGER NOT NULL,
  failure TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS outcome_days (
  day TEXT NOT NULL,
  route TEXT NOT NULL,
  model TEXT NOT NULL,
  requests INTEGER NOT NULL,
  input_tokens INTEGER NOT NULL,
  output_tokens INTEGER NOT NULL,
  PRIMARY KEY (day, route, model)
) WITHOUT ROWID;
)sql";

// Version 2: the prompt-cache tokens (reads and writes) beside the input
// and output ones, in the rows and in the day sums; older rows hold 0.
constexpr const char* kSchemaV2 = R"sql(
ALTER TABLE outcomes ADD COLUMN cache_read_tokens INTEGER NOT NULL DEFAULT 0;
ALTER TABLE outcomes ADD COLUMN cache_write_tokens INTEGER NOT NULL DEFAULT 0;
ALTER TABLE outcome_days ADD COLUMN cache_read_tokens INTEGER NOT NULL DEFAULT 0;
ALTER TABLE outcome_days ADD COLUMN cache_write_tokens INTEGER NOT NULL DEFAULT 0;
)sql";

}  // namespace

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::bind(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
void Statement::bind(int index, double value) { sqlite3_bind_double(stmt_, index, value); }
void Statement::bind(int index, std::string_view text) {
  sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}
void Statement::bind_unowned(int index, std::string_view text) {
  sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

std::expected<bool, DbError> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    return true;
  }
  if (rc == SQLITE_DONE) {
    return false;
  }
  return std::unexpected(error_of(sqlite3_db_handle(stmt_), rc));
}

void Statement::reset() { sqlite3_reset(stmt_); }

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }
double Statement::real(int column) const { return sqlite3_column_double(stmt_, column); }
std::string Statement::text(int column) const {
  const auto* bytes = sqlite3_column_text(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  return bytes == nullptr ? std::string()
                          : std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Database::~Database() { sqlite3_close_v2(db_); }

std::expected<Database, DbError> Database::open(const std::filesystem::path& path, Mode mode) {
  sqlite3* db = nullptr;
  const int flags = (mode == Mode::ReadWrite ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY) |
                    SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    auto error = error_of(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_extended_result_codes(db, 1);
  return Database(db);
}

std::expected<void, DbError> Database::exec(const char* sql) {
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    return std::unexpected(error_of(db_, rc));
  }
  return {};
}

std::expected<Statement, DbError> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    return std::unexpected(error_of(db_, rc));
  }
  return Statement(stmt);
}

std::expected<std::int64_t, DbError> Database::scalar(const char* sql) {
  auto stmt = prepare(sql);
  if (!stmt) {
    return std::unexpected(stmt.error());
  }
  auto row = stmt->step();
  if (!row) {
    return std::unexpected(row.error());
  }
  return *row ? stmt->integer(0) : 0;
}

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

bool Database::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

DbError Database::error() const { return error_of(db_, sqlite3_extended_errcode(db_)); }

namespace {

// The file's schema version, when this program can read it.
std::expected<std::int64_t, DbError> schema_version(Database& db) {
  const auto version = db.scalar("PRAGMA user_version");
  if (version && *version > kSchemaVersion) {
    return std::unexpected(DbError{
        fmt::format("the ledger has schema version {}, newer than this program's {}", *version, kSchemaVersion)});
  }
  return version;
}

}  // namespace

std::expected<Database, DbError> open_for_writing(const std::filesystem::path& path) {
  auto db = Database::open(path, Database::Mode::ReadWrite);
  if (!db) {
    return db;
  }
  // The version comes first: a file of a newer program is left as it is,
  // its journal mode too.
  const auto version = schema_version(*db);
  if (!version) {
    return std::unexpected(version.error());
  }
  // WAL lets reports read while the writer commits; NORMAL syncs at
  // checkpoints only: a power cut may lose the last commits, never the file.
  auto journal = db->prepare("PRAGMA journal_mode=WAL");
  if (!journal) {
    return std::unexpected(journal.error());
  }
  if (auto row = journal->step(); !row) {
    return std::unexpected(row.error());
  } else if (!*row || journal->text(0) != "wal") {
    return std::unexpected(DbError{"the file cannot use write-ahead logging"});
  }
  journal = Statement();
  // Checkpoints less often: fewer passes copying pages from the log into the file.
  if (auto done = db->exec("PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=4000"); !done) {
    return std::unexpected(done.error());
  }
  if (*version < kSchemaVersion) {
    // The steps from the file's version on bring it up to this one, in one
    // transaction: a failed step leaves the file as it was.
    if (auto done = db->exec("BEGIN IMMEDIATE"); !done) {
      return std::unexpected(done.error());
    }
    const char* const steps[] = {kSchemaV1, kSchemaV2};
    static_assert(std::size(steps) == kSchemaVersion);
    for (auto step = static_cast<std::size_t>(std::max<std::int64_t>(*version, 0)); step < std::size(steps); ++step) {
      if (auto done = db->exec(steps[step]); !done) {
        db->exec("ROLLBACK");
        return std::unexpected(done.error());
      }
    }
    const std::string set_version = fmt::format("PRAGMA user_version={}", kSchemaVersion);
    if (auto done = db->exec(set_version.c_str()); !done) {
      db->exec("ROLLBACK");
      return std::unexpected(done.error());
    }
    if (auto done = db->exec("COMMIT"); !done) {
      db->exec("ROLLBACK");
      return std::unexpected(done.error());
    }
  }
  return db;
}

std::expected<Database, DbError> open_for_reading(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    return std::unexpected(DbError{"no ledger at " + path.string()});
  }
  auto db = Database::open(path, Database::Mode::ReadOnly);
  if (!db) {
    return db;
  }
  const auto version = schema_version(*db);
  if (!version) {
    return std::unexpected(version.error());
  }
  if (*version < 1) {
    return std::unexpected(DbError{"the file holds no ledger"});
  }
  return db;
}

}  // namespace wardline::ledger
