// Private files on Windows: access lists that admit only the engine's user. After
// KeepNewFilesPrivate, folders the engine creates carry an inheritable owner-only
// list, so whatever is created in them later (the database and its companions, media,
// suite files) is private too; MakeOwnerOnly tightens what already exists. Windows
// has no file-size signal, so IgnoreFileSizeLimitSignal has nothing to do.
#include <windows.h>

#include <aclapi.h>

#include <atomic>

#include "platform/platform.h"
#include "platform/win32/win32_util.h"

namespace quarlo::platform {
namespace win32 {
namespace {

std::atomic<bool> g_private{false};

// This process's user SID, copied out of the token.
std::string CurrentUserSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  Handle owned(token);
  DWORD needed = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
  if (needed == 0) return {};
  std::string buffer(needed, '\0');
  if (!::GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed)) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  if (!::IsValidSid(sid)) return {};
  std::string copy(::GetLengthSid(sid), '\0');
  if (!::CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid)) return {};
  return copy;
}

}  // namespace

OwnerOnlySecurity::OwnerOnlySecurity(bool forFolder) {
  static const std::string userSid = CurrentUserSid();
  if (userSid.empty()) return;
  sid_ = userSid;
  PSID sid = sid_.data();
  DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid);
  acl_.assign(aclSize + 16, '\0');
  auto* acl = reinterpret_cast<PACL>(acl_.data());
  DWORD inherit = forFolder ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
  if (!::InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
      !::AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, sid) ||
      !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
      !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return;
  }
  attributes_.nLength = sizeof(attributes_);
  attributes_.lpSecurityDescriptor = &descriptor_;
  attributes_.bInheritHandle = FALSE;
  valid_ = true;
}

bool NewFilesPrivate() { return g_private.load(); }

}  // namespace win32

void KeepNewFilesPrivate() { win32::g_private.store(true); }

// Windows has no file-creation mask to hand back to programs started detached.
int UserFileCreationMask() { return -1; }

bool MakeOwnerOnly(const std::string& path) {
  if (path.empty()) return false;
  std::wstring wide = win32::WidenPath(path);
  DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return false;  // never follow a link
  win32::OwnerOnlySecurity security((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
  if (!security.Valid()) return false;
  DWORD result = ::SetNamedSecurityInfoW(
      wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, security.Acl(), nullptr);
  return result == ERROR_SUCCESS;
}

void IgnoreFileSizeLimitSignal() {}

}  // namespace quarlo::platform
