// The suite services that the vendor's desktop applications share, all hanging off one
// object, TQuarloManager: identity and data files (manager.cpp), the request router and
// shell assets (router.cpp), staff access (rbac.cpp, with its gate in rbac_gate.cpp and
// its sign-in lockouts in rbac_lockout.cpp), outbound calls (outbound.cpp), the sync
// round (sync_round.cpp), the update check and apply (update_check.cpp), the
// shell script update (shell_update.cpp), team sync (teamsync.cpp), support
// (support.cpp), backups, their scheduler and vault, notifications and business records
// (backup/), and in integrations/ the integration settings, messaging, SMS and modem,
// hardware and payments.
//
// Locks: `suiteLock_` (recursive) guards every read-modify-write of a suite JSON file,
// the update fields, `syncBusy_`, the session table, the sign-in lockouts and the last
// hardware scan; it is never held across curl, a child program or a sleep.
// `workersLock_` guards only the background worker bookkeeping. The backups' record of
// work in progress has a lock of its own (backup/backup.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/types.h"

namespace quarlo {

using Json = nlohmann::ordered_json;

class TQuarloBackupSchedulerThread;
namespace backup {
class Activity;
}
namespace rbac {
class PinGuard;
}

// What the router hands back to the request handler.
struct SuiteReply {
  bool handled = false;
  std::string contentType = "application/json; charset=utf-8";
  std::string body;  // sent byte for byte
  int status = 200;
};

// One routed suite request: the request and its body object (an empty object unless
// the route reads the body and the body is a JSON object).
struct SuiteCall {
  const HttpRequest& request;
  const Json& body;
};

struct HttpCallResult {
  bool ok = false;   // curl ran to the end and brought something back
  std::string body;  // reply text, trimmed
  int status = 0;    // HTTP status, 0 when unknown
};

struct CommandResult {
  bool ok = false;     // exit code 0 within the time limit
  std::string output;  // stdout and stderr joined, trimmed
};

enum class JsonKind { kObject, kArray };

// What one backup run is asked for; an empty text takes the configured value.
struct BackupRunInput {
  std::string passphrase;
  std::string localFolder;
  std::string networkFolder;
  std::string cloudEmail;
  bool uploadToCloud = false;
  bool downloadBase64 = false;
  bool scheduled = false;
};

// Seams for tests; the defaults are what the engine uses.
struct SuiteOptions {
  std::string curlPath;                       // "" = find curl on PATH, else AppDir/curl
  std::function<std::uint16_t()> servedPort;  // the port really served; unset = the given one
  std::function<void(int)> exitProcess;       // ends the process after restart-update
  std::function<std::uint64_t()> clockMs;     // monotonic milliseconds (sign-in lockouts)
  int backgroundDelayMs = 1200;               // a background check waits this long first
  int schedulerCheckMs = 20000;               // the scheduler's period between checks
  // Serial ports a hardware scan probes; unset = the system's serial devices.
  std::function<std::vector<std::string>()> serialPortNames;
  int modemLimitMs = 9000;  // one number's whole modem conversation
  std::string updateSigningModulusHex;        // "" = the built-in update-signing key
  std::string programFile;                    // "" = the running program file
};

// Vendor contact details and fixed values of the suite.
inline constexpr std::string_view kSuiteVersion = "1.2.0";
inline constexpr std::string_view kVendorCompany = "Quarlo Code Solutions";
inline constexpr std::string_view kVendorWebsite = "https://quarlocode.com";
inline constexpr std::string_view kVendorWebsiteHost = "quarlocode.com";
inline constexpr std::string_view kVendorSupportEmail = "support@quarlocode.com";
inline constexpr std::string_view kVendorWhatsapp = "+254 700 123 456";
inline constexpr std::string_view kVendorWhatsappUrl = "https://wa.me/254700123456";
inline constexpr std::string_view kVendorServiceBase = "https://api.quarlocode.com";
// Every suite reply that could not keep what it was asked to keep.
inline constexpr std::string_view kSaveFailedReply =
    R"({"ok":false,"error":"Could not save changes right now."})";

// The mask a secret is shown as: "" for none, "********" up to 8 characters, else the
// first 5, "..." and the last 4 (characters, not bytes).
std::string MaskSecret(std::string_view secret);
// The suite's query reader: the raw value after the first "=" of the first pair whose
// name matches without regard to ASCII case; nothing is decoded.
std::string SuiteQueryParam(std::string_view query, std::string_view name);

class TQuarloManager {
 public:
  TQuarloManager(std::string_view slug, std::string_view name, std::string_view appDir,
                 std::uint16_t port, SuiteOptions options = {});
  // Stops the scheduler and waits for background workers, which stop early.
  ~TQuarloManager();
  TQuarloManager(const TQuarloManager&) = delete;
  TQuarloManager& operator=(const TQuarloManager&) = delete;

  // ---- identity, folders and files (manager.cpp) -------------------------------
  const std::string& AppSlug() const { return appSlug_; }
  const std::string& AppName() const { return appName_; }
  const std::string& AppDir() const { return appDir_; }
  std::string DataDir() const;
  std::string UpdatesDir() const;
  std::string BackupDir() const;
  std::string UiDir() const;
  // The path of a suite file in DataDir.
  std::string DataFile(std::string_view name) const;
  const std::string& MachineId() const { return machineId_; }
  const std::string& LanAddress() const { return lanAddress_; }
  std::uint16_t Port() const;
  std::recursive_mutex& SuiteLock() { return suiteLock_; }

  static std::string PlatformName();
  // QUARLO_API_BASE (trimmed, one trailing separator removed), else the built-in base.
  static std::string VendorBaseUrl();
  // "QRM-" + 12 upper-case hex digits of the hashed identity text.
  static std::string ComputeMachineId(const std::string& appDir);
  // The parsed file when it exists, parses and is of the kind; false otherwise.
  static bool LoadJsonFile(const std::string& path, JsonKind kind, Json& out);
  // Indented by 2, every line ending in CR LF, written to a temporary file, flushed
  // and renamed into place, readable by this user only. False when it was not saved.
  static bool SaveJsonFile(const std::string& path, const Json& value);

  // Starts a worker that runs the sync round after a short pause.
  void StartBackgroundCheck();
  bool Stopping() const { return stopping_.load(); }

  // ---- outbound calls (outbound.cpp); call without the suite lock ---------------
  std::string CurlPath() const;
  HttpCallResult HttpCall(const std::string& method, const std::string& url,
                          const std::string& body, const std::string& contentType,
                          const std::string& acceptType,
                          const std::vector<std::string>& headerLines = {},
                          bool urlHoldsSecret = false);
  // JSON content and accept types; fails on an empty reply.
  HttpCallResult HttpCallJson(const std::string& method, const std::string& url,
                              const std::string& body);
  // The body saved at `destination`; false, with nothing saved, when the transfer fails
  // or the body grows past `maxBytes`, which is checked as the bytes arrive (and then
  // `overLimit` is set).
  bool DownloadFile(const std::string& url, const std::string& destination,
                    std::uint64_t maxBytes, bool* overLimit = nullptr);
  // timeLimitMs <= 0: no limit.
  CommandResult RunCommand(const std::string& program, const std::vector<std::string>& args,
                           int timeLimitMs);

  // ---- request routing (router.cpp) --------------------------------------------
  // The hook for HandleRequest: true when the suite answered (response filled).
  bool Route(const HttpRequest& request, HttpResponse& response);
  SuiteReply SuiteRoute(const HttpRequest& request);
  // Without personal data, the business profile, SMS log and tickets are left empty.
  std::string BuildSuiteInfo(bool personalData = true);
  void CheckUpdateRequest(const SuiteCall& call, SuiteReply& reply);
  void RestartUpdateRequest(const SuiteCall& call, SuiteReply& reply);

  // ---- staff access (rbac.cpp) -------------------------------------------------
  // The saved configuration; when there is none, the built-in one (or {} when not wanted).
  Json LoadRbacConfig(bool builtInWhenMissing = true);
  bool SaveRbacConfig(const Json& config);
  static Json DefaultRbacConfig();
  std::string PinHash(std::string_view userId, std::string_view pin) const;
  static bool HasPermission(const Json& config, const Json* user, std::string_view flag);
  static void AppendAudit(Json& config, std::string_view actor, std::string_view event);
  // The user of an active session, or nullptr.
  const Json* UserFromToken(const Json& config, std::string_view token);
  std::string PublicRbacConfig(const Json& config, std::string_view token);
  // True when the request may go on; otherwise the refusal is in the reply.
  bool RbacGate(const HttpRequest& request, SuiteReply& refusal);
  // Personal and business data may go to this request: staff access is off, or the
  // request carries a signed-in user's token.
  bool MayReadPersonalData(const HttpRequest& request);
  void RbacConfigRequest(const SuiteCall& call, SuiteReply& reply);
  void RbacLogin(const SuiteCall& call, SuiteReply& reply);
  void RbacLogout(const SuiteCall& call, SuiteReply& reply);
  void RbacSave(const SuiteCall& call, SuiteReply& reply);
  void RbacAudit(const SuiteCall& call, SuiteReply& reply);

  // ---- sync round, updates and team sync ---------------------------------------
  // sync_round.cpp: tickets, cloud sync when enabled, the update check; one at a time.
  void SyncRound();
  // update_check.cpp
  void CheckForUpdate();
  // 1 when a is newer, -1 when older, 0 when equal (three numeric parts).
  static int CompareVersions(std::string_view a, std::string_view b);
  // Writes the update script for a verified program file; its path, "" on failure.
  std::string WriteApplyScript(const std::string& newProgramFile);
  // Starts the pending update script, if any, and forgets it.
  void LaunchPendingUpdate();
  // Only web addresses are fetched for updates: a manifest never makes curl read a
  // local file or speak another protocol.
  static bool IsWebAddress(std::string_view url);
  // SHA-256 hex of a downloaded file; "" when it cannot be read or is larger than
  // any update.
  static std::string FileSha256Hex(const std::string& path);
  // shell_update.cpp: installs a signed shell script that the manifest announces.
  void UpdateShellScript(const std::string& url, const std::string& digest,
                         const std::string& signatureHex);
  // The signature over the labelled digest is valid for the update-signing key.
  bool ShellSignatureValid(std::string_view digest, std::string_view signatureHex) const;
  // teamsync.cpp: every change is a request replayed through this engine's own API,
  // in this process, as the party it is done for.
  void SyncPing(const SuiteCall& call, SuiteReply& reply);
  void ExportSyncState(const SuiteCall& call, SuiteReply& reply);
  void ImportSyncActions(const SuiteCall& call, SuiteReply& reply);
  void CloudSyncRequest(const SuiteCall& call, SuiteReply& reply);
  // One cloud sync; code and passkey "" use the stored ones.
  SuiteReply CloudSyncNow(const std::string& code, const std::string& passkey);
  // Replays the replayable actions of an array as `caller` (its address, admission,
  // identity headers and client); how many got an answer. Stops when the caller's
  // client goes away.
  int ReplayActions(const Json& actions, const HttpRequest& caller);
  // The engine's own request handler, run in this process (set by the API thread
  // before it serves; unset, nothing can be replayed or read).
  void SetApiDispatch(std::function<void(const HttpRequest&, HttpResponse&)> dispatch) {
    apiDispatch_ = std::move(dispatch);
  }

  // ---- support (support.cpp) ---------------------------------------------------
  void CreateSupportTicket(const SuiteCall& call, SuiteReply& reply);
  void SyncPendingTickets();
  void SendErrorReport(const SuiteCall& call, SuiteReply& reply);
  void OpenUrlRequest(const SuiteCall& call, SuiteReply& reply);
  bool OpenInBrowser(std::string_view url);

  // ---- notifications (alerts/notifications.cpp) -------------------------------
  Json LoadNotifications();  // caller holds the suite lock
  bool AppendNotification(std::string_view title, std::string_view body, std::string_view kind);
  // `logged` (optional) tells whether the alert center kept the entry.
  bool NotifyOs(std::string_view title, std::string_view body, bool force, std::string_view kind,
                bool* logged = nullptr);
  void NotifyRequest(const SuiteCall& call, SuiteReply& reply);

  // ---- business records (business/business.cpp) ----------------------------------
  Json LoadBusinessProfile();  // caller holds the suite lock
  void BusinessProfileGet(const SuiteCall& call, SuiteReply& reply);
  void BusinessProfileSave(const SuiteCall& call, SuiteReply& reply);
  void CustomersGet(const SuiteCall& call, SuiteReply& reply);
  void CustomersDelete(const SuiteCall& call, SuiteReply& reply);
  void CustomersSave(const SuiteCall& call, SuiteReply& reply);

  // ---- backups (backup/) ---------------------------------------------------------
  // The backup config (config.cpp); callers hold the suite lock.
  Json LoadBackupConfig();
  bool SaveBackupConfig(const Json& config);
  // A backup run (archive.cpp): status and reply text. Call without the suite lock.
  SuiteReply RunBackup(const BackupRunInput& input);
  // A restore from a request body (restore.cpp). Call without the suite lock.
  SuiteReply RestoreBackup(const Json& body);
  // Finishes a restore that a crash interrupted after it was committed, and removes
  // scratch files that crashed runs left behind; the constructor calls it first.
  void RecoverBackupWork();
  // Sends a sealed backup file to the remote vault (vault.cpp); `error` says why not.
  bool UploadToRemoteCloud(const std::string& fileName, const std::string& email,
                           const std::string& passphrase, std::string_view fileBytes,
                           std::string& error);
  // The status reply object (config.cpp); takes the suite lock.
  Json BackupStatus();
  // Saved backups of a folder, newest first, appended to `target` (destinations.cpp).
  void ListBackupFiles(const std::string& folder, std::string_view location, Json& target);
  Json DetectCloudDrives();
  void ScheduledBackupTick();  // scheduler.cpp
  void BackupStatusRequest(const SuiteCall& call, SuiteReply& reply);
  void BackupConfigSave(const SuiteCall& call, SuiteReply& reply);
  void BackupPickFolder(const SuiteCall& call, SuiteReply& reply);
  void BackupDownload(const SuiteCall& call, SuiteReply& reply);
  void BackupRunNow(const SuiteCall& call, SuiteReply& reply);
  void BackupRestoreRequest(const SuiteCall& call, SuiteReply& reply);
  void CloudStatusRequest(const SuiteCall& call, SuiteReply& reply);
  void CloudRestoreRequest(const SuiteCall& call, SuiteReply& reply);
  void CloudDeleteRequest(const SuiteCall& call, SuiteReply& reply);

  // ---- integration settings (integrations/settings.cpp) -----------------------
  Json LoadIntegrations();  // caller holds the suite lock
  bool SaveIntegrations(const Json& record);
  static Json DefaultIntegrations();
  static Json IntegrationsView(const Json& record);
  void SaveIntegrationSettings(const SuiteCall& call, SuiteReply& reply);

  // ---- messaging providers (integrations/messaging.cpp) -----------------------
  void SendProviderMessage(const SuiteCall& call, SuiteReply& reply);
  void SubmitProviderRequest(const SuiteCall& call, SuiteReply& reply);

  // ---- SMS gateway and GSM modem (integrations/sms.cpp, modem.cpp) ------------
  void SendSms(const SuiteCall& call, SuiteReply& reply);
  // `request` carries the per-request MSpace overrides; `record` is the integrations
  // record read under the lock. Both fill the reply's body and status.
  void SendViaMspace(const Json& request, const Json& record, const std::string& recipients,
                     const std::string& message, SuiteReply& reply);
  void SendViaModem(const Json& record, const std::string& port, const std::string& recipients,
                    const std::string& message, SuiteReply& reply);
  // Takes the suite lock itself.
  void AppendSmsLog(std::string_view channel, std::string_view status, std::string_view summary,
                    std::int64_t recipients);
  Json LoadSmsLog();  // caller holds the suite lock

  // ---- hardware discovery and printing (integrations/hardware.cpp) ------------
  void ScanHardware(const SuiteCall& call, SuiteReply& reply);
  void PrintText(const SuiteCall& call, SuiteReply& reply);
  void OpenCashDrawer(const SuiteCall& call, SuiteReply& reply);

  // ---- merchant payments (integrations/payments.cpp) --------------------------
  struct PaypalToken {
    std::string apiBase;
    std::string token;  // "" on failure
    std::string error;  // the failure's message for the user
  };
  void StartPaystackPayment(const SuiteCall& call, SuiteReply& reply);
  void VerifyPaystackPayment(const SuiteCall& call, SuiteReply& reply);
  void StartPaypalPayment(const SuiteCall& call, SuiteReply& reply);
  void VerifyPaypalPayment(const SuiteCall& call, SuiteReply& reply);
  PaypalToken GetPaypalAccessToken(const std::string& clientId, const std::string& clientSecret,
                                   const std::string& mode);

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // A signed-in user's session (guarded by the suite lock). It holds only while the
  // user keeps the PIN it was won with, and, with staff access on, only when it was
  // won while staff access was on.
  struct Session {
    std::string userId;
    std::string pinHash;  // trimmed, as stored when the session was won
    bool staffAccessOn = false;
  };

  void BackgroundWorker();
  // Prints a job (text, or raw bytes for the printer) and fills the print reply.
  void RunPrintJob(const std::string& printer, const std::string& content, bool raw,
                   SuiteReply& reply);
  void SweepStaleTempFiles();
  std::uint64_t NowMs() const;
  std::string IssueSessionToken(const Json& user, bool staffAccessOn);
  // Ends every session of the user (all users: an empty id).
  void EndSessions(std::string_view userId);
  // The token of a request: the query's "_qrl_tok", else the body member "_qrlToken".
  static std::string RequestToken(const HttpRequest& request);

  const SuiteOptions options_;
  std::string appSlug_;
  std::string appName_;
  std::string appDir_;
  std::uint16_t port_ = 0;
  std::recursive_mutex suiteLock_;
  std::string machineId_;
  std::string lanAddress_;

  // Update state, changed only by the updates service.
  std::string updateStatus_ = "up_to_date";
  std::string latestVersion_{kSuiteVersion};
  std::string releaseNotes_;
  std::string pendingUpdateScript_;
  std::string lastHardwareScan_ = R"({"printers":[],"modems":[]})";
  bool syncBusy_ = false;
  std::function<void(const HttpRequest&, HttpResponse&)> apiDispatch_;  // set before serving
  // Backups and restores in progress (its own lock); made before the scheduler starts.
  static std::shared_ptr<backup::Activity> MakeBackupActivity();
  std::shared_ptr<backup::Activity> backupActivity_ = MakeBackupActivity();
  std::unique_ptr<TQuarloBackupSchedulerThread> scheduler_;
  std::map<std::string, Session> sessions_;  // by upper-cased token
  std::vector<std::string> sessionOrder_;    // tokens, oldest first
  std::unique_ptr<rbac::PinGuard> pinGuard_;

  std::mutex workersLock_;
  std::condition_variable workersWake_;
  std::vector<Worker> workers_;
  bool workerPending_ = false;
  std::atomic<bool> stopping_{false};
};

}  // namespace quarlo
