// The backup config ("quarlo_backup_config.json", owner-only since it holds the backup
// password), the settings endpoint that changes it and the status reply that shows it
// with the saved backups, the drives found and the work in progress. Every read-
// modify-write of the file happens under the suite lock; the status keeps the lock
// while it lists folders and probes drives.
#include <algorithm>
#include <exception>
#include <mutex>

#include "common/json.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "platform/platform.h"
#include "suite/backup/backup.h"
#include "suite/suite.h"
#include "suite/suite_util.h"

namespace quarlo {
namespace {

// Keeps the backup settings in one JSON file of the data folder and builds from them the status
// reply the backup screen reads. LoadBackupConfig rebuilds a default object whenever the file
// cannot be loaded as an object, without saving it. BackupConfigSave merges only the keys present
// in the request body into the stored config, checks them, restarts the schedule and saves, then
// answers with the same status as BackupStatusRequest. The status lists the local folder's backups
// and, when it differs, the network folder's, then adds the detected drives and the running work.
constexpr std::string_view kBackupConfigFileName = "quarlo_backup_config.json";
// keepCount defaults to 30 and is held within 3 to 365; a password needs 4 characters counted by
// CharCount, so "ñññ" (six bytes) still falls short.
constexpr std::int64_t kDefaultKeepCount = 30;
constexpr std::int64_t kFewestKept = 3;
constexpr std::int64_t kMostKept = 365;
constexpr std::size_t kShortestPassphrase = 4;

// A folder as the status compares it: absolute, without a trailing separator.
std::string ComparableFolder(const std::string& folder) {
  // Lets the status skip a network folder that is the local one: "/data/backups/" and
  // "/data/backups" both become "/data/backups"; the loop stops at one character so a root "/"
  // survives.
  std::string path = platform::AbsolutePath(folder);
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  return path;
}

// Exact lower-case names only; BackupConfigSave lower-cases before asking.
bool KnownInterval(std::string_view interval) {
  return interval == "hourly" || interval == "6hours" || interval == "daily" ||
         interval == "weekly";
}

}  // namespace

std::shared_ptr<backup::Activity> TQuarloManager::MakeBackupActivity() {
  return std::make_shared<backup::Activity>();
}

// Missing, unreadable or non-object files all give these defaults; nothing is written until a
// save.
Json TQuarloManager::LoadBackupConfig() {
  Json config;
  if (LoadJsonFile(DataFile(kBackupConfigFileName), JsonKind::kObject, config)) return config;
  config = Json::object();
  config["enabled"] = false;
  config["interval"] = "daily";
  config["localFolder"] = BackupDir();
  config["networkFolder"] = "";
  config["remoteCloudEnabled"] = false;
  config["cloudEmail"] = "";
  config["lastCloudBackupAt"] = "";
  config["passphrase"] = "";
  config["keepCount"] = kDefaultKeepCount;
  config["lastBackupAt"] = "";
  config["lastBackupStatus"] = "never";
  config["lastBackupMessage"] = "";
  config["lastBackupFile"] = "";
  // 0 means no backup is scheduled; the status then shows an empty nextBackupAt.
  config["nextBackupEpoch"] = 0;
  return config;
}

bool TQuarloManager::SaveBackupConfig(const Json& config) {
  return SaveJsonFile(DataFile(kBackupConfigFileName), config);
}

Json TQuarloManager::BackupStatus() {
  // Recursive, so a caller that already holds the suite lock can build the status.
  std::lock_guard<std::recursive_mutex> hold(suiteLock_);
  const Json config = LoadBackupConfig();
  const Json integrations = LoadIntegrations();
  std::string local = JsonTrimmedStr(config, "localFolder");
  if (local.empty()) local = BackupDir();
  const std::string network = JsonTrimmedStr(config, "networkFolder");
  // The password itself never enters the view; only whether it is long enough and a fixed mask.
  const std::string passphrase = JsonTrimmedStr(config, "passphrase");
  const bool enabled = suite::BoolMember(config, "enabled", false);
  const std::int64_t next = suite::IntMember(config, "nextBackupEpoch", 0);

  Json view = Json::object();
  view["enabled"] = enabled;
  view["interval"] = JsonStr(config, "interval", "daily");
  view["localFolder"] = local;
  view["networkFolder"] = network;
  view["remoteCloudEnabled"] = suite::BoolMember(config, "remoteCloudEnabled", false);
  view["cloudEmail"] = JsonTrimmedStr(config, "cloudEmail");
  view["lastCloudBackupAt"] = JsonStr(config, "lastCloudBackupAt");
  const bool configured = backup::CharCount(passphrase) >= kShortestPassphrase;
  view["passphraseConfigured"] = configured;
  view["passphraseMask"] = configured ? "********" : "";
  view["keepCount"] = suite::IntMember(config, "keepCount", kDefaultKeepCount);
  view["lastBackupAt"] = JsonStr(config, "lastBackupAt");
  view["lastBackupStatus"] = JsonStr(config, "lastBackupStatus", "never");
  view["lastBackupMessage"] = JsonStr(config, "lastBackupMessage");
  view["lastBackupFile"] = JsonStr(config, "lastBackupFile");
  // Shown only while enabled with a due time of at least 1, in local time.
  view["nextBackupAt"] = enabled && next >= 1
                             ? FormatDateTime("yyyy-mm-dd hh:nn:ss", platform::ToLocal(next))
                             : std::string();
  view["notificationsEnabled"] = suite::BoolMember(integrations, "notificationsEnabled", true);

  Json backups = Json::array();
  ListBackupFiles(local, "On This Device", backups);
  // Skipped when both resolve to the same absolute folder, so no file is listed twice under two
  // locations.
  if (!network.empty() && ComparableFolder(network) != ComparableFolder(local)) {
    ListBackupFiles(network, "Your Drive / Shared Folder", backups);
  }
  Json status = Json::object();
  status["ok"] = true;
  status["config"] = std::move(view);
  status["backups"] = std::move(backups);
  status["detectedDrives"] = DetectCloudDrives();
  // The activity record takes its own lock, nested inside the suite lock here.
  status["activity"] = backupActivity_->View();
  return status;
}

void TQuarloManager::BackupStatusRequest(const SuiteCall&, SuiteReply& reply) try {
  reply.body = DumpJson(BackupStatus());
} catch (const std::exception&) {
  backup::AnswerUnexpectedFailure(reply);
}

// Keys absent from the body keep their stored values.
void TQuarloManager::BackupConfigSave(const SuiteCall& call, SuiteReply& reply) try {
  const Json& body = call.body;
  {
    std::lock_guard<std::recursive_mutex> hold(suiteLock_);
    Json config = LoadBackupConfig();
    Json integrations = LoadIntegrations();
    if (JsonHas(body, "enabled")) config["enabled"] = suite::BoolMember(body, "enabled", false);
    if (JsonHas(body, "interval")) {
      std::string interval = LowerAscii(JsonTrimmedStr(body, "interval"));
      // Unknown names fall back silently: "Monthly" becomes "monthly", is not known, and is stored
      // as "daily".
      config["interval"] = KnownInterval(interval) ? interval : "daily";
    }
    if (JsonHas(body, "localFolder")) {
      std::string local = JsonTrimmedStr(body, "localFolder");
      // An empty folder resets to the default backup folder rather than being stored empty.
      config["localFolder"] = local.empty() ? BackupDir() : local;
    }
    if (JsonHas(body, "networkFolder")) config["networkFolder"] = JsonTrimmedStr(body, "networkFolder");
    if (JsonHas(body, "remoteCloudEnabled")) {
      config["remoteCloudEnabled"] = suite::BoolMember(body, "remoteCloudEnabled", false);
    }
    if (JsonHas(body, "cloudEmail")) config["cloudEmail"] = LowerAscii(JsonTrimmedStr(body, "cloudEmail"));
    if (JsonHas(body, "passphrase")) {
      std::string passphrase = JsonTrimmedStr(body, "passphrase");
      // An empty password keeps the stored one, so other fields can be saved without resending it;
      // this route cannot clear it.
      if (!passphrase.empty()) config["passphrase"] = passphrase;
    }
    if (JsonHas(body, "keepCount")) {
      const Json& value = body["keepCount"];
      std::int64_t keep = kDefaultKeepCount;
      if (value.is_number_unsigned()) {
        // Large unsigned values are capped before the cast, so 2^63 + 1 cannot wrap to a negative
        // count.
        keep = value.get<std::uint64_t>() > static_cast<std::uint64_t>(kMostKept)
                   ? kMostKept
                   : static_cast<std::int64_t>(value.get<std::uint64_t>());
      } else if (value.is_number_integer()) {
        keep = value.get<std::int64_t>();
      } else if (value.is_number_float()) {
        // Clamped before the cast so a huge double never reaches the int64 conversion; 7.9 gives
        // 7. Strings, booleans and other types keep the default 30.
        double number = value.get<double>();
        keep = number >= static_cast<double>(kMostKept)    ? kMostKept
               : number <= static_cast<double>(kFewestKept) ? kFewestKept
                                                             : static_cast<std::int64_t>(number);
      }
      // Catches the signed branch: -5 becomes 3, 1000 becomes 365.
      config["keepCount"] = std::clamp(keep, kFewestKept, kMostKept);
    }
    const bool enabled = suite::BoolMember(config, "enabled", false);
    // Checked on the merged config, so enabling works with a stored password; a rejection returns
    // before any save, dropping the request's other changes too.
    if (enabled && backup::CharCount(JsonTrimmedStr(config, "passphrase")) < kShortestPassphrase) {
      reply.status = 422;
      reply.body =
          R"({"ok":false,"error":"Set a backup password (at least 4 characters) before turning on automatic backups."})";
      return;
    }
    // Every save restarts the schedule: weekly gives now + 604800, disabled gives 0.
    config["nextBackupEpoch"] =
        enabled ? UnixSeconds() + backup::IntervalSeconds(JsonStr(config, "interval", "daily")) : 0;
    // The backup config is saved first; if the integrations save below fails, the config change
    // still stands.
    if (!SaveBackupConfig(config)) {
      reply.status = 500;
      reply.body = kSaveFailedReply;
      return;
    }
    if (JsonHas(body, "notificationsEnabled")) {
      // notificationsEnabled belongs to the integrations file, not the backup config.
      integrations["notificationsEnabled"] = suite::BoolMember(body, "notificationsEnabled", true);
      if (!SaveIntegrations(integrations)) {
        reply.status = 500;
        reply.body = kSaveFailedReply;
        return;
      }
    }
  }
  // Outside the block, so the suite lock is released and BackupStatus takes it again.
  reply.body = DumpJson(BackupStatus());
} catch (const std::exception&) {
  backup::AnswerUnexpectedFailure(reply);
}

}  // namespace quarlo
