// The state store: named JSON sections in one SQLite table, the seed catalogue and
// default sections, settings, listening presets and podcast search. The store owns
// one connection and has no lock of its own: callers serialise every use (the API
// lock).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <memory>
#include <string>
#include <string_view>

struct sqlite3;

namespace quarlo {

class TPodcastDB {
 public:
  // Opens or creates the database, configures it, creates the table and writes the
  // missing default sections. Throws std::runtime_error when it cannot be opened.
  TPodcastDB(const std::string& dbPath, const std::string& seedPath);
  ~TPodcastDB();  // commits any open transaction, checkpoints, optimises, closes
  TPodcastDB(const TPodcastDB&) = delete;
  TPodcastDB& operator=(const TPodcastDB&) = delete;

  bool ExecSql(const std::string& sql);
  static std::string QuoteSql(std::string_view text);
  // "ok" leads the app state document and is never a section name.
  static bool IsReservedSectionName(std::string_view trimmedName);
  std::string GetSection(const std::string& name);
  bool PutSection(const std::string& name, const std::string& jsonText);
  // Writes every member as a section in one transaction; false when no object is given.
  bool ApplyPatch(const nlohmann::ordered_json* patch);
  std::string StateJson();
  static std::string ReadTextFile(const std::string& path);

  // Seed catalogue and defaults.
  void EnsureDefaults();
  static std::string DefaultSettingsJson();
  void BackfillCatalogArtwork();

  // Settings, presets, search.
  bool MergeSettings(const nlohmann::ordered_json* patch);
  bool ApplyPreset(const std::string& name);
  std::string SearchPodcasts(const std::string& query, int limit);

  // When the database file was found damaged at opening: what happened, in words for
  // the user (the damaged file is kept under a new name and the app starts afresh);
  // "" otherwise.
  const std::string& RecoveryNotice() const { return recoveryNotice_; }
  const std::string& DbPath() const { return dbPath_; }
  const std::string& SeedPath() const { return seedPath_; }

 private:
  void Connect();
  bool IsDamaged();
  std::string SetDamagedFileAside();
  void EnsureSchema();

  // Each section's last rendering for the app state document, keyed by its stored text,
  // so a section that has not changed is not parsed again for every request.
  class RenderCache;
  std::unique_ptr<RenderCache> renderCache_;
  sqlite3* db_ = nullptr;
  std::string dbPath_;
  std::string seedPath_;
  std::string recoveryNotice_;
};

}  // namespace quarlo
