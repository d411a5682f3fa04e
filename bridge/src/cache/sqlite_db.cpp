/*
 * Wraps the SQLite C API so that its result codes come back as Status and Result values. A
 * connection prepares statements; a failed bind only sets a flag, which the next step reports, so
 * binds can be chained and checked once. Column values are read after a step that returned true
 * and before the next step or reset. The transaction guard sends its BEGIN, COMMIT and ROLLBACK
 * through the connection's own exec.
 */
#include "bridge/src/cache/sqlite_db.h"

namespace tolvo::bridge::cache {

// SQLITE_TRANSIENT makes SQLite copy the text before returning, so the caller's buffer may go away
// before the statement runs.
Statement& Statement::bind(int index, std::string_view text) {
  if (sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT,
                          SQLITE_UTF8) != SQLITE_OK) {
    bind_failed_ = true;
  }
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_.get(), index, value) != SQLITE_OK) bind_failed_ = true;
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  if (text) return bind(index, std::string_view(*text));
  if (sqlite3_bind_null(stmt_.get(), index) != SQLITE_OK) bind_failed_ = true;
  return *this;
}

common::Result<bool> Statement::step() {
  // A failed bind stops the statement from running with a parameter missing, and keeps stopping it
  // until reset() clears the flag.
  if (bind_failed_) return core::general(common::Code::kInternal, sqlite3_errmsg(db_));
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return core::general(common::Code::kUnavailable, sqlite3_errmsg(db_));
}

// Rows are discarded, so this suits statements run for their effect; an INSERT without RETURNING
// ends at the first step.
common::Status Statement::run() {
  while (true) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

void Statement::reset() {
  // The result is ignored because it only repeats the last step's failure. Resetting keeps the
  // bound values, hence the separate clearing: a parameter left unbound next time is NULL, not the
  // previous row's value.
  sqlite3_reset(stmt_.get());
  sqlite3_clear_bindings(stmt_.get());
  bind_failed_ = false;
}

std::int64_t Statement::column_int(int i) const { return sqlite3_column_int64(stmt_.get(), i); }

std::string Statement::column_text(int i) const {
  // The text is fetched before its length, since fetching may convert the value and the byte count
  // must describe the converted form. Using that count keeps embedded NUL bytes.
  const auto* p = sqlite3_column_text(stmt_.get(), i);
  const int n = sqlite3_column_bytes(stmt_.get(), i);
  return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::optional<std::string> Statement::column_optional_text(int i) const {
  if (column_is_null(i)) return std::nullopt;
  return column_text(i);
}

bool Statement::column_is_null(int i) const {
  return sqlite3_column_type(stmt_.get(), i) == SQLITE_NULL;
}

common::Result<Database> Database::open(const std::filesystem::path& path, Missing missing) {
  if (!path.is_absolute()) return core::general(common::Code::kInvalidArgument, "database path must be absolute");
  sqlite3* raw = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (missing == Missing::kCreate ? SQLITE_OPEN_CREATE : 0);
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // Owned before rc is checked, because SQLite usually hands back a handle even when opening fails
  // and that handle must still be closed.
  Database db(raw);
  if (rc != SQLITE_OK) {
    return core::general(common::Code::kUnavailable, raw != nullptr ? sqlite3_errmsg(raw) : "out of memory");
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 5000);
  // Temporary storage in memory: SQLite would otherwise look up its temporary
  // folder in the environment, outside the bridge's lock.
  (void)db.exec("PRAGMA temp_store=MEMORY");
  return db;
}

common::Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The explicit length means the text needs no terminating NUL. Just the first statement in it is
  // compiled; several at once need exec().
  if (sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(stmt);
    return core::general(common::Code::kUnavailable, error_text());
  }
  return Statement(db_.get(), stmt);
}

common::Result<Statement*> Database::prepare_cached(const char* sql) {
  auto it = cached_.find(sql);
  if (it != cached_.end()) {
    it->second->reset();
    return it->second.get();
  }
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  // Held on the heap, so the returned pointer stays valid when the map grows or the Database is
  // moved. The connection keeps ownership, and a second call with the same key resets the
  // statement an earlier caller may still be reading.
  auto owned = std::make_unique<Statement>(std::move(*stmt));
  Statement* raw = owned.get();
  cached_.emplace(sql, std::move(owned));
  return raw;
}

common::Status Database::exec(const char* sql) {
  char* err = nullptr;
  // Runs the statements in order and stops at the first failure; outside a transaction, those
  // already done stay in effect.
  if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string message = err != nullptr ? err : error_text();
    sqlite3_free(err);
    return core::general(common::Code::kUnavailable, std::move(message));
  }
  return {};
}

common::Result<std::int64_t> Database::user_version() {
  auto stmt = prepare("PRAGMA user_version");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return *row ? stmt->column_int(0) : 0;
}

common::Status Database::set_user_version(std::int64_t version) {
  // A pragma takes no parameters; the number is ours, never outside text.
  const std::string sql = "PRAGMA user_version = " + std::to_string(version);
  return exec(sql.c_str());
}

bool Database::file_has_moved() const {
  int moved = 0;
  if (sqlite3_file_control(db_.get(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return false;
  return moved != 0;
}

std::string Database::error_text() const { return sqlite3_errmsg(db_.get()); }

common::Result<Transaction> Transaction::begin(Database& db) {
  // Deferred means no lock is taken yet, so a busy database shows up at a later statement. The
  // guard is made only after BEGIN succeeds, so a failed one triggers no ROLLBACK.
  if (auto st = db.exec("BEGIN DEFERRED"); !st) return std::unexpected(st.error());
  return Transaction(db);
}

Transaction::~Transaction() {
  if (db_ != nullptr) (void)db_->exec("ROLLBACK");
}

common::Status Transaction::commit() {
  // Cleared first, so the destructor does not roll back after a commit and a second commit is
  // refused.
  Database* db = std::exchange(db_, nullptr);
  if (db == nullptr) return core::general(common::Code::kFailedPrecondition, "transaction already ended");
  // A COMMIT refused as busy leaves the transaction open, and the next BEGIN on this connection
  // would then fail; the rollback ends it.
  if (auto st = db->exec("COMMIT"); !st) {
    (void)db->exec("ROLLBACK");
    return st;
  }
  return {};
}

}  // namespace tolvo::bridge::cache
