// Whole writes of the state: POST /api/state/put in its three forms (a patch of
// several sections, one section, any other object as a patch), each with an optional
// base revision that refuses the write with 409 when a section it names was written
// after it, so a device writing back what it read never undoes another's change.
// Runs under apiLock_ (see HandlePodcastApi).
#include "api/state_writes.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "api/request_limits.h"
#include "common/json.h"
#include "common/text.h"
#include "store/store.h"

namespace quarlo {
namespace {

// "baseRev" of a whole write: a number is the base of every section the write names, an
// object gives the bases of the sections it names (by trimmed name; the others are
// written without one). Absent or null: no base, the write happens whatever another
// device did. False for anything else.
struct BaseSpec {
  std::optional<std::uint64_t> all;
  TPodcastDB::BaseRevisions named;
};

std::optional<std::uint64_t> RevisionValue(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

bool ReadBaseSpec(const Json* value, BaseSpec& spec) {
  if (value == nullptr || value->is_null()) return true;
  if (auto all = RevisionValue(*value)) {
    spec.all = all;
    return true;
  }
  if (!value->is_object()) return false;
  for (const auto& [name, rev] : value->items()) {
    auto revision = RevisionValue(rev);
    if (!revision) return false;
    spec.named[Trim(name)] = *revision;
  }
  return true;
}

// The bases of the sections a write names.
TPodcastDB::BaseRevisions BasesFor(const BaseSpec& spec,
                                   const std::vector<std::string>& sectionNames) {
  TPodcastDB::BaseRevisions bases;
  for (const std::string& name : sectionNames) {
    auto named = spec.named.find(name);
    if (named != spec.named.end()) {
      bases[name] = named->second;
    } else if (spec.all) {
      bases[name] = *spec.all;
    }
  }
  return bases;
}

// 409 for a whole write refused because a section it names was written after its base:
// {"ok":false,"error":..,"conflict":true,"section":S,"value":V,"rev":R} for the first
// such section, and for a write of several sections also "sections":{S:{"value":V,
// "rev":R},...} for every one of them. "rev" is the base to write again with once the
// edit is applied to the value.
void SendConflict(const std::vector<TPodcastDB::Conflict>& conflicts, bool several,
                  HttpResponse& response) {
  const TPodcastDB::Conflict& first = conflicts.front();
  std::string reply =
      R"({"ok":false,"error":"This was changed on another device meanwhile, so your change was not saved. Try it again on the current version.","conflict":true,"section":)";
  reply += DumpJson(Json(first.section));
  if (several) {
    reply += ",\"sections\":{";
    bool comma = false;
    for (const auto& conflict : conflicts) {
      if (comma) reply += ',';
      comma = true;
      reply += DumpJson(Json(conflict.section));
      reply += ":{\"value\":";
      reply += conflict.valueText;
      reply += ",\"rev\":" + std::to_string(conflict.revision) + "}";
    }
    reply += '}';
  } else {
    reply += ",\"value\":";
    reply += first.valueText;
    reply += ",\"rev\":" + std::to_string(first.revision);
  }
  reply += '}';
  SendOwnedJson(std::move(reply), 409, response);
}

// PutState for a body already in normalised form (as JSON.stringify writes it): the
// sections are stored as they came, without building the document. The rules are
// PutState's; false when the body names the section "ok".
bool NormalisedStateWrites(const std::vector<TPodcastDB::NormalisedMember>& members,
                           std::vector<std::pair<std::string, std::string>>& sections,
                           BaseSpec& spec, bool& several) {
  using Member = TPodcastDB::NormalisedMember;
  auto find = [&members](std::string_view name) -> const Member* {
    for (const Member& member : members) {
      if (member.name == name) return &member;
    }
    return nullptr;
  };
  auto readBase = [&spec](const Member* member) {
    if (member == nullptr) return true;
    Json value;
    return ParseJson(member->value, value) && ReadBaseSpec(&value, spec);
  };
  const Member* base = find("baseRev");
  if (!readBase(base)) return false;
  several = true;
  auto addMembers = [&sections, base](const std::vector<Member>& patch) {
    for (const Member& member : patch) {
      if (&member == base) continue;  // the bare form's base is not a section
      std::string name = Trim(member.name);
      if (name.empty() || TPodcastDB::IsReservedSectionName(name)) continue;
      sections.emplace_back(std::move(name), std::string(member.value));
    }
  };
  const Member* patch = find("patch");
  std::vector<Member> inner;
  if (patch != nullptr && TPodcastDB::NormalisedMembers(patch->value, inner)) {
    addMembers(inner);
    return true;
  }
  const Member* section = find("section");
  const Member* data = find("data");
  std::string name;
  std::vector<Member> quoted;
  if (section != nullptr && section->value.front() == '"' &&
      TPodcastDB::NormalisedMembers("{" + std::string(section->value) + ":0}", quoted)) {
    name = Trim(quoted.front().name);
  }
  if (name.empty() || data == nullptr) {
    addMembers(members);
    return true;
  }
  if (TPodcastDB::IsReservedSectionName(name)) return false;
  sections.emplace_back(std::move(name), std::string(data->value));
  several = false;
  return true;
}

}  // namespace

void SendOwnedJson(std::string text, int status, HttpResponse& response) {
  SendJson("", status, response);
  response.body = std::move(text);
}

void ReplyWithState(std::string_view prefix, HttpResponse& response) {
  std::string text;
  text.reserve(prefix.size() + 1);
  text += '{';
  text += prefix;
  SendOwnedJson(std::move(text), 200, response);
}

// {"patch":{...}} writes several sections; {"section":..,"data":..} writes one; any
// other object is itself a patch. Each form takes "baseRev" beside its sections (see
// BaseSpec; in the bare form the member of that name is the base, not a section) and
// answers 409 (SendConflict) when a section moved after its base.
void PutState(TPodcastDB& db, const HttpRequest& request, HttpResponse& response) {
  auto unreadable = [&] {
    SendJson(R"({"ok":false,"error":"Could not read saved changes."})", 400, response);
  };
  auto failed = [&] {
    SendJson(R"({"ok":false,"error":"Could not save changes right now."})", 500, response);
  };
  std::vector<TPodcastDB::Conflict> conflicts;
  std::vector<TPodcastDB::NormalisedMember> members;
  // A body written with spacing (an indented file, another language's writer) is the
  // same text once the blanks between its tokens are gone.
  std::string compact;
  bool normalised = TPodcastDB::NormalisedMembers(request.body, members) ||
                    (TPodcastDB::WithoutBlanks(request.body, compact) &&
                     TPodcastDB::NormalisedMembers(compact, members));
  if (normalised) {
    std::vector<std::pair<std::string, std::string>> sections;
    BaseSpec spec;
    bool several = true;
    if (!NormalisedStateWrites(members, sections, spec, several)) return unreadable();
    std::vector<std::string> names;
    for (const auto& section : sections) names.push_back(section.first);
    TPodcastDB::BaseRevisions bases = BasesFor(spec, names);
    if (!sections.empty() && !db.PutNormalisedSections(std::move(sections), &bases, &conflicts)) {
      return conflicts.empty() ? failed() : SendConflict(conflicts, several, response);
    }
    ReplyWithState(R"("ok":true,"state":)", response);
    return;
  }
  // Any other form builds the whole document, which costs many times its text.
  if (request.body.size() > kStateDocumentLimit) {
    SendJson(R"({"ok":false,"error":"These changes are too large to save at once."})", 413,
             response);
    return;
  }
  Json body;
  if (!ParseBodyObject(request.body, body)) return unreadable();
  BaseSpec spec;
  auto base = body.find("baseRev");
  if (!ReadBaseSpec(base != body.end() ? &*base : nullptr, spec)) return unreadable();
  auto patchBases = [&spec](const Json& patch) {
    std::vector<std::string> names;
    for (const auto& member : patch.items()) names.push_back(Trim(member.key()));
    return BasesFor(spec, names);
  };
  bool ok = false;
  bool several = true;
  auto patch = body.find("patch");
  if (patch != body.end() && patch->is_object()) {
    TPodcastDB::BaseRevisions bases = patchBases(*patch);
    ok = db.ApplyPatch(&*patch, &bases, &conflicts);
  } else {
    std::string section = JsonTrimmedStr(body, "section");
    auto data = body.find("data");
    if (!section.empty() && data != body.end()) {
      // "ok" leads the state document; storing it would poison every later read.
      if (TPodcastDB::IsReservedSectionName(section)) return unreadable();
      TPodcastDB::BaseRevisions bases = BasesFor(spec, {section});
      std::optional<std::uint64_t> baseRev;
      if (auto found = bases.find(section); found != bases.end()) baseRev = found->second;
      several = false;
      ok = db.PutSectionValue(section, *data, baseRev, &conflicts);
    } else {
      if (base != body.end()) body.erase(base);  // the bare form's base is not a section
      TPodcastDB::BaseRevisions bases = patchBases(body);
      ok = db.ApplyPatch(&body, &bases, &conflicts);
    }
  }
  if (!ok) return conflicts.empty() ? failed() : SendConflict(conflicts, several, response);
  ReplyWithState(R"("ok":true,"state":)", response);
}

}  // namespace quarlo
