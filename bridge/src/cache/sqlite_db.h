// Thin RAII over SQLite: a connection, prepared statements with positional
// parameters, and a transaction guard that rolls back unless committed.
// A connection and everything made from it belong to one thread at a time.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "bridge/src/core/bridge_error.h"

namespace tolvo::bridge::cache {

// SQLite integers are signed 64-bit: sizes and times beyond its range are
// stored as the largest value, and a negative value read back (a file edited
// by hand) counts as 0.
[[nodiscard]] inline std::int64_t as_db(std::uint64_t v) noexcept {
  return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
}
[[nodiscard]] inline std::uint64_t from_db(std::int64_t v) noexcept {
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

struct SqliteClose {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct SqliteFinalize {
  void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, const std::optional<std::string>& text);  // none: NULL
  // SQLITE_ROW -> true, SQLITE_DONE -> false, anything else -> failure.
  [[nodiscard]] common::Result<bool> step();
  [[nodiscard]] common::Status run();  // steps to the end
  void reset();                // ready to bind and run again

  [[nodiscard]] std::int64_t column_int(int i) const;
  [[nodiscard]] std::string column_text(int i) const;
  [[nodiscard]] std::optional<std::string> column_optional_text(int i) const;
  [[nodiscard]] bool column_is_null(int i) const;

 private:
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, SqliteFinalize> stmt_;
  bool bind_failed_ = false;
};

class Database {
 public:
  enum class Missing { kCreate, kFail };

  // The path must be absolute: this SQLite takes "file:" names as URIs by
  // default, and an absolute path can never be read as one. The file is
  // opened here; its log is not looked at before the first statement.
  [[nodiscard]] static common::Result<Database> open(const std::filesystem::path& path,
                                                     Missing missing = Missing::kCreate);

  [[nodiscard]] common::Result<Statement> prepare(std::string_view sql);
  // Prepared once per connection and reused (reset and unbound on every
  // call): a listing runs the same lookup for each of its children. The key is
  // the text's address, so pass named constants. Reset it after reading so
  // that no read transaction stays open.
  [[nodiscard]] common::Result<Statement*> prepare_cached(const char* sql);
  [[nodiscard]] common::Status exec(const char* sql);
  // "PRAGMA user_version": the schema version the file's writer recorded.
  [[nodiscard]] common::Result<std::int64_t> user_version();
  [[nodiscard]] common::Status set_user_version(std::int64_t version);
  // True when the name the file was opened by no longer leads to it
  // (deleted, or another file put there); false when it does or when the
  // file system cannot tell.
  [[nodiscard]] bool file_has_moved() const;
  [[nodiscard]] std::string error_text() const;
  [[nodiscard]] sqlite3* handle() const noexcept { return db_.get(); }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  std::unique_ptr<sqlite3, SqliteClose> db_;
  // Declared after db_: statements are finalised before the connection closes.
  std::unordered_map<const char*, std::unique_ptr<Statement>> cached_;
};

// A deferred transaction on a connection: rolled back when the guard goes
// away uncommitted, so an early return never leaves it open. The connection
// must outlive the guard.
class Transaction {
 public:
  // "BEGIN DEFERRED".
  [[nodiscard]] static common::Result<Transaction> begin(Database& db);
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // "COMMIT"; when that fails the transaction is rolled back and the commit's
  // error returned. The guard is spent either way.
  [[nodiscard]] common::Status commit();

 private:
  explicit Transaction(Database& db) : db_(&db) {}
  Database* db_;
};

}  // namespace tolvo::bridge::cache
