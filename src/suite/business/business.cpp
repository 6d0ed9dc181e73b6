// The business profile ("quarlo_business.json", any string members the interface
// sends) and the customer list ("quarlo_customers.json", most recently saved first).
// Every request runs entirely under the suite lock, from loading to saving.
#include <mutex>

#include "common/json.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "suite/suite.h"
#include "suite/suite_util.h"

namespace quarlo {
namespace {

// Both file names are resolved through DataFile, and every read or write of them in this file
// happens while suiteLock_ is held.
constexpr std::string_view kBusinessFileName = "quarlo_business.json";
constexpr std::string_view kCustomersFileName = "quarlo_customers.json";

// The list's objects, without entries that are not objects.
Json ObjectsOf(const Json& list) {
  // A copy holding only the object entries, in their original order; strings, numbers or nulls in
  // a hand-edited file are dropped here.
  Json kept = Json::array();
  for (const Json& entry : list) {
    if (entry.is_object()) kept.push_back(entry);
  }
  return kept;
}

}  // namespace

// A missing, unreadable or non-object file gives an empty object, so a first save starts from
// nothing instead of failing. Its callers in this file take suiteLock_ first.
Json TQuarloManager::LoadBusinessProfile() {
  Json profile;
  if (!LoadJsonFile(DataFile(kBusinessFileName), JsonKind::kObject, profile)) {
    return Json::object();
  }
  return profile;
}

void TQuarloManager::BusinessProfileGet(const SuiteCall&, SuiteReply& reply) {
  std::lock_guard<std::recursive_mutex> hold(suiteLock_);
  Json out = Json::object();
  out["ok"] = true;
  out["profile"] = LoadBusinessProfile();
  reply.body = DumpJson(out);
}

void TQuarloManager::BusinessProfileSave(const SuiteCall& call, SuiteReply& reply) {
  std::lock_guard<std::recursive_mutex> hold(suiteLock_);
  Json profile = LoadBusinessProfile();
  // Each member sent overwrites the stored one, and members not sent keep their stored values. A
  // non-string value is stored as an empty string: {"name":" Acme ","vat":12} stores name "Acme"
  // and vat "".
  for (auto it = call.body.begin(); it != call.body.end(); ++it) {
    profile[it.key()] = it->is_string() ? Trim(it->get<std::string>()) : std::string();
  }
  if (!SaveJsonFile(DataFile(kBusinessFileName), profile)) {
    reply.status = 500;
    reply.body = kSaveFailedReply;
    return;
  }
  Json out = Json::object();
  out["ok"] = true;
  out["profile"] = std::move(profile);
  out["message"] = "Business details & Tax PIN saved.";
  reply.body = DumpJson(out);
}

void TQuarloManager::CustomersGet(const SuiteCall&, SuiteReply& reply) {
  std::lock_guard<std::recursive_mutex> hold(suiteLock_);
  Json customers;
  if (!LoadJsonFile(DataFile(kCustomersFileName), JsonKind::kArray, customers)) {
    customers = Json::array();
  }
  Json out = Json::object();
  out["ok"] = true;
  out["customers"] = std::move(customers);
  reply.body = DumpJson(out);
}

void TQuarloManager::CustomersDelete(const SuiteCall& call, SuiteReply& reply) {
  // An id in the query string wins over one in the body. The id is read before the lock is taken
  // because it does not depend on the file.
  std::string id = Trim(SuiteQueryParam(call.request.query, "id"));
  if (id.empty()) id = JsonTrimmedStr(call.body, "id");
  std::lock_guard<std::recursive_mutex> hold(suiteLock_);
  Json customers;
  if (!LoadJsonFile(DataFile(kCustomersFileName), JsonKind::kArray, customers)) {
    customers = Json::array();
  }
  Json kept = Json::array();
  for (const Json& entry : customers) {
    // The kept list also loses any non-object entries, and every entry with a matching id is
    // removed, duplicates included.
    if (entry.is_object() && JsonStr(entry, "id") != id) kept.push_back(entry);
  }
  if (!SaveJsonFile(DataFile(kCustomersFileName), kept)) {
    reply.status = 500;
    reply.body = kSaveFailedReply;
    return;
  }
  Json out = Json::object();
  out["ok"] = true;
  out["customers"] = std::move(kept);
  reply.body = DumpJson(out);
}

void TQuarloManager::CustomersSave(const SuiteCall& call, SuiteReply& reply) {
  const Json& body = call.body;
  // An "action" of "delete" in any letter case turns the save into a delete, so one endpoint
  // serves both.
  if (LowerAscii(JsonStr(body, "action")) == "delete") return CustomersDelete(call, reply);
  std::string name = JsonTrimmedStr(body, "name");
  if (name.empty()) {
    reply.status = 422;
    reply.body = R"({"ok":false,"error":"Enter customer name."})";
    return;
  }
  std::string id = JsonTrimmedStr(body, "id");
  const bool newId = id.empty();
  // The stamp has 17 digits (year through milliseconds), small enough for the uint64 parse below.
  if (newId) id = "CUST-" + FormatNow("yyyymmddhhnnsszzz");
  std::string phone = JsonTrimmedStr(body, "phone");

  Json customer = Json::object();
  customer["id"] = id;
  customer["name"] = name;
  customer["phone"] = phone;
  customer["email"] = JsonTrimmedStr(body, "email");
  customer["kraPin"] = UpperAscii(JsonTrimmedStr(body, "kraPin"));
  customer["address"] = JsonTrimmedStr(body, "address");
  customer["nfcTag"] = UpperAscii(JsonTrimmedStr(body, "nfcTag"));
  customer["notes"] = JsonTrimmedStr(body, "notes");
  customer["updatedAt"] = FormatNow("yyyy-mm-dd hh:nn:ss");

  // The record is built before locking, so only the load, merge and write run under suiteLock_.
  std::lock_guard<std::recursive_mutex> hold(suiteLock_);
  Json old;
  if (!LoadJsonFile(DataFile(kCustomersFileName), JsonKind::kArray, old)) old = Json::array();
  // Two customers saved within one millisecond would share a new id, and the second
  // would replace the first: a new id moves on until it is free.
  auto taken = [&](const std::string& candidate) {
    for (const Json& entry : ObjectsOf(old)) {
      if (JsonStr(entry, "id") == candidate) return true;
    }
    return false;
  };
  if (newId) {
    // The digits after "CUST-" are counted upward: if the stamp ending in 001 is taken, 002 is
    // tried next, and so on.
    std::uint64_t stamp = std::stoull(id.substr(5));
    while (taken(id)) id = "CUST-" + std::to_string(++stamp);
    customer["id"] = id;
  }
  // The saved record goes first, so the list stays most-recent-first. Older entries are dropped
  // when they share its id, or when their name matches case-insensitively and their phone matches
  // exactly. A customer re-entered without an id therefore replaces the earlier entry.
  Json customers = Json::array({customer});
  const std::string lowerName = LowerAscii(name);
  for (const Json& entry : ObjectsOf(old)) {
    bool sameId = JsonStr(entry, "id") == id;
    bool samePerson =
        LowerAscii(JsonStr(entry, "name")) == lowerName && JsonStr(entry, "phone") == phone;
    if (!sameId && !samePerson) customers.push_back(entry);
  }
  if (!SaveJsonFile(DataFile(kCustomersFileName), customers)) {
    reply.status = 500;
    reply.body = kSaveFailedReply;
    return;
  }
  Json out = Json::object();
  out["ok"] = true;
  out["customer"] = std::move(customer);
  out["customers"] = std::move(customers);
  out["message"] = "Customer saved for instant recall!";
  reply.body = DumpJson(out);
}

}  // namespace quarlo
