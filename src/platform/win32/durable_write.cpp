// Writing files and flushing them to disk on Windows, for the crash-safe writers. An
// owner-only file gets its access list from the handle, so a file that already
// existed is tightened too.
#include <windows.h>

#include <aclapi.h>

#include "platform/platform.h"
#include "platform/win32/win32_util.h"

namespace quarlo::platform {
namespace {

class Win32WritableFile final : public WritableFile {
 public:
  explicit Win32WritableFile(win32::Handle file) : file_(std::move(file)) {}

  bool Write(std::string_view bytes) override {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      DWORD chunk = left > 0x10000000 ? 0x10000000 : static_cast<DWORD>(left);
      DWORD written = 0;
      if (!::WriteFile(file_.Get(), data, chunk, &written, nullptr) || written == 0) return false;
      data += written;
      left -= written;
    }
    return true;
  }

  bool Sync() override { return ::FlushFileBuffers(file_.Get()) != 0; }

 private:
  win32::Handle file_;
};

}  // namespace

std::unique_ptr<WritableFile> WritableFile::Create(const std::string& path, bool ownerOnly) {
  win32::OwnerOnlySecurity security(false);
  bool makePrivate = ownerOnly && security.Valid();
  win32::Handle file(::CreateFileW(
      win32::WidenPath(path).c_str(), GENERIC_WRITE | (makePrivate ? WRITE_DAC : 0),
      FILE_SHARE_READ | FILE_SHARE_DELETE, makePrivate ? security.Attributes() : nullptr,
      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) return nullptr;
  if (makePrivate) {
    // An existing file keeps its old access list otherwise.
    ::SetSecurityInfo(file.Get(), SE_FILE_OBJECT,
                      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                      nullptr, security.Acl(), nullptr);
  }
  return std::make_unique<Win32WritableFile>(std::move(file));
}

}  // namespace quarlo::platform
