// The Podcast Index key and secret, kept in an owner-only file of the data folder (written
// whole and renamed into place) and tied to the directory address they were saved for:
// they are handed out only for that address, and once the address in the settings
// changes the secret is dropped. credentialsLock_ guards every read-modify-write.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quarlo {

struct DirectoryKey {
  std::string key;
  std::string secret;
  std::string base;  // the address they were saved for
};

class DirectoryCredentials {
 public:
  explicit DirectoryCredentials(std::string path) : path_(std::move(path)) {}
  // The key and secret saved for `base`; none when nothing is saved. When they were saved
  // for another address the secret is dropped from the file (the key stays, to show).
  std::optional<DirectoryKey> ForBase(std::string_view base);
  // The saved key whatever its address (for the masked display); none when none.
  std::optional<DirectoryKey> Saved();
  bool Save(const DirectoryKey& key);
  bool Clear();
  // Key and secret texts the headers may carry: printable ASCII without blanks, 1 to 200.
  static bool Acceptable(std::string_view text);
  // "••••" and the key's last four characters.
  static std::string Masked(std::string_view key);

 private:
  std::optional<DirectoryKey> LoadLocked();
  bool StoreLocked(const DirectoryKey& key);

  std::string path_;
  std::mutex credentialsLock_;
};

}  // namespace quarlo
