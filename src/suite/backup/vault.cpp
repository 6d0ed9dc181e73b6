// The remote vault client: uploads of sealed backup files, the account's status, the
// download of a stored backup into a restore, and deletes. The vault never sees the
// backup password or anything decrypted: an account is known by its e-mail (or this
// PC's machine id) and a proof derived from the password. Requests go to the vendor's
// built-in address only (the vendor address override of other requests never applies,
// so a changed override cannot send proofs elsewhere). The suite lock is held only to
// read the backup config, never across a request.
#include <exception>
#include <mutex>

#include "common/crypto.h"
#include "common/json.h"
#include "common/text.h"
#include "platform/platform.h"
#include "suite/backup/backup.h"
#include "suite/suite.h"
#include "suite/suite_util.h"

namespace quarlo {
namespace backup {
namespace {

// Part of every proof the vault has stored: it never changes.
constexpr std::string_view kVaultProofLabel = "QUARLO_VAULT_PROOF|";
static_assert(kVaultProofLabel.size() == 19);

}  // namespace

std::string CloudVaultProof(std::string_view slug, std::string_view accountKey,
                            std::string_view passphrase) {
  return Sha256Hex(std::string(kVaultProofLabel) + std::string(slug) + "|" +
                   LowerAscii(Trim(accountKey)) + "|" + Trim(passphrase));
}

}  // namespace backup

namespace {

constexpr std::size_t kShortestPassphrase = 4;

// A text as one URL path segment: everything but the unreserved characters encoded.
std::string PathSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' ||
        u == '.' || u == '_' || u == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

std::string DeviceName() {
  for (const char* variable : {"COMPUTERNAME", "HOSTNAME"}) {
    std::string name = Trim(platform::GetEnv(variable));
    if (!name.empty()) return name;
  }
  std::string host = Trim(platform::HostName());
  return host.empty() ? std::string("Windows PC") : host;
}

// The vault's own status, or 502 when what came back has none.
int PassedStatus(int status) { return status >= 100 && status <= 599 ? status : 502; }

// What a vault request is about: the account and the password it proves.
struct VaultAccount {
  std::string email;       // trimmed, lower-cased; may be empty
  std::string passphrase;  // trimmed
};

}  // namespace

bool TQuarloManager::UploadToRemoteCloud(const std::string& fileName, const std::string& email,
                                         const std::string& passphrase,
                                         std::string_view fileBytes, std::string& error) {
  error.clear();
  const std::string account = LowerAscii(Trim(email));
  Json body = Json::object();
  body["email"] = account;
  body["machine_id"] = machineId_;
  body["vault_proof"] =
      backup::CloudVaultProof(appSlug_, account.empty() ? machineId_ : account, passphrase);
  body["filename"] = fileName;
  body["device_name"] = DeviceName();
  body["app_version"] = kSuiteVersion;
  body["backup_base64"] = backup::Base64Encode(fileBytes);
  const std::string url =
      std::string(kVendorServiceBase) + "/api/suite/" + appSlug_ + "/cloud-backup/upload";
  HttpCallResult result =
      HttpCall("POST", url, DumpJson(body), "application/json", "application/json");
  if (!result.ok) {
    error =
        "Could not connect to Remote Cloud right now. Your backup is still saved safely on this "
        "device.";
    return false;
  }
  Json parsed;
  if (ParseJson(result.body, parsed) && parsed.is_object()) {
    if (result.status >= 200 && result.status <= 299 && suite::BoolMember(parsed, "ok", false)) {
      return true;
    }
    error = JsonTrimmedStr(parsed, "error");
  }
  if (error.empty()) {
    error = "Remote Cloud upload did not complete (code " + std::to_string(result.status) + ").";
  }
  return false;
}

namespace {

// The account of a vault endpoint's request, filled from the backup config where the
// request leaves it empty.
VaultAccount AccountOf(TQuarloManager& manager, const Json& body) {
  VaultAccount account;
  account.email = LowerAscii(JsonTrimmedStr(body, "cloudEmail"));
  account.passphrase = JsonTrimmedStr(body, "passphrase");
  std::lock_guard<std::recursive_mutex> hold(manager.SuiteLock());
  const Json config = manager.LoadBackupConfig();
  if (account.email.empty()) account.email = LowerAscii(JsonTrimmedStr(config, "cloudEmail"));
  if (account.passphrase.empty()) account.passphrase = JsonTrimmedStr(config, "passphrase");
  return account;
}

// The request body every vault request starts with; the proof only when the password
// is long enough to be one (or always, with `alwaysProve`).
Json VaultBody(const TQuarloManager& manager, const VaultAccount& account, bool alwaysProve) {
  Json body = Json::object();
  body["email"] = account.email;
  body["machine_id"] = manager.MachineId();
  if (alwaysProve || backup::CharCount(account.passphrase) >= kShortestPassphrase) {
    body["vault_proof"] = backup::CloudVaultProof(
        manager.AppSlug(), account.email.empty() ? manager.MachineId() : account.email,
        account.passphrase);
  }
  return body;
}

std::string VaultUrl(const TQuarloManager& manager, std::string_view action) {
  return std::string(kVendorServiceBase) + "/api/suite/" + manager.AppSlug() + "/cloud-backup/" +
         std::string(action);
}

}  // namespace

void TQuarloManager::CloudStatusRequest(const SuiteCall& call, SuiteReply& reply) try {
  const VaultAccount account = AccountOf(*this, call.body);
  HttpCallResult result = HttpCall("POST", VaultUrl(*this, "status"),
                                   DumpJson(VaultBody(*this, account, false)), "application/json",
                                   "application/json");
  if (!result.ok) {
    reply.status = 503;
    reply.body =
        R"({"ok":false,"error":"Could not connect to Remote Cloud right now. Check your internet connection."})";
    return;
  }
  reply.status = PassedStatus(result.status);
  reply.body = std::move(result.body);
} catch (const std::exception&) {
  backup::AnswerUnexpectedFailure(reply);
}

void TQuarloManager::CloudRestoreRequest(const SuiteCall& call, SuiteReply& reply) try {
  const std::string backupId = JsonTrimmedStr(call.body, "backupId");
  if (backupId.empty()) {
    reply.status = 422;
    reply.body = R"({"ok":false,"error":"Select a Remote Cloud backup to restore."})";
    return;
  }
  const VaultAccount account = AccountOf(*this, call.body);
  if (backup::CharCount(account.passphrase) < kShortestPassphrase) {
    reply.status = 422;
    reply.body =
        R"({"ok":false,"error":"Enter your Backup Password (at least 4 characters) to unlock and restore this cloud backup."})";
    return;
  }
  Json body = VaultBody(*this, account, true);
  body["as_json"] = true;
  HttpCallResult result = HttpCall("POST", VaultUrl(*this, "download/" + PathSegment(backupId)),
                                   DumpJson(body), "application/json", "application/json");
  if (!result.ok) {
    reply.status = 503;
    reply.body =
        R"({"ok":false,"error":"Could not download backup from Remote Cloud. Check your internet connection."})";
    return;
  }
  if (result.status < 200 || result.status > 299) {
    reply.status = PassedStatus(result.status);
    reply.body = std::move(result.body);
    return;
  }
  Json parsed;
  if (!ParseJson(result.body, parsed) || !parsed.is_object()) {
    reply.status = 502;
    reply.body = R"({"ok":false,"error":"Could not read Remote Cloud backup."})";
    return;
  }
  result.body = std::string();
  std::string copy = JsonTrimmedStr(parsed, "backup_base64");
  parsed = Json();
  if (copy.empty()) {
    reply.status = 404;
    reply.body = R"({"ok":false,"error":"Remote Cloud backup copy was empty."})";
    return;
  }
  Json request = Json::object();
  request["dataBase64"] = std::move(copy);
  request["passphrase"] = account.passphrase;
  SuiteReply restored = RestoreBackup(request);
  reply.status = restored.status;
  reply.body = std::move(restored.body);
} catch (const std::exception&) {
  backup::AnswerUnexpectedFailure(reply);
}

void TQuarloManager::CloudDeleteRequest(const SuiteCall& call, SuiteReply& reply) try {
  const std::string backupId = JsonTrimmedStr(call.body, "backupId");
  if (backupId.empty()) {
    reply.status = 422;
    reply.body = R"({"ok":false,"error":"Missing backup ID."})";
    return;
  }
  const VaultAccount account = AccountOf(*this, call.body);
  HttpCallResult result = HttpCall("POST", VaultUrl(*this, "delete/" + PathSegment(backupId)),
                                   DumpJson(VaultBody(*this, account, false)), "application/json",
                                   "application/json");
  if (!result.ok) {
    reply.status = 503;
    reply.body = R"({"ok":false,"error":"Could not connect to Remote Cloud right now."})";
    return;
  }
  reply.status = PassedStatus(result.status);
  reply.body = std::move(result.body);
} catch (const std::exception&) {
  backup::AnswerUnexpectedFailure(reply);
}

}  // namespace quarlo
