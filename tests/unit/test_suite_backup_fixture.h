// Pieces the backup tests share: a small state database like the store's (one table of
// named JSON sections, in WAL mode) written and read over SQLite's own interface,
// archives built by hand and sealed, and the suite sandbox with its data folder.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/crypto.h"
#include "common/json.h"
#include "common/text.h"
#include "suite/backup/backup.h"
#include "test_suite_fixture.h"

namespace quarlo::testing {

using Rows = std::map<std::string, std::string>;

// An open connection for one scope; the test's stand-in for the store's.
class Db {
 public:
  explicit Db(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    Exec("PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000;"
         "CREATE TABLE IF NOT EXISTS app_sections (k TEXT PRIMARY KEY, v TEXT NOT NULL);");
  }
  ~Db() { sqlite3_close_v2(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  bool Exec(const std::string& sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    sqlite3_free(message);
    return rc == SQLITE_OK;
  }
  void Put(const std::string& k, const std::string& v) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO app_sections (k, v) VALUES (?, ?)", -1,
                       &statement, nullptr);
    sqlite3_bind_text(statement, 1, k.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 2, v.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
    sqlite3_finalize(statement);
  }
  Rows Read(const std::string& table = "app_sections") {
    Rows rows;
    sqlite3_stmt* statement = nullptr;
    std::string sql = "SELECT * FROM " + table;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return rows;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      rows[reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))] =
          reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
    }
    sqlite3_finalize(statement);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
};

// The bytes of a database file holding these rows (made beside `scratch`, then removed).
inline std::string DatabaseBytes(const std::filesystem::path& scratch, const Rows& rows) {
  {
    Db db(scratch);
    for (const auto& [k, v] : rows) db.Put(k, v);
    db.Exec("PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE;");
  }
  std::string bytes = ReadText(scratch);
  std::filesystem::remove(scratch);
  return bytes;
}

struct PackedFile {
  std::string name;
  std::string kind;
  std::string bytes;
};

inline Json Archive(const std::vector<PackedFile>& files, const std::string& slug = "quarlo-podcasts") {
  Json archive = Json::object();
  archive["magic"] = "QUARLO_BACKUP_ARCHIVE_V1";
  if (!slug.empty()) archive["appSlug"] = slug;
  archive["appName"] = "Quarlo Pod: Podcasts & Audio";
  archive["version"] = "1.2.0";
  archive["createdAt"] = "2026-12-14 09:05:33";
  archive["machineId"] = "QRM-000000000000";
  Json list = Json::array();
  for (const PackedFile& file : files) {
    Json item = Json::object();
    item["name"] = file.name;
    item["kind"] = file.kind;
    item["size"] = file.bytes.size();
    item["sha256"] = Sha256Hex(file.bytes);
    item["dataBase64"] = Base64Encode(file.bytes);
    list.push_back(std::move(item));
  }
  archive["files"] = std::move(list);
  return archive;
}

inline std::string Sealed(const Json& archive, const std::string& passphrase = "hunter22") {
  return backup::SealBackupEnvelope(DumpJson(archive), passphrase);
}

// The archive inside a backup file; null when it does not open.
inline Json OpenedArchive(const std::string& fileBytes, const std::string& passphrase) {
  std::string plaintext, error;
  if (!backup::OpenBackupEnvelope(fileBytes, passphrase, plaintext, error)) return Json(nullptr);
  Json archive;
  return ParseJson(plaintext, archive) ? archive : Json(nullptr);
}

// Names of the files in a folder (none when it does not exist).
inline std::vector<std::string> FileNames(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(folder)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace quarlo::testing
