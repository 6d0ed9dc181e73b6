// Whole-file reads and crash-safe writes (temporary file, flush, rename).
#include "common/files.h"

#include <memory>
#include <string>

#include "common/crypto.h"
#include "platform/platform.h"

namespace quarlo {

std::optional<std::string> ReadFileBytes(const std::string& path, std::uint64_t maxBytes) {
  // Through the platform layer: UTF-8 names work on Windows too, and the file may be
  // replaced (a save renamed over it) while it is read.
  std::unique_ptr<platform::ReadOnlyFile> file = platform::ReadOnlyFile::Open(path);
  if (!file || file->Size() > maxBytes) return std::nullopt;
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(file->Size()));
  char buffer[65536];
  for (;;) {
    std::int64_t got = file->Read(buffer, sizeof buffer);
    if (got < 0) return std::nullopt;
    if (got == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(got));
    if (bytes.size() > maxBytes) return std::nullopt;
  }
}

bool WriteFileAtomic(const std::string& path, std::string_view bytes, bool ownerOnly) {
  AtomicFileWriter writer(path, ownerOnly);
  return writer.Append(bytes) && writer.Commit();
}

AtomicFileWriter::AtomicFileWriter(std::string path, bool ownerOnly)
    : path_(std::move(path)), tempPath_(path_ + "." + HexEncode(RandomBytes(6)) + ".tmp") {
  file_ = platform::WritableFile::Create(tempPath_, ownerOnly);
}

AtomicFileWriter::~AtomicFileWriter() { Abandon(); }

void AtomicFileWriter::Abandon() {
  if (!file_) return;
  file_.reset();
  platform::RemoveFile(tempPath_);
}

bool AtomicFileWriter::Append(std::string_view bytes) {
  if (!file_) return false;
  if (!file_->Write(bytes)) {
    Abandon();
    return false;
  }
  size_ += bytes.size();
  return true;
}

bool AtomicFileWriter::Commit() {
  if (!file_) return false;
  if (!file_->Sync()) {
    Abandon();
    return false;
  }
  file_.reset();
  if (!platform::RenameFile(tempPath_, path_)) {
    platform::RemoveFile(tempPath_);
    return false;
  }
  return true;
}

}  // namespace quarlo
