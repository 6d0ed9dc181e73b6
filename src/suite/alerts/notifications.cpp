// The alert center ("quarlo_notifications.json", the 25 newest entries, newest first)
// and desktop notifications. The suite lock covers reading the desktop switch and
// each update of the log; the notification program runs without it.
#include <mutex>

#include "common/json.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "platform/platform.h"
#include "suite/suite.h"
#include "suite/suite_util.h"

namespace quarlo {
namespace {

// The log's file name in the data folder; RunBackup leaves a file of this name out of its
// archives.
constexpr std::string_view kNotificationsFileName = "quarlo_notifications.json";
// AppendNotification trims the log to this many entries after each insert, dropping from the end,
// where the oldest are.
constexpr std::size_t kMaxNotifications = 25;
// Time limit in milliseconds that RunCommand gets for the desktop notification program.
constexpr int kNotifyTimeLimitMs = 4500;

}  // namespace

// When LoadJsonFile fails or finds no array, the log starts empty, so the next append writes a
// fresh file rather than failing.
Json TQuarloManager::LoadNotifications() {
  Json log;
  if (!LoadJsonFile(DataFile(kNotificationsFileName), JsonKind::kArray, log)) return Json::array();
  return log;
}

bool TQuarloManager::AppendNotification(std::string_view title, std::string_view body,
                                        std::string_view kind) {
  // The lock spans load, insert and save, so two appends cannot both read the old log and lose
  // each other's entry.
  std::lock_guard<std::recursive_mutex> hold(suiteLock_);
  Json log = LoadNotifications();
  Json entry = Json::object();
  entry["createdAt"] = FormatNow("yyyy-mm-dd hh:nn:ss");
  entry["title"] = std::string(title);
  entry["body"] = std::string(body);
  entry["kind"] = std::string(kind);
  // Newest first: with 25 entries the insert makes 26 and the loop below removes the last.
  log.insert(log.begin(), std::move(entry));
  while (log.size() > kMaxNotifications) log.erase(log.size() - 1);
  return SaveJsonFile(DataFile(kNotificationsFileName), log);
}

bool TQuarloManager::NotifyOs(std::string_view title, std::string_view body, bool force,
                              std::string_view kind, bool* logged) {
  if (logged != nullptr) *logged = false;
  std::string heading = Trim(title);
  std::string text = Trim(body);
  if (heading.empty()) heading = appName_;
  // A blank body is neither logged nor shown, and `logged` stays false.
  if (text.empty()) return false;
  bool enabled;
  {
    std::lock_guard<std::recursive_mutex> hold(suiteLock_);
    // A missing switch counts as enabled.
    enabled = suite::BoolMember(LoadIntegrations(), "notificationsEnabled", true);
  }
  // The entry is logged whatever the switch and `force` say; only the desktop delivery depends on
  // them.
  bool kept = AppendNotification(heading, text, kind);
  if (logged != nullptr) *logged = kept;
  if (!force && !enabled) return false;
  std::vector<std::string> command = platform::DesktopNotificationCommand(heading, text, appName_);
  // An empty command means the platform offers no program; the entry stays logged but is reported
  // as not delivered.
  if (command.empty()) return false;
  std::vector<std::string> args(command.begin() + 1, command.end());
  return RunCommand(command.front(), args, kNotifyTimeLimitMs).ok;
}

void TQuarloManager::NotifyRequest(const SuiteCall& call, SuiteReply& reply) {
  const Json& body = call.body;
  std::string title = Trim(JsonStr(body, "title", appName_));
  std::string text = JsonTrimmedStr(body, "body");
  // A blank text would be neither logged nor shown; the channel test text stands in.
  if (text.empty()) text = "Desktop & mobile notification channel active.";
  std::string kind = Trim(JsonStr(body, "kind", "info"));
  bool force = suite::BoolMember(body, "force", false);
  bool logged = false;
  bool delivered = NotifyOs(title, text, force, kind, &logged);
  // Failing to save the log is a 500 even when the desktop got it; a failed desktop delivery alone
  // still answers ok, with osDelivered false.
  if (!logged) {
    reply.status = 500;
    reply.body = kSaveFailedReply;
    return;
  }
  reply.body = std::string(R"({"ok":true,"osDelivered":)") + (delivered ? "true" : "false") +
               R"(,"message":"Notification logged)" +
               (delivered ? " and dispatched to OS notification center" : " in app alert center") +
               ".\"}";
}

}  // namespace quarlo
