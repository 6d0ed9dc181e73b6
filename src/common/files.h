// Whole-file reads and crash-safe writes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quarlo {

namespace platform {
class WritableFile;
}

// The whole file's bytes; nullopt when it cannot be opened or read.
// With `maxBytes`, nullopt for a file larger than that, also one that grows past it
// while it is read.
std::optional<std::string> ReadFileBytes(const std::string& path,
                                         std::uint64_t maxBytes = UINT64_MAX);
// Writes to a temporary file beside `path`, flushes it to disk and renames it into
// place, so a crash never leaves half a file. `ownerOnly` creates it readable by
// this user only.
bool WriteFileAtomic(const std::string& path, std::string_view bytes, bool ownerOnly = false);

// Builds a file piece by piece in a temporary file beside its final path and renames
// it into place only when committed: a failure, a crash or an abandoned write never
// leaves half a file where the whole one belongs. The temporary file ends in ".tmp".
class AtomicFileWriter {
 public:
  explicit AtomicFileWriter(std::string path, bool ownerOnly = false);
  ~AtomicFileWriter();  // removes the temporary file unless committed
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  // False once any step has failed (the temporary file could not be created, a write
  // failed); later calls then do nothing.
  bool Ok() const { return file_ != nullptr; }
  bool Append(std::string_view bytes);
  // Flushes, closes and renames into place; false (and nothing replaced) on failure.
  bool Commit();
  std::uint64_t Size() const { return size_; }

 private:
  void Abandon();

  std::string path_;
  std::string tempPath_;
  std::unique_ptr<platform::WritableFile> file_;
  std::uint64_t size_ = 0;
};

}  // namespace quarlo
