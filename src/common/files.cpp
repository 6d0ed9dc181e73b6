// Whole-file reads and crash-safe writes (temporary file, flush, rename).
#include "common/files.h"

#include <fstream>
#include <string>

#include "common/crypto.h"
#include "platform/platform.h"

namespace quarlo {

std::optional<std::string> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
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
