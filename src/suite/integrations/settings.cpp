// The integrations record ("quarlo_integrations.json"): credentials and preferences
// of every outside connection, the interface's save with its keep-the-secret and
// clear rules, and the masked view the information reply shows. Callers hold the
// suite lock around every load and every load-change-save.
#include <mutex>

#include "common/json.h"
#include "common/text.h"
#include "suite/integrations/integrations.h"
#include "suite/suite.h"
#include "suite/suite_util.h"

namespace quarlo {
namespace {

using suite::BoolMember;
using suite::Member;

constexpr std::string_view kIntegrationsFileName = "quarlo_integrations.json";
constexpr std::string_view kDefaultMspaceEndpoint = integrations::kMspaceSendTextUrl;
constexpr const char* kProviderConfigs[] = {"smsProviderConfig", "emailProviderConfig",
                                            "waProviderConfig"};
constexpr const char* kCredentialMembers[] = {"apiKey", "apiSecret", "authToken", "accessToken"};
// Members of a provider configuration that name where its credentials are sent.
constexpr const char* kAddressMembers[] = {"instanceUrl"};

enum class Store {
  kValue,        // the trimmed text
  kUnlessEmpty,  // a secret: an empty text keeps the stored one
  kUpper,        // upper-cased, the default when blank
  kLower,        // lower-cased, the default when blank
  kEndpoint,     // a blank address stores the default address
  kDigits,       // only the digits
  kFlagFalse,    // a boolean; anything else reads as false
  kFlagTrue,     // a boolean; anything else reads as true
};

struct SavedKey {
  const char* key;
  Store rule;
  const char* fallback;  // what a member of another type reads as
};

constexpr SavedKey kSavedKeys[] = {
    {"paystackPublicKey", Store::kValue, ""},
    {"paystackSecretKey", Store::kUnlessEmpty, ""},
    {"paystackCurrency", Store::kUpper, "KES"},
    {"paypalClientId", Store::kValue, ""},
    {"paypalClientSecret", Store::kUnlessEmpty, ""},
    {"paypalMode", Store::kLower, "live"},
    {"mspaceEndpoint", Store::kEndpoint, ""},
    {"mspaceApiKey", Store::kUnlessEmpty, ""},
    {"mspaceUsername", Store::kValue, ""},
    {"mspaceSenderId", Store::kValue, ""},
    {"mspaceMethod", Store::kUpper, "POST_JSON"},
    {"smsProvider", Store::kLower, "mspace"},
    {"emailProvider", Store::kLower, "resend"},
    {"waProvider", Store::kLower, "direct_wa"},
    {"defaultSmsChannel", Store::kLower, "mspace"},
    {"defaultPrinter", Store::kValue, ""},
    {"modemPort", Store::kValue, ""},
    {"modemImei", Store::kDigits, ""},
    {"modemModel", Store::kValue, ""},
    {"simNetwork", Store::kValue, ""},
    {"syncRoomCode", Store::kUpper, ""},
    {"syncPasskey", Store::kUnlessEmpty, ""},
    {"cloudSyncEnabled", Store::kFlagFalse, ""},
    {"notificationsEnabled", Store::kFlagTrue, ""},
};

std::string DigitsOf(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') digits += c;
  }
  return digits;
}

void ApplySavedKey(Json& record, const SavedKey& saved, const Json& value) {
  if (saved.rule == Store::kFlagFalse || saved.rule == Store::kFlagTrue) {
    record[saved.key] = value.is_boolean() ? value.get<bool>() : saved.rule == Store::kFlagTrue;
    return;
  }
  std::string text = value.is_string() ? Trim(value.get<std::string>()) : saved.fallback;
  switch (saved.rule) {
    case Store::kValue:
      record[saved.key] = text;
      break;
    case Store::kUnlessEmpty:
      if (!text.empty()) record[saved.key] = text;
      break;
    case Store::kUpper:
      record[saved.key] = UpperAscii(text.empty() ? saved.fallback : text);
      break;
    case Store::kLower:
      record[saved.key] = LowerAscii(text.empty() ? saved.fallback : text);
      break;
    case Store::kEndpoint:
      record[saved.key] = text.empty() ? std::string(kDefaultMspaceEndpoint) : text;
      break;
    case Store::kDigits:
      record[saved.key] = DigitsOf(text);
      break;
    default:
      break;
  }
}

// An incoming provider configuration replaces the stored one, except that a
// credential sent back empty or as its own mask keeps the stored value. A secret goes
// only where it was saved for: when the configuration names another address than the
// stored one, no stored credential is kept, and one sent back empty or masked is
// cleared until it is entered again.
Json MergedProviderConfig(const Json& incoming, const Json* stored) {
  Json merged = incoming;
  if (stored == nullptr || !stored->is_object()) return merged;
  bool readdressed = false;
  for (const char* address : kAddressMembers) {
    if (JsonTrimmedStr(incoming, address) != JsonTrimmedStr(*stored, address)) readdressed = true;
  }
  for (const char* name : kCredentialMembers) {
    const Json* sent = Member(incoming, name);
    const Json* kept = Member(*stored, name);
    if (sent == nullptr || kept == nullptr) continue;
    std::string sentText = sent->is_string() ? sent->get<std::string>() : std::string();
    if (Trim(sentText).empty() || sentText == MaskSecret(JsonStr(*stored, name))) {
      merged[name] = readdressed ? Json("") : *kept;
    }
  }
  return merged;
}

Json MaskedProviderConfig(const Json& record, std::string_view name) {
  const Json* stored = Member(record, name);
  if (stored == nullptr || !stored->is_object()) return Json::object();
  Json masked = *stored;
  for (const char* credential : kCredentialMembers) {
    if (masked.contains(credential)) masked[credential] = MaskSecret(JsonStr(*stored, credential));
  }
  return masked;
}

}  // namespace

std::string MaskSecret(std::string_view secret) {
  std::string value = Trim(secret);
  if (value.empty()) return "";
  // Character boundaries of the UTF-8 text, so a mask never splits a character.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if ((static_cast<unsigned char>(value[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  if (starts.size() <= 8) return "********";
  return value.substr(0, starts[5]) + "..." + value.substr(starts[starts.size() - 4]);
}

Json TQuarloManager::DefaultIntegrations() {
  Json record = Json::object();
  record["paystackPublicKey"] = "";
  record["paystackSecretKey"] = "";
  record["paystackCurrency"] = "KES";
  record["paypalClientId"] = "";
  record["paypalClientSecret"] = "";
  record["paypalMode"] = "live";
  record["mspaceEndpoint"] = kDefaultMspaceEndpoint;
  record["mspaceApiKey"] = "";
  record["mspaceUsername"] = "";
  record["mspaceSenderId"] = "";
  record["mspaceMethod"] = "POST_JSON";
  record["defaultSmsChannel"] = "mspace";
  record["defaultPrinter"] = "";
  record["modemPort"] = "";
  record["modemImei"] = "";
  record["modemModel"] = "";
  record["simNetwork"] = "";
  record["syncRoomCode"] = "";
  record["syncPasskey"] = "";
  record["cloudSyncEnabled"] = false;
  record["lastCloudSyncAt"] = "";
  record["notificationsEnabled"] = true;
  return record;
}

Json TQuarloManager::LoadIntegrations() {
  Json record;
  if (LoadJsonFile(DataFile(kIntegrationsFileName), JsonKind::kObject, record)) return record;
  return DefaultIntegrations();
}

bool TQuarloManager::SaveIntegrations(const Json& record) {
  return SaveJsonFile(DataFile(kIntegrationsFileName), record);
}

void TQuarloManager::SaveIntegrationSettings(const SuiteCall& call, SuiteReply& reply) {
  const Json& body = call.body;
  std::lock_guard<std::recursive_mutex> hold(suiteLock_);
  Json record = LoadIntegrations();
  const std::string gatewayBefore = JsonStr(record, "mspaceEndpoint", kDefaultMspaceEndpoint);
  for (const SavedKey& saved : kSavedKeys) {
    if (const Json* value = Member(body, saved.key)) ApplySavedKey(record, saved, *value);
  }
  // The gateway key goes only to the address it was saved for: a new address without
  // a new key leaves no key until one is entered again.
  const Json* key = Member(body, "mspaceApiKey");
  const bool keyEntered =
      key != nullptr && key->is_string() && !Trim(key->get<std::string>()).empty();
  if (JsonStr(record, "mspaceEndpoint", kDefaultMspaceEndpoint) != gatewayBefore && !keyEntered) {
    record["mspaceApiKey"] = "";
  }
  for (const char* name : kProviderConfigs) {
    const Json* incoming = Member(body, name);
    if (incoming != nullptr && incoming->is_object()) {
      record[name] = MergedProviderConfig(*incoming, Member(record, name));
    }
  }
  if (suite::IsTrue(body, "clearPaystackSecret")) record["paystackSecretKey"] = "";
  if (suite::IsTrue(body, "clearPaypalSecret")) record["paypalClientSecret"] = "";
  if (suite::IsTrue(body, "clearMspaceApiKey")) record["mspaceApiKey"] = "";
  if (!SaveIntegrations(record)) {
    reply.status = 500;
    reply.body = kSaveFailedReply;
    return;
  }
  reply.body = R"({"ok":true,"message":"Saved Paystack, MSpace Bulk SMS & Hardware preferences."})";
}

Json TQuarloManager::IntegrationsView(const Json& record) {
  auto text = [&record](const char* key, const char* fallback = "") {
    return JsonStr(record, key, fallback);
  };
  auto configured = [&record](const char* key) { return !JsonTrimmedStr(record, key).empty(); };
  Json view = Json::object();
  view["paystackPublicKey"] = text("paystackPublicKey");
  view["paystackSecretConfigured"] = configured("paystackSecretKey");
  view["paystackSecretMask"] = MaskSecret(text("paystackSecretKey"));
  view["paystackCurrency"] = text("paystackCurrency", "KES");
  view["paypalClientId"] = text("paypalClientId");
  view["paypalSecretConfigured"] = configured("paypalClientSecret");
  view["paypalSecretMask"] = MaskSecret(text("paypalClientSecret"));
  view["paypalMode"] = text("paypalMode", "live");
  view["mspaceEndpoint"] = JsonStr(record, "mspaceEndpoint", kDefaultMspaceEndpoint);
  view["mspaceApiKeyConfigured"] = configured("mspaceApiKey");
  view["mspaceApiKeyMask"] = MaskSecret(text("mspaceApiKey"));
  view["mspaceUsername"] = text("mspaceUsername");
  view["mspaceSenderId"] = text("mspaceSenderId");
  view["mspaceMethod"] = text("mspaceMethod", "POST_JSON");
  view["smsProvider"] = text("smsProvider", "mspace");
  view["smsProviderConfig"] = MaskedProviderConfig(record, "smsProviderConfig");
  view["emailProvider"] = text("emailProvider", "resend");
  view["emailProviderConfig"] = MaskedProviderConfig(record, "emailProviderConfig");
  view["waProvider"] = text("waProvider", "direct_wa");
  view["waProviderConfig"] = MaskedProviderConfig(record, "waProviderConfig");
  view["defaultSmsChannel"] = text("defaultSmsChannel", "mspace");
  for (const char* key :
       {"defaultPrinter", "modemPort", "modemImei", "modemModel", "simNetwork", "syncRoomCode"}) {
    view[key] = text(key);
  }
  view["syncPasskeyConfigured"] = configured("syncPasskey");
  view["cloudSyncEnabled"] = BoolMember(record, "cloudSyncEnabled", false);
  view["lastCloudSyncAt"] = text("lastCloudSyncAt");
  view["notificationsEnabled"] = BoolMember(record, "notificationsEnabled", true);
  return view;
}

}  // namespace quarlo
