// Built once: the program's user does not change while it runs.
#include "platform/win32/owner_only.h"

#include <aclapi.h>

#include <vector>

namespace plat {
namespace {

// Builds one access list, for the process's user and Local System, and offers it in two ways: as
// attributes for creating a file, or set on a handle that is already open. Both go through
// Built(), which runs Build on the first call and keeps the outcome, so a failed build is not
// tried again. Attributes points to descriptor and descriptor into acl: after Build the object
// must not be copied or moved, nor acl resized.
struct OwnerOnly {
  std::vector<BYTE> user;
  std::vector<BYTE> system;
  std::vector<BYTE> acl;
  SECURITY_DESCRIPTOR descriptor = {};
  SECURITY_ATTRIBUTES attributes = {};
  bool built = false;
};

bool UserSid(std::vector<BYTE>* out) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  // The first query has no buffer and fails by design, giving only the size; if it stays 0, the
  // check below stops here.
  DWORD size = 0;
  (void)::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  bool ok = size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  ::CloseHandle(token);
  if (!ok) return false;
  // This points into buffer, so the SID is copied out before buffer goes.
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  out->resize(::GetLengthSid(sid));
  return ::CopySid(DWORD(out->size()), out->data(), sid) != 0;
}

bool WellKnownSid(WELL_KNOWN_SID_TYPE type, std::vector<BYTE>* out) {
  DWORD size = SECURITY_MAX_SID_SIZE;
  out->resize(size);
  if (!::CreateWellKnownSid(type, nullptr, out->data(), &size)) return false;
  out->resize(size);
  return true;
}

bool Build(OwnerOnly* o) {
  if (!UserSid(&o->user) || !WellKnownSid(WinLocalSystemSid, &o->system)) return false;
  // The user reads, writes and removes the file (and as its owner may change who else
  // does); nothing in it is run.
  const struct {
    const std::vector<BYTE>* sid;
    DWORD access;
  } entries[] = {{&o->user, FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE},
                 {&o->system, FILE_ALL_ACCESS}};
  // Each entry's struct already counts the SID's first DWORD, hence the subtraction: a 28-byte
  // user SID and the 12-byte system SID give 8 + (8 + 28) + (8 + 12) = 64 bytes.
  DWORD size = sizeof(ACL);
  for (const auto& e : entries)
    size += DWORD(sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + e.sid->size());
  o->acl.resize(size);
  PACL acl = reinterpret_cast<PACL>(o->acl.data());
  if (!::InitializeAcl(acl, size, ACL_REVISION)) return false;
  for (const auto& e : entries) {
    if (!::AddAccessAllowedAce(acl, ACL_REVISION, e.access, const_cast<BYTE*>(e.sid->data())))
      return false;
  }
  // Protected: nothing the folder passes on is added to the list.
  if (!::InitializeSecurityDescriptor(&o->descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&o->descriptor, TRUE, acl, FALSE) ||
      !::SetSecurityDescriptorControl(&o->descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    return false;
  o->attributes.nLength = sizeof o->attributes;
  o->attributes.lpSecurityDescriptor = &o->descriptor;
  o->attributes.bInheritHandle = FALSE;
  return true;
}

OwnerOnly& Built() {
  // Threads that arrive during the first call wait until the build is done.
  static OwnerOnly* owner = [] {
    auto* o = new OwnerOnly;  // kept to the end: files are created until the program exits
    o->built = Build(o);
    return o;
  }();
  return *owner;
}

}  // namespace

SECURITY_ATTRIBUTES* OwnerOnlyAttributes() {
  OwnerOnly& o = Built();
  return o.built ? &o.attributes : nullptr;
}

bool MakeOwnerOnly(HANDLE file) {
  OwnerOnly& o = Built();
  if (!o.built) return false;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  // The owner points into descriptor, so it is compared before that is freed.
  bool ours = owner != nullptr && ::EqualSid(owner, o.user.data());
  ::LocalFree(descriptor);
  if (!ours) return false;
  PACL acl = reinterpret_cast<PACL>(o.acl.data());
  // Only the list is passed here, not the descriptor, so protection from inherited entries has to
  // be asked for again.
  return ::SetSecurityInfo(file, SE_FILE_OBJECT,
                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                           nullptr, nullptr, acl, nullptr) == ERROR_SUCCESS;
}

}  // namespace plat
