// Forwarders for the SQLite calls the engine makes (the store, backup snapshots and
// restores, prepared statements with 64-bit values), each bound to sqlite3.dll's export
// of the same name on first use. When the library cannot be loaded, opening a database
// fails with a message that says so, and the other calls fail harmlessly (they only
// ever see a null handle then).
//
// A new SQLite call needs one forwarder here, written like the others. The library
// handle is set once under a mutex and never released.
#include <windows.h>

#include <mutex>

#include "platform/platform.h"
#include "platform/win32/sqlite_library.h"
#include "platform/win32/win32_util.h"
#include "sqlite3.h"

namespace quarlo::platform::win32 {

// Returned by sqlite3_errmsg and sqlite3_errstr when they are not bound, so error reports name the
// missing DLL.
constexpr const char* kMissingLibrary =
    "The SQLite library sqlite3.dll could not be loaded (it belongs beside QuarloPod.exe).";

namespace {

// Guards g_library and g_searched, which both Library and LoadSqliteLibrary use.
std::mutex g_loadMutex;
HMODULE g_library = nullptr;
// Makes the plain-name search run at most once: after it fails, Library returns null without
// searching again, but LoadSqliteLibrary still tries its path because it checks only g_library.
bool g_searched = false;

// Returns the loaded library, or null; on the first call with nothing loaded, it loads by plain
// name through the normal DLL search.
HMODULE Library() {
  std::lock_guard<std::mutex> lock(g_loadMutex);
  if (g_library == nullptr && !g_searched) {
    g_searched = true;
    g_library = ::LoadLibraryW(L"sqlite3.dll");
  }
  return g_library;
}

// GetProcAddress yields null for a missing export, so a forwarder whose export is absent falls
// back just as when the library is absent; the cast through void* turns FARPROC into the target
// pointer type.
template <typename Function>
Function Bind(const char* name) {
  HMODULE library = Library();
  return library != nullptr
             ? reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(library, name)))
             : nullptr;
}

}  // namespace

// This must run before the first forwarder call. Each forwarder binds once, and a forwarder that
// bound to null stays null even after a later load succeeds. LOAD_WITH_ALTERED_SEARCH_PATH makes
// the DLL's own dependencies resolve from its folder. A path that WidenPath empties makes the load
// fail.
bool LoadSqliteLibrary(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_loadMutex);
  if (g_library == nullptr) {
    g_library = ::LoadLibraryExW(WidenPath(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  }
  return g_library != nullptr;
}

}  // namespace quarlo::platform::win32

// The function pointer of the export named like the enclosing forwarder.
#define QUARLO_SQLITE_EXPORT(name) \
  static const auto call = ::quarlo::platform::win32::Bind<decltype(&::name)>(#name)

extern "C" {

// Without the library, *db is set to null and SQLITE_CANTOPEN is returned; a later sqlite3_errmsg
// on that handle then gives kMissingLibrary.
int sqlite3_open_v2(const char* filename, sqlite3** db, int flags, const char* vfs) {
  // The macro declares a function-local static, so the export is looked up once per forwarder, on
  // its first call, and C++ initialises it safely across threads.
  QUARLO_SQLITE_EXPORT(sqlite3_open_v2);
  if (call == nullptr) {
    if (db != nullptr) *db = nullptr;
    return SQLITE_CANTOPEN;
  }
  return call(filename, db, flags, vfs);
}

int sqlite3_close_v2(sqlite3* db) {
  QUARLO_SQLITE_EXPORT(sqlite3_close_v2);
  // Nothing can have been opened without the library, so closing reports success.
  return call != nullptr ? call(db) : SQLITE_OK;
}

int sqlite3_busy_timeout(sqlite3* db, int ms) {
  QUARLO_SQLITE_EXPORT(sqlite3_busy_timeout);
  // Calls that need a working library return SQLITE_MISUSE when it is absent.
  return call != nullptr ? call(db, ms) : SQLITE_MISUSE;
}

const char* sqlite3_errmsg(sqlite3* db) {
  QUARLO_SQLITE_EXPORT(sqlite3_errmsg);
  return call != nullptr ? call(db) : ::quarlo::platform::win32::kMissingLibrary;
}

const char* sqlite3_errstr(int code) {
  QUARLO_SQLITE_EXPORT(sqlite3_errstr);
  return call != nullptr ? call(code) : ::quarlo::platform::win32::kMissingLibrary;
}

int sqlite3_exec(sqlite3* db, const char* sql, int (*callback)(void*, int, char**, char**),
                 void* argument, char** error) {
  QUARLO_SQLITE_EXPORT(sqlite3_exec);
  if (call == nullptr) {
    // *error is cleared so that a caller's sqlite3_free on it is harmless.
    if (error != nullptr) *error = nullptr;
    return SQLITE_MISUSE;
  }
  return call(db, sql, callback, argument, error);
}

void sqlite3_free(void* memory) {
  QUARLO_SQLITE_EXPORT(sqlite3_free);
  // Without the library, freeing does nothing.
  if (call != nullptr) call(memory);
}

int sqlite3_get_autocommit(sqlite3* db) {
  QUARLO_SQLITE_EXPORT(sqlite3_get_autocommit);
  // Reports 1, that is no open transaction, when the library is absent.
  return call != nullptr ? call(db) : 1;
}

int sqlite3_prepare_v2(sqlite3* db, const char* sql, int bytes, sqlite3_stmt** statement,
                       const char** tail) {
  QUARLO_SQLITE_EXPORT(sqlite3_prepare_v2);
  if (call == nullptr) {
    // *statement is cleared so the caller never steps or finalizes a stale pointer.
    if (statement != nullptr) *statement = nullptr;
    return SQLITE_MISUSE;
  }
  return call(db, sql, bytes, statement, tail);
}

int sqlite3_finalize(sqlite3_stmt* statement) {
  QUARLO_SQLITE_EXPORT(sqlite3_finalize);
  // Finalizing reports success when nothing could have been prepared.
  return call != nullptr ? call(statement) : SQLITE_OK;
}

int sqlite3_bind_text(sqlite3_stmt* statement, int index, const char* text, int bytes,
                      void (*destructor)(void*)) {
  QUARLO_SQLITE_EXPORT(sqlite3_bind_text);
  return call != nullptr ? call(statement, index, text, bytes, destructor) : SQLITE_MISUSE;
}

int sqlite3_step(sqlite3_stmt* statement) {
  QUARLO_SQLITE_EXPORT(sqlite3_step);
  return call != nullptr ? call(statement) : SQLITE_MISUSE;
}

const unsigned char* sqlite3_column_text(sqlite3_stmt* statement, int column) {
  QUARLO_SQLITE_EXPORT(sqlite3_column_text);
  // Without the library, column reads give a null text and, below, zero bytes.
  return call != nullptr ? call(statement, column) : nullptr;
}

int sqlite3_column_bytes(sqlite3_stmt* statement, int column) {
  QUARLO_SQLITE_EXPORT(sqlite3_column_bytes);
  return call != nullptr ? call(statement, column) : 0;
}

// Falls back the same way as sqlite3_open_v2.
int sqlite3_open(const char* filename, sqlite3** db) {
  QUARLO_SQLITE_EXPORT(sqlite3_open);
  if (call == nullptr) {
    if (db != nullptr) *db = nullptr;
    return SQLITE_CANTOPEN;
  }
  return call(filename, db);
}

int sqlite3_close(sqlite3* db) {
  QUARLO_SQLITE_EXPORT(sqlite3_close);
  return call != nullptr ? call(db) : SQLITE_OK;
}

int sqlite3_reset(sqlite3_stmt* statement) {
  QUARLO_SQLITE_EXPORT(sqlite3_reset);
  return call != nullptr ? call(statement) : SQLITE_OK;
}

int sqlite3_clear_bindings(sqlite3_stmt* statement) {
  QUARLO_SQLITE_EXPORT(sqlite3_clear_bindings);
  return call != nullptr ? call(statement) : SQLITE_OK;
}

int sqlite3_bind_int64(sqlite3_stmt* statement, int index, sqlite3_int64 value) {
  QUARLO_SQLITE_EXPORT(sqlite3_bind_int64);
  return call != nullptr ? call(statement, index, value) : SQLITE_MISUSE;
}

int sqlite3_bind_text64(sqlite3_stmt* statement, int index, const char* text,
                        sqlite3_uint64 bytes, void (*destructor)(void*), unsigned char encoding) {
  QUARLO_SQLITE_EXPORT(sqlite3_bind_text64);
  return call != nullptr ? call(statement, index, text, bytes, destructor, encoding)
                         : SQLITE_MISUSE;
}

sqlite3_int64 sqlite3_column_int64(sqlite3_stmt* statement, int column) {
  QUARLO_SQLITE_EXPORT(sqlite3_column_int64);
  // Reads as 0 when the library is absent.
  return call != nullptr ? call(statement, column) : 0;
}

// Online backup (database snapshots).
sqlite3_backup* sqlite3_backup_init(sqlite3* destination, const char* destinationName,
                                    sqlite3* source, const char* sourceName) {
  QUARLO_SQLITE_EXPORT(sqlite3_backup_init);
  // A null backup is the failure value the caller checks.
  return call != nullptr ? call(destination, destinationName, source, sourceName) : nullptr;
}

int sqlite3_backup_step(sqlite3_backup* backup, int pages) {
  QUARLO_SQLITE_EXPORT(sqlite3_backup_step);
  return call != nullptr ? call(backup, pages) : SQLITE_MISUSE;
}

int sqlite3_backup_finish(sqlite3_backup* backup) {
  QUARLO_SQLITE_EXPORT(sqlite3_backup_finish);
  return call != nullptr ? call(backup) : SQLITE_OK;
}

unsigned char* sqlite3_serialize(sqlite3* db, const char* schema, sqlite3_int64* size,
                                 unsigned int flags) {
  QUARLO_SQLITE_EXPORT(sqlite3_serialize);
  if (call == nullptr) {
    // The size of -1 goes with the null result, so the caller sees no data.
    if (size != nullptr) *size = -1;
    return nullptr;
  }
  return call(db, schema, size, flags);
}

int sqlite3_deserialize(sqlite3* db, const char* schema, unsigned char* data, sqlite3_int64 size,
                        sqlite3_int64 capacity, unsigned flags) {
  QUARLO_SQLITE_EXPORT(sqlite3_deserialize);
  // A restore fails with SQLITE_ERROR when the library is absent.
  return call != nullptr ? call(db, schema, data, size, capacity, flags) : SQLITE_ERROR;
}

}  // extern "C"
