// The Podcast Index credential file: {"podcastIndex":{"key","secret","base"}}, owner-only.
#include "media/directory_credentials.h"

#include "common/files.h"
#include "common/json.h"
#include "platform/platform.h"

namespace quarlo {

namespace {

// Files larger than this are not read as credentials, so LoadLocked yields none for them.
constexpr std::uint64_t kMostFileBytes = 65536;
constexpr std::size_t kMostKeyBytes = 200;

}  // namespace

bool DirectoryCredentials::Acceptable(std::string_view text) {
  if (text.empty() || text.size() > kMostKeyBytes) return false;
  for (char c : text) {
    // This refuses space, control bytes and DEL; where char is signed, bytes above 0x7F are
    // negative and fall to the first test.
    if (c <= 32 || c >= 127) return false;
  }
  return true;
}

std::string DirectoryCredentials::Masked(std::string_view key) {
  // A key of four characters or fewer shows no tail, so it is never shown whole; "abcdef" keeps
  // "cdef".
  std::string_view tail = key.size() > 4 ? key.substr(key.size() - 4) : std::string_view();
  return "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2" + std::string(tail);
}

std::optional<DirectoryKey> DirectoryCredentials::LoadLocked() {
  std::optional<std::string> text = ReadFileBytes(path_, kMostFileBytes);
  if (!text) return std::nullopt;
  Json doc;
  if (!ParseJson(*text, doc) || !doc.is_object()) return std::nullopt;
  auto found = doc.find("podcastIndex");
  if (found == doc.end() || !found->is_object()) return std::nullopt;
  DirectoryKey key{JsonStr(*found, "key"), JsonStr(*found, "secret"), JsonStr(*found, "base")};
  // A bad key rejects the whole entry, while a bad secret is only cleared, so the key can still be
  // shown masked but ForBase returns none.
  if (!Acceptable(key.key)) return std::nullopt;
  if (!key.secret.empty() && !Acceptable(key.secret)) key.secret.clear();
  return key;
}

bool DirectoryCredentials::StoreLocked(const DirectoryKey& key) {
  Json entry = Json::object();
  entry["key"] = key.key;
  entry["secret"] = key.secret;
  entry["base"] = key.base;
  Json doc = Json::object();
  doc["podcastIndex"] = std::move(entry);
  return WriteFileAtomic(path_, DumpJsonIndented(doc, 2), /*ownerOnly=*/true);
}

std::optional<DirectoryKey> DirectoryCredentials::ForBase(std::string_view base) {
  std::lock_guard<std::mutex> lock(credentialsLock_);
  std::optional<DirectoryKey> saved = LoadLocked();
  // Without a secret nothing usable is saved for any address.
  if (!saved || saved->secret.empty()) return std::nullopt;
  if (saved->base != base) {
    // The address changed since they were saved: the secret never goes to the new one.
    saved->secret.clear();
    // The load and this rewrite run under one hold of credentialsLock_, so no Save can land
    // between them and be overwritten.
    StoreLocked(*saved);
    return std::nullopt;
  }
  return saved;
}

std::optional<DirectoryKey> DirectoryCredentials::Saved() {
  std::lock_guard<std::mutex> lock(credentialsLock_);
  return LoadLocked();
}

bool DirectoryCredentials::Save(const DirectoryKey& key) {
  std::lock_guard<std::mutex> lock(credentialsLock_);
  return StoreLocked(key);
}

bool DirectoryCredentials::Clear() {
  std::lock_guard<std::mutex> lock(credentialsLock_);
  // A missing file counts as already cleared.
  if (!platform::FileExists(path_)) return true;
  return platform::RemoveFile(path_);
}

}  // namespace quarlo
