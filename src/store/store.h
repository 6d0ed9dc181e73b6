// The state store: named JSON sections in one SQLite table, the seed catalogue and
// default sections, settings, listening presets and podcast search, per-item changes
// and the revisions that let every device follow the others' writes. The store owns
// one connection: callers serialise every use of it (the API lock). Readers of the
// state document need not: PublishedStateJson and PublishedChangesJson read the last
// committed text of every section, which the store's own snapshot lock guards (taken
// after the API lock, never before; see store_parts.h).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

  // Runs statements from outside the store (the published document is then built from
  // the table again).
  bool ExecSql(const std::string& sql);
  static std::string QuoteSql(std::string_view text);
  // "ok" leads the app state document and is never a section name.
  static bool IsReservedSectionName(std::string_view trimmedName);
  std::string GetSection(const std::string& name);
  bool PutSection(const std::string& name, const std::string& jsonText);

  // Whole writes with a base: a writer that read a section at revision B and writes it
  // back whole names B, and the write happens only when nothing was written to the
  // section after B (otherwise another device's change would be undone). A write
  // refused so writes none of its sections and lists every section that moved, with
  // its current value and revision, so the writer can apply its edit to that value.
  // Sections without a base are written whatever happened to them.
  using BaseRevisions = std::unordered_map<std::string, std::uint64_t>;
  struct Conflict {
    std::string section;
    std::uint64_t revision = 0;  // of the section's last write
    std::string valueText;       // its value now ("null" when it is gone)
  };
  // PutSection of a value already parsed (a request body is parsed once). With a base,
  // false and `conflicts` filled when the section moved after it.
  bool PutSectionValue(const std::string& name, const nlohmann::ordered_json& value,
                       std::optional<std::uint64_t> baseRev = std::nullopt,
                       std::vector<Conflict>* conflicts = nullptr);
  // The revision of a section's last write; 0 for a section never written.
  std::uint64_t SectionRevision(const std::string& name);
  // A JSON object text already in normalised form (as DumpJson writes it; JSON.stringify
  // writes a typical interface's body the same way) needs no reading into a document:
  // its members, names unescaped, values as written. False for any other text.
  struct NormalisedMember {
    std::string name;
    std::string_view value;
  };
  static bool NormalisedMembers(std::string_view text, std::vector<NormalisedMember>& members);
  // `text` without the blanks between its tokens, so that a body written with spacing
  // can be recognised by NormalisedMembers too; false when that cannot be done without
  // changing what the text says (the text is then not JSON).
  static bool WithoutBlanks(std::string_view text, std::string& out);
  // Writes sections whose texts are already in normalised form, in one transaction
  // under one revision. Names must be trimmed, not blank and not "ok".
  bool PutNormalisedSections(std::vector<std::pair<std::string, std::string>> sections,
                             const BaseRevisions* bases = nullptr,
                             std::vector<Conflict>* conflicts = nullptr);
  // Writes every member as a section in one transaction; false when no object is given
  // (or, with bases, when a section moved after its base: see Conflict).
  bool ApplyPatch(const nlohmann::ordered_json* patch, const BaseRevisions* bases = nullptr,
                  std::vector<Conflict>* conflicts = nullptr);
  std::string StateJson();
  // The app state document from the last committed text of every section, without the
  // API lock (writers go on meanwhile): true with `document` filled, or false when that
  // is not known right now and the caller must take the lock and call StateJson. It
  // holds every write committed before the call; a restore shows once a call under
  // the lock (any write, StateJson, FollowOtherWrites) has noticed it.
  bool PublishedStateJson(std::string& document);
  // The changes reply for a device that has nothing yet ({"ok":true,"rev":M,"sections":
  // {...}} as ChangesJson(0) gives it, with "ops":{} when `opsWanted`), from the
  // published texts without the API lock; false as for PublishedStateJson, and when
  // there is no section yet.
  bool PublishedChangesJson(bool opsWanted, std::string& reply);
  // Notices what another connection committed (a restore), so that readers of the
  // published document see it. Under the API lock.
  void FollowOtherWrites() { FollowOtherConnections(); }
  static std::string ReadTextFile(const std::string& path);

  // Per-item changes: applies every operation of `ops` to the stored value of one
  // section, in one transaction, and gives the write its revision.
  struct ChangeResult {
    enum class Outcome { kChanged, kRefused, kFailed };
    Outcome outcome = Outcome::kFailed;
    std::string message;        // kRefused: why, in words for the user
    std::uint64_t revision = 0;  // kChanged: the write's revision
    std::string valueText;      // kChanged and asked for: the section's value
    std::vector<std::string> ignored;  // kChanged: keys of "set"s a newer value outlived
  };
  ChangeResult ChangeSection(const std::string& name, const nlohmann::ordered_json& ops,
                             bool wantValue);
  // Writes the whole value of every section that has changes kept only in the change
  // log, so that the sections table alone is complete (before a snapshot, at closing).
  void FoldPendingChanges();

  // Every write of any section raises the revision; it never goes back, across
  // restarts too. The revision of the last committed write:
  std::uint64_t Revision() const { return revision_; }
  // {"ok":true,"rev":M,"sections":{...}}: every section written after `since` with its
  // value (every section when `since` is 0 or ahead of this store). With `opsWanted`, a
  // section whose writes since then were all per-item changes still remembered comes
  // as those changes instead, under "ops": {"<name>":[{"rev":R,"ops":[...]},...]}.
  // `any` tells whether anything was written after `since`.
  std::string ChangesJson(std::uint64_t since, bool opsWanted, bool& any);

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
  struct LiveSection;
  void Connect();
  bool RunSql(const std::string& sql);  // the store's own statements
  bool IsDamaged();
  std::string SetDamagedFileAside();
  void EnsureSchema();

  struct SectionText {
    std::string name;
    std::string text;  // normalised
    std::optional<std::uint64_t> baseRev;
  };
  // Writes whole sections under one new revision, in one transaction (or inside the
  // caller's). A section that moved after its base refuses the whole write (listed in
  // `conflicts` when given).
  bool WriteSections(std::vector<SectionText>&& sections,
                     std::vector<Conflict>* conflicts = nullptr);
  static void GiveBases(std::vector<SectionText>& sections, const BaseRevisions* bases);
  // The value a conflict reports: the section's current text as the state shows it.
  std::string CurrentText(const std::string& name);
  bool WriteRow(const std::string& name, const std::string& text);
  // The current text of a section kept in memory while it is changed item by item
  // (its row may be older); nullptr for any other section.
  std::shared_ptr<const std::string> LiveText(const std::string& name);
  std::shared_ptr<const std::string> LiveText(LiveSection& live);
  // Published entries: after a commit, under the snapshot lock.
  void PublishLive(const std::string& name, const std::shared_ptr<LiveSection>& live,
                   std::uint64_t revision);
  void Unpublish();  // readers build from the table again
  // Without the API lock: every published section's text as of one revision.
  using PublishedTexts = std::vector<std::pair<std::string, std::shared_ptr<const std::string>>>;
  bool PublishedSections(PublishedTexts& out, std::uint64_t& revision);
  // The stored text of a row, "" when absent.
  std::string StoredText(const std::string& name);
  // A row's text as the document model writes it; nullptr when it does not parse.
  const std::string* RenderStored(const std::string& name, std::string_view stored);
  void ForgetRendering(const std::string& name);

  // Revisions (revisions.cpp).
  void LoadRevisions();
  bool WriteRevision(const std::string& name, std::uint64_t revision);
  void NoteWholeWrite(const std::string& name, std::uint64_t revision);
  void NoteChange(const std::string& name, std::uint64_t revision, std::string opsText);
  // Another connection committed (a restore): every section gets a new revision, so
  // every device reloads them, and kept in-memory values are dropped.
  void FollowOtherConnections();

  // Per-item changes (section_changes.cpp).
  LiveSection* LoadLive(const std::string& name, std::string* refusal);
  bool Fold(const std::string& name, LiveSection& live);
  void RecoverPendingChanges();
  void DropLive(const std::string& name);

  // Each section's last rendering for the app state document, keyed by its stored text,
  // so a section that has not changed is not parsed again for every request.
  class RenderCache;
  std::unique_ptr<RenderCache> renderCache_;
  class ChangeFeed;
  std::unique_ptr<ChangeFeed> feed_;
  class LiveSections;
  std::unique_ptr<LiveSections> live_;
  class Published;
  std::unique_ptr<Published> published_;
  std::uint64_t revision_ = 0;
  std::int64_t dataVersion_ = -1;  // SQLite's count of other connections' commits
  sqlite3* db_ = nullptr;
  std::string dbPath_;
  std::string seedPath_;
  std::string recoveryNotice_;
};

}  // namespace quarlo
