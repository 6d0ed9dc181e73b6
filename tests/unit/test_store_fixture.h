// A sandbox for store tests: a fresh temporary folder per test holding the database
// folder and the interface folder with the seed catalogue, removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "common/json.h"
#include "store/store.h"

namespace quarlo::testing {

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
