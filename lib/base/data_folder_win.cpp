#include <windows.h>
// after windows.h
#include <aclapi.h>

#include <memory>
#include <vector>

#include "base/data_folder.h"
#include "base/files.h"
#include "base/sddl.h"
#include "base/win_error.h"

namespace crv {
namespace {

struct LocalFreeDeleter {
  void operator()(void* p) const { LocalFree(p); }
};
using LocalPtr = std::unique_ptr<void, LocalFreeDeleter>;

constexpr BYTE kInheritFlags = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

// Generic rights expressed as file rights, so that GA and FA compare equal.
ACCESS_MASK file_rights(ACCESS_MASK mask) {
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                          FILE_ALL_ACCESS};
  MapGenericMask(&mask, &mapping);
  return mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

Result<PACL> descriptor_dacl(PSECURITY_DESCRIPTOR descriptor) {
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) {
    return fail(last_error("GetSecurityDescriptorDacl"));
  }
  return present ? dacl : nullptr;
}

// Whether `wanted` has an allow ACE for the same SID that gives at least this ACE's rights, to
// the folder itself and to what it inherits to.
bool covered(const ACCESS_ALLOWED_ACE& ace, PACL wanted) {
  const BYTE flags = ace.Header.AceFlags;
  for (DWORD i = 0; i < wanted->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(wanted, i, &raw)) continue;
    const auto* w = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
    if (w->Header.AceType != ACCESS_ALLOWED_ACE_TYPE ||
        !EqualSid(const_cast<DWORD*>(&ace.SidStart), const_cast<DWORD*>(&w->SidStart))) {
      continue;
    }
    const BYTE wflags = w->Header.AceFlags;
    if ((file_rights(ace.Mask) & ~file_rights(w->Mask)) != 0) continue;
    if ((flags & kInheritFlags & ~wflags) != 0) continue;
    if (!(flags & INHERIT_ONLY_ACE) && (wflags & INHERIT_ONLY_ACE)) continue;
    if ((wflags & NO_PROPAGATE_INHERIT_ACE) && !(flags & NO_PROPAGATE_INHERIT_ACE) &&
        (flags & kInheritFlags)) {
      continue;
    }
    return true;
  }
  return false;
}

// SYSTEM, the Administrators, or the account (or default owner) of this process.
Result<bool> trusted_owner(PSID owner) {
  if (owner == nullptr) return false;
  if (IsWellKnownSid(owner, WinLocalSystemSid) ||
      IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) {
    return true;
  }
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return fail(last_error("OpenProcessToken"));
  }
  bool trusted = false;
  for (const TOKEN_INFORMATION_CLASS kind : {TokenUser, TokenOwner}) {
    DWORD size = 0;
    GetTokenInformation(token, kind, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !GetTokenInformation(token, kind, buffer.data(), size, &size)) continue;
    // TOKEN_USER and TOKEN_OWNER both begin with the SID pointer.
    PSID sid = kind == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid
                                 : reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
    if (EqualSid(owner, sid)) trusted = true;
  }
  CloseHandle(token);
  return trusted;
}

}  // namespace

// True when `current` has a protected DACL that grants nothing `wanted`'s DACL does not.
// Separate so that the comparison is tested on descriptors made in memory.
bool dacl_grants_nothing_beyond(PSECURITY_DESCRIPTOR current, PSECURITY_DESCRIPTOR wanted) {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(current, &control, &revision)) return false;
  auto dacl = descriptor_dacl(current);
  auto wanted_dacl = descriptor_dacl(wanted);
  // No DACL at all grants everyone everything.
  if (!(control & SE_DACL_PROTECTED) || !dacl || !wanted_dacl || *dacl == nullptr ||
      *wanted_dacl == nullptr) {
    return false;
  }
  for (DWORD i = 0; i < (*dacl)->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(*dacl, i, &raw)) return false;
    switch (static_cast<const ACE_HEADER*>(raw)->AceType) {
      case ACCESS_DENIED_ACE_TYPE:
      case ACCESS_DENIED_OBJECT_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_ACE_TYPE:
        continue;  // takes access away
      case ACCESS_ALLOWED_ACE_TYPE:
        if (!covered(*static_cast<const ACCESS_ALLOWED_ACE*>(raw), *wanted_dacl)) return false;
        continue;
      default:
        return false;  // an allow form not compared here
    }
  }
  return true;
}

namespace {

Result<void> restrict_to(const std::filesystem::path& path, const SecurityDescriptor& wanted) {
  std::wstring name = path.wstring();
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail(last_error("GetFileAttributesW"));
  // A junction or link could lead the corrected DACL to another folder.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return fail(path_utf8(path) + " is a link");
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return fail(path_utf8(path) + " is not a folder");

  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD status = GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT,
                                             OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                             &owner, nullptr, nullptr, nullptr, &raw);
  if (status != ERROR_SUCCESS) {
    return fail(hresult_error("GetNamedSecurityInfoW", hresult_from_win32(status)));
  }
  const LocalPtr current(raw);
  // The owner may always rewrite the DACL: a folder that someone else made cannot be trusted.
  auto trusted = trusted_owner(owner);
  if (!trusted) return fail(trusted.error());
  if (!*trusted) {
    return fail(path_utf8(path) + " belongs to an account other than SYSTEM or the Administrators");
  }
  if (dacl_grants_nothing_beyond(raw, wanted.descriptor())) return {};
  auto wanted_dacl = descriptor_dacl(wanted.descriptor());
  if (!wanted_dacl) return fail(wanted_dacl.error());

  const DWORD set = SetNamedSecurityInfoW(
      name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, *wanted_dacl, nullptr);
  if (set != ERROR_SUCCESS) {
    return fail(hresult_error("SetNamedSecurityInfoW", hresult_from_win32(set)));
  }
  return {};
}

}  // namespace

Result<void> create_folder_with_sddl(const std::filesystem::path& path, std::string_view sddl) {
  auto sd = security_attributes_from_sddl(sddl);
  if (!sd) return fail(sd.error());
  // The descriptor is released when `sd` goes, whatever the outcome. The DACL is not read back
  // and corrected here: Windows keeps it as given, and Wine keeps none (it derives one from the
  // Unix permissions, and setting one afterwards only loosens those).
  if (!CreateDirectoryW(path.wstring().c_str(),
                        static_cast<SECURITY_ATTRIBUTES*>(sd->security_attributes()))) {
    return fail(last_error("CreateDirectoryW"));
  }
  return {};
}

Result<void> restrict_folder_to_sddl(const std::filesystem::path& path, std::string_view sddl) {
  auto sd = security_attributes_from_sddl(sddl);
  if (!sd) return fail(sd.error());
  return restrict_to(path, *sd);
}

}  // namespace crv
