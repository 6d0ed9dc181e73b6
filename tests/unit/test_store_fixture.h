// A sandbox for store tests: a fresh temporary folder per test holding the database
// folder and the interface folder with the seed catalogue, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "common/json.h"
#include "store/store.h"

namespace quarlo::testing {

// A second connection to the same file, as a backup or restore would hold.
class OtherConnection {
 public:
  explicit OtherConnection(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
  ~OtherConnection() { sqlite3_close(db_); }
  bool Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == 0; }
  // The first column of the first row; "<none>" when there is none.
  std::string Scalar(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
    std::string value = "<none>";
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    return value;
  }
  // The stored text of a section as this connection sees it; "<none>" when absent.
  std::string Value(const std::string& name) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db_, "SELECT v FROM app_sections WHERE k = ?;", -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    std::string value = "<none>";
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    return value;
  }

 private:
  sqlite3* db_ = nullptr;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    root_ = std::filesystem::temp_directory_path() /
            ("quarlo-store-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(root_ / "ui");
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // The database sits in a folder that does not exist yet: opening creates it.
  std::string DbPath() const { return (root_ / "data" / "quarlo_podcasts.sqlite3").string(); }
  std::string SeedPath() const { return (root_ / "ui" / "podcasts_seed.json").string(); }
  void WriteFile(const std::string& path, const std::string& bytes) const {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  void WriteSeed(const std::string& text) const { WriteFile(SeedPath(), text); }
  std::unique_ptr<TPodcastDB> Open() const {
    return std::make_unique<TPodcastDB>(DbPath(), SeedPath());
  }
  // Parses a section, failing the test when it is not JSON.
  static Json Section(TPodcastDB& db, const std::string& name) {
    Json value;
    EXPECT_TRUE(ParseJson(db.GetSection(name), value)) << name << ": " << db.GetSection(name);
    return value;
  }
  static Json Parsed(const std::string& text) {
    Json value;
    EXPECT_TRUE(ParseJson(text, value)) << text;
    return value;
  }

  std::filesystem::path root_;
};

}  // namespace quarlo::testing
