// One prepared SQLite statement, owned and finalised; values reach SQLite only as
// bound parameters, never pasted into statement text. Internal to the store, whose
// callers hold the API lock while it is used.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace quarlo {

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    if (db != nullptr && sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool Ok() const { return stmt_ != nullptr; }
  bool BindText(int index, std::string_view text) { return Bind(index, text, SQLITE_TRANSIENT); }
  // Without a copy, for large texts: the text must stay alive until the statement has
  // run.
  bool BindLargeText(int index, std::string_view text) { return Bind(index, text, SQLITE_STATIC); }
  bool BindInt64(int index, std::int64_t value) {
    return stmt_ != nullptr && sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK;
  }
  // Ready to run again with new bindings.
  void Reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  int Step() { return stmt_ != nullptr ? sqlite3_step(stmt_) : SQLITE_MISUSE; }
  // Steps once and says whether the statement ran to its end.
  bool Run() { return Step() == SQLITE_DONE; }
  // Column text without a copy; nullopt for a null column. Valid until the next step.
  std::optional<std::string_view> Column(int index) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    if (text == nullptr) return std::nullopt;
    return std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
  }
  std::int64_t ColumnInt64(int index) { return sqlite3_column_int64(stmt_, index); }

 private:
  bool Bind(int index, std::string_view text, sqlite3_destructor_type lifetime) {
    return stmt_ != nullptr && sqlite3_bind_text64(stmt_, index, text.data(), text.size(),
                                                   lifetime, SQLITE_UTF8) == SQLITE_OK;
  }

  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace quarlo
