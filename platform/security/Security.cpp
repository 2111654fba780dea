// The process token, its user's SID and its privileges.
#include <qvplatform/kernel.h>
#include <qvplatform/kobject.h>
#include <qvplatform/security.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

// Known privileges with their standard LUIDs.
const struct {
  const char16_t* name;
  // Low part only: LookupPrivilegeValueW pairs it with a high part of 0, and AdjustTokenPrivileges
  // refuses a LUID whose high part is set.
  DWORD luid;
} kPrivileges[] = {
    {u"SeCreateTokenPrivilege", 2},
    {u"SeAssignPrimaryTokenPrivilege", 3},
    {u"SeLockMemoryPrivilege", 4},
    {u"SeIncreaseQuotaPrivilege", 5},
    {u"SeTcbPrivilege", 7},
    {u"SeSecurityPrivilege", 8},
    {u"SeTakeOwnershipPrivilege", 9},
    {u"SeLoadDriverPrivilege", 10},
    {u"SeSystemProfilePrivilege", 11},
    {u"SeSystemtimePrivilege", 12},
    {u"SeBackupPrivilege", 17},
    {u"SeRestorePrivilege", 18},
    {u"SeShutdownPrivilege", 19},
    {u"SeDebugPrivilege", 20},
    {u"SeChangeNotifyPrivilege", 23},
    {u"SeImpersonatePrivilege", 29},
    {u"SeCreateGlobalPrivilege", 30},
    {u"SeIncreaseWorkingSetPrivilege", 33},
    {u"SeTimeZonePrivilege", 34},
};

// Folds only a to z, which is enough for the ASCII names in kPrivileges. The loop stops at the
// shorter string's end, so the final comparison is what makes "SeTcb" differ from
// "SeTcbPrivilege".
bool EqualNoCase(const char16_t* a, const char16_t* b) {
  for (; *a && *b; ++a, ++b) {
    char16_t x = (*a >= u'a' && *a <= u'z') ? static_cast<char16_t>(*a - 32) : *a;
    char16_t y = (*b >= u'a' && *b <= u'z') ? static_cast<char16_t>(*b - 32) : *b;
    if (x != y) return false;
  }
  return *a == *b;
}

// Every token handle stands for the one process token; its privilege states are shared.
struct CTokenState {
  // Guards both maps. AdjustTokenPrivileges holds it from validation to the last change, so two
  // callers cannot interleave their updates.
  std::mutex lock;
  // A missing entry reads as 0, which means disabled.
  std::map<DWORD, DWORD> attributes;  // privilege LUID -> current attributes
  // A missing entry reads as false, so a privilege counts as held until SetPrivilegeHeld says
  // otherwise.
  std::map<DWORD, bool> withheld;     // privileges a test took away from the token
};

// The state is allocated once and never deleted, so it stays usable while static objects are being
// destroyed at exit.
CTokenState& TokenState() {
  static CTokenState* state = new CTokenState;
  return *state;
}

// Holds what differs between handles, the access rights and the user. Privilege states live in
// CTokenState, so a change made through one handle shows through the others.
class CTokenObject : public qvp::CKernelObject {
 public:
  CTokenObject(DWORD access, DWORD uid) : m_access(access), m_uid(uid) {}
  // The rights asked for at opening, stored as given. GetTokenInformation tests TOKEN_QUERY, and
  // AdjustTokenPrivileges tests TOKEN_ADJUST_PRIVILEGES.
  DWORD m_access;
  DWORD m_uid;  // the token's user
};

// Threads that impersonate a user (a test seam), by thread id; every other thread has no token.
struct CImpersonations {
  std::mutex lock;
  std::map<DWORD, DWORD> users;  // thread id -> uid
};

CImpersonations& Impersonations() {
  static CImpersonations* state = new CImpersonations;
  return *state;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

bool IsCurrentProcess(HANDLE process) {
  return process == GetCurrentProcess() || reinterpret_cast<intptr_t>(process) == -1;
}

// Shared last step of OpenProcessToken and OpenThreadToken; *token is written only once a handle
// exists.
BOOL OpenToken(DWORD access, DWORD uid, PHANDLE token) {
  if (token == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  auto* object = new CTokenObject(access, uid);
  HANDLE handle = qvp::InsertHandle(object);
  if (handle == nullptr) {
    // No handle refers to the object, so the creator's reference has to be dropped here.
    object->Release();
    return FALSE;
  }
  *token = handle;
  return TRUE;
}

// Keeps the token referenced for the length of a call and releases it on every return path.
// m_token is null when the handle did not resolve to a token, so users must test it first.
struct CTokenRef {
  explicit CTokenRef(HANDLE handle) : m_token(qvp::ReferenceHandleAs<CTokenObject>(handle)) {}
  ~CTokenRef() {
    if (m_token) m_token->Release();
  }
  CTokenObject* m_token;
};

// The SID of the process user: revision 1, authority 22, sub-authorities 1 and the uid.
constexpr DWORD kUserSidLength = 8 + 2 * 4;

// The target needs kUserSidLength (16) writable bytes. For uid 1000 the result prints as
// S-1-22-1-1000.
void FillUserSid(SID* sid, DWORD uid) {
  sid->Revision = SID_REVISION;
  sid->SubAuthorityCount = 2;
  memset(sid->IdentifierAuthority.Value, 0, 6);
  // The authority is stored with its most significant byte first, so a small value goes into the
  // last of the six bytes.
  sid->IdentifierAuthority.Value[5] = 22;
  DWORD sub[2] = {1, uid};
  // Sub-authorities start at offset 8, after one byte of revision, one of count and six of
  // authority.
  memcpy(reinterpret_cast<BYTE*>(sid) + 8, sub, sizeof sub);
}

// Test seam: the token's user cannot be read.
std::atomic<bool> g_tokenUserUnreadable{false};

}  // namespace

namespace qvp {

void SetTokenUserUnreadableForTest(bool unreadable) {
  g_tokenUserUnreadable.store(unreadable, std::memory_order_release);
}

// Affects the calling thread only. A second call replaces the uid, and RevertToSelf removes it.
void ImpersonateUserForTest(DWORD uid) {
  CImpersonations& state = Impersonations();
  std::lock_guard<std::mutex> guard(state.lock);
  state.users[GetCurrentThreadId()] = uid;
}

// An unknown name changes nothing. Only the withheld flag is set; the stored attributes stay and
// count again once the privilege is given back.
void SetPrivilegeHeld(LPCWSTR name, bool held) {
  LUID luid{};
  if (!LookupPrivilegeValueW(nullptr, name, &luid)) return;
  CTokenState& state = TokenState();
  std::lock_guard<std::mutex> guard(state.lock);
  state.withheld[luid.LowPart] = !held;
}

}  // namespace qvp

extern "C" {

BOOL WINAPI OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE token) {
  if (token) *token = nullptr;
  if (!IsCurrentProcess(process)) {
    // Only this process is known here.
    return Fail(ERROR_INVALID_HANDLE);
  }
  // Uses the real uid, not the effective one. A null token pointer is rejected inside OpenToken.
  return OpenToken(desiredAccess, static_cast<DWORD>(getuid()), token);
}

// The unnamed BOOL has no effect. Without an impersonation entry the call fails with
// ERROR_NO_TOKEN, and does not fall back to the process token.
BOOL WINAPI OpenThreadToken(HANDLE thread, DWORD desiredAccess, BOOL, PHANDLE token) {
  if (token) *token = nullptr;
  if (thread == nullptr || thread == INVALID_HANDLE_VALUE) return Fail(ERROR_INVALID_HANDLE);
  if (token == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const DWORD threadId = GetThreadId(thread);
  if (threadId == 0) return Fail(ERROR_INVALID_HANDLE);
  DWORD uid = 0;
  {
    // The uid is copied out under the lock, and the block ends before OpenToken allocates the
    // object and inserts the handle.
    CImpersonations& state = Impersonations();
    std::lock_guard<std::mutex> guard(state.lock);
    auto it = state.users.find(threadId);
    // A thread that impersonates nobody has no token of its own.
    if (it == state.users.end()) return Fail(ERROR_NO_TOKEN);
    uid = it->second;
  }
  return OpenToken(desiredAccess, uid, token);
}

BOOL WINAPI RevertToSelf(void) {
  CImpersonations& state = Impersonations();
  std::lock_guard<std::mutex> guard(state.lock);
  state.users.erase(GetCurrentThreadId());
  return TRUE;
}

// Meant to be called twice: first with no buffer to learn the size from *returnLength, then with a
// buffer of at least that size. TokenUser is the one class answered.
BOOL WINAPI GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, LPVOID info, DWORD infoLength,
                                PDWORD returnLength) {
  CTokenRef ref(token);
  if (!ref.m_token) return FALSE;
  if (!(ref.m_token->m_access & TOKEN_QUERY)) return Fail(ERROR_ACCESS_DENIED);
  if (returnLength == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (infoClass != TokenUser) return Fail(ERROR_INVALID_PARAMETER);
  if (g_tokenUserUnreadable.load(std::memory_order_acquire)) return Fail(ERROR_ACCESS_DENIED);
  const DWORD needed = static_cast<DWORD>(sizeof(TOKEN_USER)) + kUserSidLength;
  *returnLength = needed;
  // *returnLength is already set at this point, so the caller can allocate and retry.
  if (info == nullptr || infoLength < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
  auto* user = static_cast<TOKEN_USER*>(info);
  SID* sid = reinterpret_cast<SID*>(static_cast<BYTE*>(info) + sizeof(TOKEN_USER));
  FillUserSid(sid, ref.m_token->m_uid);
  // The SID sits in the caller's buffer right behind TOKEN_USER. The pointer lives only as long as
  // that buffer and must not be freed separately.
  user->User.Sid = sid;
  user->User.Attributes = 0;
  return TRUE;
}

// Scans the table without regard to ASCII case: "sedebugprivilege" gives low part 20. On failure
// *luid is left untouched.
BOOL WINAPI LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, PLUID luid) {
  if (name == nullptr || luid == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (systemName != nullptr && systemName[0] != 0) return Fail(ERROR_INVALID_PARAMETER);  // local only
  for (const auto& privilege : kPrivileges) {
    if (EqualNoCase(privilege.name, name)) {
      luid->LowPart = privilege.luid;
      luid->HighPart = 0;
      return TRUE;
    }
  }
  return Fail(ERROR_NO_SUCH_PRIVILEGE);
}

// Works in two passes: all LUIDs and the buffer size are checked before anything is switched, so a
// call that returns FALSE leaves the attributes unchanged.
BOOL WINAPI AdjustTokenPrivileges(HANDLE token, BOOL disableAll, PTOKEN_PRIVILEGES newState, DWORD bufferLength,
                                  PTOKEN_PRIVILEGES previousState, PDWORD returnLength) {
  CTokenRef ref(token);
  if (!ref.m_token) return FALSE;
  if (!(ref.m_token->m_access & TOKEN_ADJUST_PRIVILEGES)) return Fail(ERROR_ACCESS_DENIED);
  if (previousState && !(ref.m_token->m_access & TOKEN_QUERY)) return Fail(ERROR_ACCESS_DENIED);
  if (!disableAll && newState == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  CTokenState& state = TokenState();
  std::lock_guard<std::mutex> guard(state.lock);
  DWORD count = disableAll ? 0 : newState->PrivilegeCount;
  for (DWORD k = 0; k < count; ++k) {
    const LUID& luid = newState->Privileges[k].Luid;
    bool known = luid.HighPart == 0;
    if (known) {
      known = false;
      for (const auto& privilege : kPrivileges) known = known || privilege.luid == luid.LowPart;
    }
    if (!known) return Fail(ERROR_NO_SUCH_PRIVILEGE);
  }
  if (previousState) {
    // Sized for the case that every requested entry changes, with room for at least one. With
    // 12-byte entries, two privileges need 4 + 2 * 12 = 28 bytes.
    const DWORD needed = static_cast<DWORD>(sizeof(DWORD) + (count ? count : 1) * sizeof(LUID_AND_ATTRIBUTES));
    if (returnLength) *returnLength = needed;
    if (bufferLength < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
    // Doubles as the write index below, so it must start at zero.
    previousState->PrivilegeCount = 0;
  }
  bool allAssigned = true;
  for (DWORD k = 0; k < count; ++k) {
    const LUID_AND_ATTRIBUTES& change = newState->Privileges[k];
    if (state.withheld[change.Luid.LowPart]) {
      allAssigned = false;  // a privilege the token does not hold cannot be switched
      continue;
    }
    DWORD& current = state.attributes[change.Luid.LowPart];
    // Only the enabled bit is taken from the request; the other stored bits are kept.
    DWORD updated = (current & ~SE_PRIVILEGE_ENABLED) | (change.Attributes & SE_PRIVILEGE_ENABLED);
    // Only real changes are recorded, with the old attributes, so passing previousState back as
    // newState undoes this call.
    if (previousState && updated != current) {
      LUID_AND_ATTRIBUTES& old = previousState->Privileges[previousState->PrivilegeCount++];
      old.Luid = change.Luid;
      old.Attributes = current;
    }
    current = updated;
  }
  if (disableAll) {
    // Privileges without an entry already read as disabled, so walking the existing entries is
    // enough.
    for (auto& [luid, attributes] : state.attributes) attributes &= ~SE_PRIVILEGE_ENABLED;
  }
  // The call returns TRUE even when some privileges were skipped, so a caller has to check
  // GetLastError to find out.
  SetLastError(allAssigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
  return TRUE;
}

// Looks at the revision and count only, and sets no last error.
BOOL WINAPI IsValidSid(PSID sid) {
  if (sid == nullptr) return FALSE;
  const SID* s = static_cast<const SID*>(sid);
  return s->Revision == SID_REVISION && s->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES;
}

// For the user SID this is 8 + 4 * 2 = 16, the same as kUserSidLength. An invalid SID gives 0.
DWORD WINAPI GetLengthSid(PSID sid) {
  if (!IsValidSid(sid)) return 0;
  return 8u + 4u * static_cast<const SID*>(sid)->SubAuthorityCount;
}

// On success the caller owns the string and frees it with LocalFree; on failure *stringSid is
// null.
BOOL WINAPI ConvertSidToStringSidW(PSID sid, LPWSTR* stringSid) {
  if (stringSid == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *stringSid = nullptr;
  if (!IsValidSid(sid)) return Fail(ERROR_INVALID_SID);
  const SID* s = static_cast<const SID*>(sid);
  ULONGLONG authority = 0;
  // Joins the six bytes, most significant first: 0, 0, 0, 0, 0, 22 becomes 22.
  for (int k = 0; k < 6; ++k) authority = (authority << 8) | s->IdentifierAuthority.Value[k];
  char text[256];
  int n = authority < (1ull << 32)
              ? snprintf(text, sizeof text, "S-%u-%llu", s->Revision, static_cast<unsigned long long>(authority))
              : snprintf(text, sizeof text, "S-%u-0x%012llX", s->Revision, static_cast<unsigned long long>(authority));
  const BYTE* subs = reinterpret_cast<const BYTE*>(sid) + 8;
  for (int k = 0; k < s->SubAuthorityCount; ++k) {
    DWORD sub;
    // Copied bytewise, so the SID needs no particular alignment.
    memcpy(&sub, subs + 4 * k, 4);
    n += snprintf(text + n, sizeof text - static_cast<size_t>(n), "-%u", sub);
  }
  auto* out = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, (static_cast<size_t>(n) + 1) * sizeof(WCHAR)));
  if (out == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  // Runs up to and including n to copy the terminator; the text is pure ASCII, so widening each
  // char is exact.
  for (int k = 0; k <= n; ++k) out[k] = static_cast<WCHAR>(text[k]);
  *stringSid = out;
  return TRUE;
}

// A request for zero bytes allocates one, so a null result always means failure.
HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes) {
  void* memory = (flags & LMEM_ZEROINIT) ? calloc(1, bytes ? bytes : 1) : malloc(bytes ? bytes : 1);
  if (memory == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return memory;
}

HLOCAL WINAPI LocalFree(HLOCAL memory) {
  free(memory);
  return nullptr;
}

}  // extern "C"
