#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace wardline::ledger {

// The ledger's schema version (PRAGMA user_version). A file of an older
// version is brought up to this one when opened for writing; a newer one is
// left alone.
inline constexpr int kSchemaVersion = 2;

// A failed SQLite call: its text, and whether the disk was full.
struct DbError {
  std::string message;
  bool full = false;
};

// One prepared statement. Binds count from 1, columns from 0.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  void bind(int index, std::int64_t value);
  void bind(int index, double value);
  void bind(int index, std::string_view text);
  // Binds without a copy: `text` must stay valid until the next reset.
  void bind_unowned(int index, std::string_view text);
  // SQLITE_ROW: true; SQLITE_DONE: false.
  std::expected<bool, DbError> step();
  void reset();

  std::int64_t integer(int column) const;
  double real(int column) const;
  std::string text(int column) const;

 private:
  friend class Database;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  sqlite3_stmt* stmt_ = nullptr;
};

// One SQLite connection: a thin owner of the handle.
class Database {
 public:
  enum class Mode { ReadWrite, ReadOnly };

  // Opens (ReadWrite: creates) the file, with a busy timeout; the directory
  // must exist.
  static std::expected<Database, DbError> open(const std::filesystem::path& path, Mode mode);
  Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  std::expected<void, DbError> exec(const char* sql);
  std::expected<Statement, DbError> prepare(std::string_view sql);
  std::expected<std::int64_t, DbError> scalar(const char* sql);
  // Rows the last INSERT, UPDATE or DELETE changed.
  std::int64_t changes() const;
  // Whether a transaction is open.
  bool in_transaction() const;
  // The last error of this connection.
  DbError error() const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// Opens the ledger for writing: WAL, synchronous=NORMAL, the schema created
// or brought up to kSchemaVersion.
std::expected<Database, DbError> open_for_writing(const std::filesystem::path& path);
// Opens an existing ledger for reading; a missing file is an error.
std::expected<Database, DbError> open_for_reading(const std::filesystem::path& path);

}  // namespace wardline::ledger
